// Reading a GBN file into the host's model: the text header and channel
// table, the record formats of the first line, the line and flight index,
// and the loading of every block into the column store.
#include <cinttypes>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "gbn/core/format.h"
#include "gbn/gbn_file.h"
#include "gbn/host_extras.h"
#include "gbn/core/le.h"
#include "gbn/core/unique_names.h"

namespace {

bool SeekTo(QXFILE file, int64_t pos) {
    return QX_Seek(file, static_cast<uint32_t>(static_cast<uint64_t>(pos)), static_cast<int32_t>(pos >> 32), 0);
}

// Reads up to `count` bytes at `pos`; the number read, 0 when the seek fails.
uint32_t ReadAt(QXFILE file, int64_t pos, void* buffer, uint32_t count) {
    if (!SeekTo(file, pos)) return 0;
    return QX_Read(file, buffer, count);
}

// Like ReadAt where nothing read means the end of the lines: a read that
// fails gives nothing too, so the end is taken only when a second read agrees.
uint32_t ReadRecordAt(QXFILE file, int64_t pos, void* buffer, uint32_t count) {
    const uint32_t got = ReadAt(file, pos, buffer, count);
    return got != 0 ? got : ReadAt(file, pos, buffer, count);
}

// True when the file holds a byte just before `end`: the values of a block
// that ends there are all in the file.
bool HasByteBefore(QXFILE file, int64_t end) {
    unsigned char b;
    return ReadAt(file, end - 1, &b, 1) == 1;
}

// Reads `count` bytes in pieces the base services can take; false when short.
bool ReadFully(QXFILE file, unsigned char* buffer, int64_t count) {
    const int64_t piece = int64_t(1) << 30;
    while (count > 0) {
        const uint32_t want = static_cast<uint32_t>(count < piece ? count : piece);
        const uint32_t got = QX_Read(file, buffer, want);
        if (got != want) return false;
        buffer += got;
        count -= got;
    }
    return true;
}

// The walk over the lines reads many small records close together and seeks
// over values: a window of the file serves them with few host reads, and
// reads just a little after a far jump, so headers between large blocks cost
// no more than the header itself.
class Window {
public:
    enum : int64_t { CAPACITY = 64 * 1024, JUMP = 4 * 1024 };
    // room for a piece of the file behind what is left of the last one
    explicit Window(QXFILE file) : m_file(file), m_buffer(new (std::nothrow) unsigned char[2 * CAPACITY]) {}
    bool ok() const { return m_buffer != nullptr; }

    // The bytes at `pos`, up to `count` (at most CAPACITY) of them in `got`;
    // fewer only at the end of the file. They stay valid until the next call.
    const unsigned char* Peek(int64_t pos, uint32_t count, uint32_t& got) {
        // most calls ask for bytes the window holds, and cost no more than this
        const int64_t at = pos - m_base;
        if (at >= 0 && at + count <= m_fill) {
            got = count;
            return m_buffer.get() + at;
        }
        return Refill(pos, count, got);
    }

    // Copies up to `count` (at most CAPACITY) bytes at `pos`; fewer only at the end of the file.
    uint32_t Read(int64_t pos, void* out, uint32_t count) {
        uint32_t n = 0;
        const unsigned char* p = Peek(pos, count, n);
        if (n > 0) std::memcpy(out, p, n);
        return n;
    }

private:
    // Peek for bytes the window does not hold; out of line, so that the
    // common case above needs no registers saved.
#if defined(__GNUC__)
    __attribute__((noinline))
#endif
    const unsigned char* Refill(int64_t pos, uint32_t count, uint32_t& got) {
        const int64_t at = pos - m_base;
        if (m_fill > 0 && pos >= m_base && pos <= m_base + m_fill) {
            // What is left of the window stays and the next piece of the file
            // follows it: the host is asked for whole pieces in order, which it
            // reads straight into the window instead of through a buffer of its own.
            const int64_t keep = m_base + m_fill - pos;
            std::memmove(m_buffer.get(), m_buffer.get() + at, static_cast<size_t>(keep));
            m_base = pos;
            m_fill = keep + ReadRecordAt(m_file, pos + keep, m_buffer.get() + keep, CAPACITY);
        } else {
            const bool nearby = m_fill > 0 && pos >= m_base && pos < m_base + m_fill + CAPACITY;
            int64_t size = nearby ? CAPACITY : JUMP;
            if (size < count) size = count;
            m_base = pos;
            m_fill = ReadRecordAt(m_file, pos, m_buffer.get(), static_cast<uint32_t>(size));
        }
        const int64_t have = m_base + m_fill - pos;
        got = have < count ? static_cast<uint32_t>(have > 0 ? have : 0) : count;
        return m_buffer.get() + (pos - m_base);
    }

    QXFILE m_file;
    std::unique_ptr<unsigned char[]> m_buffer;
    int64_t m_base = 0;
    int64_t m_fill = 0;
};

// Where each flight stands in the flight index, by its number. A survey of
// many flights would otherwise search them all at the start of each one.
// Flight numbers in the index are distinct, so the first match of a search
// from the front is the only one.
class FlightSlots {
public:
    FlightSlots() = default;
    FlightSlots(const FlightSlots&) = delete;
    FlightSlots& operator=(const FlightSlots&) = delete;
    ~FlightSlots() { delete[] m_slots; }

    // The index in `flights` of the flight numbered `flight`, or -1.
    int Find(_FlightIndex* const* flights, int count, int flight) const {
        if (m_slots == nullptr) {
            for (int i = 0; i < count; ++i)
                if (flights[i]->Flight == flight) return i;
            return -1;
        }
        for (uint32_t k = Hash(flight);; k = (k + 1) & m_mask) {
            const int32_t i = m_slots[k] - 1;
            if (i < 0) return -1;
            if (flights[i]->Flight == flight) return i;
        }
    }

    // Takes in the flight just appended as the last of `count`.
    void Added(_FlightIndex* const* flights, int count) {
        if (m_failed) return;
        if (m_slots == nullptr || static_cast<uint32_t>(count) > (m_mask + 1) / 2) {
            Rebuild(flights, count);
            return;
        }
        Place(count - 1, flights[count - 1]->Flight);
    }

private:
    uint32_t Hash(int flight) const {
        return static_cast<uint32_t>(static_cast<uint32_t>(flight) * 0x9E3779B1u >> (32 - m_bits)) & m_mask;
    }
    void Place(int index, int flight) {
        uint32_t k = Hash(flight);
        while (m_slots[k] != 0) k = (k + 1) & m_mask;
        m_slots[k] = index + 1;
    }
    // Out of memory it gives up and leaves the plain search.
    void Rebuild(_FlightIndex* const* flights, int count) {
        int bits = m_bits > 0 ? m_bits : 8;
        while ((uint32_t(1) << bits) < static_cast<uint32_t>(count) * 2 && bits < 30) ++bits;
        delete[] m_slots;
        m_slots = new (std::nothrow) int32_t[size_t(1) << bits]();
        if (m_slots == nullptr) {
            m_failed = true;
            return;
        }
        m_bits = bits;
        m_mask = (uint32_t(1) << bits) - 1;
        for (int i = 0; i < count; ++i) Place(i, flights[i]->Flight);
    }

    int32_t* m_slots = nullptr;  // index + 1; 0 for a free slot
    int m_bits = 0;
    uint32_t m_mask = 0;
    bool m_failed = false;
};

// Values of one block into `out`: small runs through the window, large ones
// straight from the file into their place.
bool ReadValues(Window& window, QXFILE file, int64_t pos, unsigned char* out, int64_t count) {
    if (count <= Window::CAPACITY) return window.Read(pos, out, static_cast<uint32_t>(count)) == count;
    return SeekTo(file, pos) && ReadFully(file, out, count);
}

// Reports a code and then where in the file the fault lies.
void Fault(int code, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Fault(int code, const char* format, ...) {
    ReportError(code);
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    ReportErrorString(text);
}

bool FitsInt32(int64_t v) {
    return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

// Appends to a growable pointer array: the count is raised first, and when it
// then reaches the capacity the array grows by `step` before the store.
// With `room` (the slots the array really has) the capacity still grows by
// `step` but the array by half its room, so that a million lines are not
// copied over fifteen thousand times.
template <class T>
bool AppendPointer(T**& array, int32_t& count, int32_t& capacity, int32_t step, T* item, int64_t* room = nullptr) {
    const int32_t newCount = count + 1;
    if (newCount >= capacity || array == nullptr) {
        const int64_t grown = static_cast<int64_t>(capacity) + step;
        if (grown > std::numeric_limits<int32_t>::max() / 2) return false;
        if (array == nullptr || room == nullptr || grown > *room) {
            int64_t slots = grown;
            if (array != nullptr && room != nullptr && *room + *room / 2 > slots) slots = *room + *room / 2;
            if (slots > std::numeric_limits<int32_t>::max() / 2) slots = grown;
            T** bigger = static_cast<T**>(std::malloc(sizeof(T*) * static_cast<size_t>(slots)));
            if (bigger == nullptr) return false;
            if (array != nullptr && count > 0) std::memcpy(bigger, array, sizeof(T*) * static_cast<size_t>(count));
            std::free(array);
            array = bigger;
            if (room != nullptr) *room = slots;
        }
        capacity = static_cast<int32_t>(grown);
    }
    array[newCount - 1] = item;
    count = newCount;
    return true;
}

template <class T>
T** NewPointerArray(int32_t capacity) {
    return static_cast<T**>(std::calloc(static_cast<size_t>(capacity), sizeof(T*)));
}

void CopyText(char* dst, size_t size, const char* src) {
    const size_t n = strnlen(src, size - 1);
    std::memcpy(dst, src, n);
    std::memset(dst + n, 0, size - n);
}

int* NewPos(int value) {
    int* p = new (std::nothrow) int[1];
    if (p != nullptr) p[0] = value;
    return p;
}

void FreeFormats(_FieldFormat* formats, int count) {
    if (formats == nullptr) return;
    for (int i = 0; i < count; ++i) {
        delete[] formats[i].StartPos;
        delete[] formats[i].EndPos;
    }
    std::free(formats);
}

// Samples per fid from a block's fid increment; 0 when the increment is
// unusable (zero, negative, or finer than the 16-bit field can count).
int HitsFromIncrement(double inc) {
    if (std::isnan(inc) || inc >= 1.0) return 1;
    if (inc <= 0.0) return 0;
    const double r = 1.0 / inc;
    if (r > 32767.0) return 1.0 / 32767 == inc ? 32767 : 0;
    int hits = static_cast<int>(r);
    // a writer's 1/h can come back a hair below h, and would lose a sample per fid
    if (hits < 32767 && 1.0 / (hits + 1) == inc) ++hits;
    return hits;
}

// Fids a block spans. A writer stores the increment as 1/hits, and the plain
// product of that with the count can land just below a whole number, so an
// exact reciprocal is counted exactly.
int64_t SpanOf(double inc, int64_t q) {
    if (std::isnan(inc) || inc >= 1.0) return q;
    const int hits = HitsFromIncrement(inc);
    if (hits > 0 && 1.0 / hits == inc && q % hits == 0) return q / hits;
    return static_cast<int64_t>(inc * static_cast<double>(q));
}

const char* RecordName(int type) {
    switch (type) {
    case GBN_REC_END: return "end record";
    case GBN_REC_DEF_OLD:
    case GBN_REC_DEF: return "channel definition";
    case GBN_REC_LINE: return "line header";
    case GBN_REC_BLOCK: return "data block";
    case GBN_REC_ATTR: return "channel attribute";
    default: return "record of unknown type";
    }
}

struct BlockHead {
    int32_t channel;
    int32_t type;
    double start;
    double increment;
    int32_t count;
};

BlockHead DecodeBlockHead(const unsigned char* body) {
    BlockHead b;
    b.channel = le::i32(body + gbnoff::BLOCK_CHANNEL);
    b.type = le::i32(body + gbnoff::BLOCK_TYPE);
    b.start = le::f64(body + gbnoff::BLOCK_START);
    b.increment = le::f64(body + gbnoff::BLOCK_INCREMENT);
    b.count = le::i32(body + gbnoff::BLOCK_COUNT);
    return b;
}

}  // namespace

bool CGBNFile::GetCommentText(char* text, char* label, char* value, int size) {
    if (size > 0) std::memset(value, 0, static_cast<size_t>(size));
    const char* found = std::strstr(text, label);
    if (found == nullptr) return false;
    const char* begin = found + std::strlen(label);
    const char* end = std::strchr(begin, '\r');
    if (end == nullptr) return false;
    size_t n = static_cast<size_t>(end - begin);
    if (size <= 0) return true;
    if (n > static_cast<size_t>(size)) n = static_cast<size_t>(size);
    std::memcpy(value, begin, n);
    return true;
}

bool CGBNFile::AllocGBNFieldBuffer() {
    const int64_t grown = static_cast<int64_t>(GBNFieldCapacity) + GBN_FIELD_GROWTH;
    _GBNField** bigger = grown > std::numeric_limits<int32_t>::max() / 2
                             ? nullptr
                             : static_cast<_GBNField**>(std::malloc(sizeof(_GBNField*) * static_cast<size_t>(grown)));
    if (bigger == nullptr) {
        ReportError(QXERR_NO_MEMORY);
        return false;
    }
    if (GBNFields != nullptr && GBNFieldCount > 0)
        std::memcpy(bigger, GBNFields, sizeof(_GBNField*) * static_cast<size_t>(GBNFieldCount));
    std::free(GBNFields);
    GBNFields = bigger;
    GBNFieldCapacity = static_cast<int32_t>(grown);
    return true;
}

bool CGBNFile::FileHeadAnalysis() {
    FilePos = 0;
    if (!SeekTo(FileHandle, 0)) {
        Fault(QXERR_NOT_GBN, "cannot seek to the start of the file");
        return false;
    }
    // one buffer for the header; records are read by their own sizes
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[GBN_RECORD_BUFFER + 1]);
    if (!buffer) {
        ReportError(QXERR_NO_MEMORY);
        return false;
    }
    unsigned char* buf = buffer.get();
    const uint32_t got = QX_Read(FileHandle, buf, GBN_HEADER_LIMIT);
    if (got == 0) {
        Fault(QXERR_NOT_GBN, "the file is empty or cannot be read");
        return false;
    }
    if (got < static_cast<uint32_t>(GBN_SIGNATURE_BYTES) || std::memcmp(buf, GBN_SIGNATURE, GBN_SIGNATURE_BYTES) != 0) {
        Fault(QXERR_NOT_GBN, "the file does not begin with \"" GBN_SIGNATURE "\"");
        return false;
    }
    uint32_t end = 0;
    while (end < got && buf[end] != GBN_TERMINATOR && buf[end] != 0) ++end;
    if (end == got) {
        Fault(QXERR_NOT_GBN, "no header terminator 0x1A within the first %d bytes", GBN_HEADER_LIMIT);
        return false;
    }
    if (buf[end] == 0) {
        Fault(QXERR_NOT_GBN, "a zero byte at byte %u stands before the header terminator 0x1A", end);
        return false;
    }
    buf[end] = 0;
    char* header = reinterpret_cast<char*>(buf);
    char dateLabel[] = "Date    :";
    char timeLabel[] = "Time    :";
    char databaseLabel[] = "Database:";
    GetCommentText(header, dateLabel, DateText, sizeof DateText);
    GetCommentText(header, timeLabel, TimeText, sizeof TimeText);
    GetCommentText(header, databaseLabel, DatabaseText, sizeof DatabaseText);

    FilePos = static_cast<int64_t>(end) + 1;
    int current = -1;
    unsigned char record[1 + GBN_ATTR_BODY];
    for (;;) {
        const int64_t at = FilePos;
        if (ReadAt(FileHandle, at, record, 1) != 1) {
            Fault(QXERR_NOT_GBN, "the file ends at byte %" PRId64 " before its first line header", at);
            return false;
        }
        const int type = record[0];
        if (type == GBN_REC_LINE || type == GBN_REC_BLOCK) break;
        uint32_t body = 0;
        switch (type) {
        case GBN_REC_DEF_OLD: body = GBN_DEF_OLD_BODY; break;
        case GBN_REC_DEF: body = GBN_DEF_BODY; break;
        case GBN_REC_ATTR: body = GBN_ATTR_BODY; break;
        default:
            Fault(QXERR_NOT_GBN, "unexpected %s (type %d) at byte %" PRId64 " in the channel table",
                  RecordName(type), type, at);
            return false;
        }
        if (type == GBN_REC_ATTR && current == -1) {
            Fault(QXERR_ATTRIBUTE_FIRST, "the channel attribute at byte %" PRId64 " comes before any channel definition",
                  at);
            return false;
        }
        if (QX_Read(FileHandle, record + 1, body) != body) {
            Fault(QXERR_NOT_GBN, "the %s at byte %" PRId64 " is cut short by the end of the file", RecordName(type),
                  at);
            return false;
        }
        const unsigned char* b = record + 1;
        if (type == GBN_REC_ATTR) {
            FilePos += GBN_ATTR_BYTES;
            // the keyword text is upper-cased up to its first zero byte
            unsigned char copy[GBN_ATTR_BODY + 1];
            std::memcpy(copy, b, GBN_ATTR_BODY);
            copy[GBN_ATTR_BODY] = 0;
            for (unsigned char* p = copy; *p != 0; ++p)
                if (*p >= 'a' && *p <= 'z') *p = static_cast<unsigned char>(*p - 'a' + 'A');
            const char* text = reinterpret_cast<const char*>(copy);
            for (int slot = 0; slot < GBN_ATTR_SLOTS; ++slot) {
                const char* hit = std::strstr(text, GBN_ATTR_KEYWORDS[slot]);
                if (hit == nullptr) continue;
                // only the bytes inside the body; the rest of the slot stays zero
                const size_t from = static_cast<size_t>(hit - text) + gbnoff::ATTR_VALUE;
                char* value = GBNFields[current]->AttrValues[slot];
                std::memset(value, 0, GBN_ATTR_VALUE_BYTES);
                if (from < GBN_ATTR_BODY) {
                    size_t n = GBN_ATTR_BODY - from;
                    if (n > GBN_ATTR_VALUE_BYTES) n = GBN_ATTR_VALUE_BYTES;
                    std::memcpy(value, copy + from, n);
                }
                break;
            }
        } else {
            const int channel = current + 1;
            _GBNField* field = new (std::nothrow) _GBNField();
            if (field == nullptr) {
                ReportError(QXERR_NO_MEMORY);
                return false;
            }
            if (type == GBN_REC_DEF) {
                std::memcpy(field->Name, b, gbnoff::DEF_NAME_BYTES);
                field->GBNType = le::i32(b + gbnoff::DEF_TYPE);
                field->ArrayWidth = le::i32(b + gbnoff::DEF_WIDTH);
                field->DefReserved = le::i32(b + gbnoff::DEF_RESERVED);
                field->ShowWidth = le::i32(b + gbnoff::DEF_SHOW_WIDTH);
                field->ShowDecimals = le::i32(b + gbnoff::DEF_SHOW_DECIMALS);
            } else {
                std::memcpy(field->Name, b, gbnoff::DEF_NAME_BYTES);
                field->GBNType = le::i32(b + gbnoff::DEF_OLD_TYPE);
                field->ArrayWidth = 1;
                field->DefReserved = le::i32(b + gbnoff::DEF_OLD_RESERVED);
                field->ShowWidth = le::i32(b + gbnoff::DEF_OLD_SHOW_WIDTH);
                field->ShowDecimals = le::i32(b + gbnoff::DEF_OLD_SHOW_DECIMALS);
            }
            if (field->GBNType < 0 || field->GBNType >= GBN_TYPE_COUNT) {
                Fault(QXERR_NOT_GBN, "channel %d (\"%.31s\", defined at byte %" PRId64 ") has data type code %d, not 0 to 5",
                      channel, field->Name, at, static_cast<int>(field->GBNType));
                delete field;
                return false;
            }
            if (field->ArrayWidth < 1 || field->ArrayWidth > std::numeric_limits<int16_t>::max()) {
                Fault(QXERR_NOT_GBN, "channel %d (\"%.31s\", defined at byte %" PRId64 ") has array width %d, not 1 to 32767",
                      channel, field->Name, at, static_cast<int>(field->ArrayWidth));
                delete field;
                return false;
            }
            if (channel >= GBNFieldCapacity && !AllocGBNFieldBuffer()) {
                delete field;
                return false;
            }
            current = channel;
            GBNFields[current] = field;
            GBNFieldCount = current + 1;
            FilePos += (type == GBN_REC_DEF) ? GBN_DEF_BYTES : GBN_DEF_OLD_BYTES;
        }
    }

    // the position is kept in 32 bits by the host
    if (FilePos > std::numeric_limits<int32_t>::max()) {
        Fault(QXERR_NOT_GBN, "the channel table ends at byte %" PRId64 ", beyond 2 GB", FilePos);
        return false;
    }
    FileStruct.DataOffset = static_cast<int32_t>(FilePos);
    ChannelCount = GBNFieldCount;
    FileStruct.ScanFieldCount = GBNFieldCount;
    FileStruct.ScanFields = static_cast<_FieldFormat*>(
        std::calloc(static_cast<size_t>(ChannelCount > 0 ? ChannelCount : 1), sizeof(_FieldFormat)));
    if (FileStruct.ScanFields == nullptr) {
        ReportError(QXERR_NO_MEMORY);
        return false;
    }
    // The host finds a field by its name: a channel whose cleaned name is
    // empty or already taken gets one of its own, or its values could not be reached.
    std::unordered_set<std::string> taken;
    for (int i = 0; i < ChannelCount; ++i) {
        _GBNField* g = GBNFields[i];
        // all 64 bytes may be name: blanks go first, then the cut to 31
        char name[sizeof g->Name + 1];
        std::memcpy(name, g->Name, sizeof g->Name);
        name[sizeof g->Name] = 0;
        DelAllBlank(name);
        name[31] = 0;
        if (!MakeNameUnique(name, i, taken)) {
            ReportError(QXERR_NO_MEMORY);
            return false;
        }
        std::memset(g->Name, 0, sizeof g->Name);
        std::memcpy(g->Name, name, std::strlen(name));
        _FieldFormat& s = FileStruct.ScanFields[i];
        CopyText(s.Name, sizeof s.Name, g->Name);
        s.DataType = GBN_TO_HOST_TYPE[g->GBNType];
        s.Channels = static_cast<int16_t>(g->ArrayWidth);
        s.Scale = 1.0;
        s.Offset = 0.0;
    }
    return true;
}

void CGBNFile::SetLineHeadFormat() {
    static const char* const names[7] = {"Line", "Version", "Type", "Flight", "Year", "Month", "Day"};
    _SDataFile& fs = FileStruct;
    std::memset(fs.LineHeadTag, 0, sizeof fs.LineHeadTag);
    std::memset(fs.LineTailTag, 0, sizeof fs.LineTailTag);
    fs.LineHeadTag[0] = GBN_REC_LINE;
    fs.LineHeadTagLength = 1;
    fs.LineTailTagLength = 0;
    fs.LineHeadLength = GBN_LINE_BODY;
    fs.LineHeadFieldCount = 7;
    _FieldFormat* fields = static_cast<_FieldFormat*>(std::calloc(7, sizeof(_FieldFormat)));
    bool ok = fields != nullptr;
    for (int k = 0; ok && k < 7; ++k) {
        _FieldFormat& f = fields[k];
        CopyText(f.Name, sizeof f.Name, names[k]);
        CopyText(f.NumberFormat, sizeof f.NumberFormat, "INT");
        CopyText(f.ByteOrder, sizeof f.ByteOrder, "Little-Endian");
        f.DataType = HT_INT32;
        f.FormatReserved = 0;
        f.TypeBytes = 4;
        f.FormatKind = 16;
        f.StartPos = NewPos(4 * k);
        f.EndPos = NewPos(4 * k + 3);
        ok = f.StartPos != nullptr && f.EndPos != nullptr;
    }
    if (!ok) {
        // the caller sees no line-head fields and reports the lack of memory
        FreeFormats(fields, 7);
        fields = nullptr;
        fs.LineHeadFieldCount = 0;
    }
    fs.LineHeadFields = fields;
}

bool CGBNFile::GetScanFormatTab() {
    for (int16_t i = 0; i < ChannelCount; ++i) {
        _FieldFormat& s = FileStruct.ScanFields[i];
        const char* format = nullptr;
        switch (s.DataType) {
        case 1: case 3: case 5: case 7: format = "INT"; break;
        case 2: case 4: case 6: case 8: format = "UINT"; break;
        case 17: case 18: format = "IEEE"; break;
        default: break;
        }
        if (format != nullptr) {
            CopyText(s.NumberFormat, sizeof s.NumberFormat, format);
            CopyText(s.ByteOrder, sizeof s.ByteOrder, "Little-Endian");
            s.FormatKind = 16;
        }
        delete[] s.StartPos;
        delete[] s.EndPos;
        s.StartPos = NewPos(i + 1);
        s.EndPos = NewPos(i + 1);
        if (s.StartPos == nullptr || s.EndPos == nullptr) {
            ReportError(QXERR_NO_MEMORY);
            return false;
        }
    }
    return true;
}

bool CGBNFile::GetRecordFormat() {
    _SDataFile& fs = FileStruct;
    fs.ScanHeadTagLength = 0;
    fs.ScanTailTagLength = 0;
    fs.ScanHeadTag[0] = 0;
    fs.ScanTailTag[0] = 0;
    fs.FidBytes = 0;
    fs.ScanFieldCount = ChannelCount;

    unsigned char rec[GBN_BLOCK_HEAD_BYTES];
    uint32_t got = ReadAt(FileHandle, FilePos, rec, GBN_LINE_BYTES);
    if (got == 0) {
        Fault(QXERR_NOT_GBN, "cannot read the record at byte %" PRId64, FilePos);
        return false;
    }
    if (rec[0] != GBN_REC_LINE) {
        Fault(QXERR_NOT_GBN, "the first record after the channel table, at byte %" PRId64 ", is a %s, not a line header",
              FilePos, RecordName(rec[0]));
        return false;
    }
    if (got != GBN_LINE_BYTES) {
        Fault(QXERR_NOT_GBN, "the line header at byte %" PRId64 " is cut short by the end of the file", FilePos);
        return false;
    }
    int64_t walk = FilePos + GBN_LINE_BYTES;
    int64_t fidBytes = 0;
    int64_t lastBlockAt = -1;  // a block whose values are not yet known to be in the file
    for (;;) {
        got = ReadAt(FileHandle, walk, rec, GBN_BLOCK_HEAD_BYTES);
        if (got == 0) {
            if (lastBlockAt >= 0 && !HasByteBefore(FileHandle, walk)) {
                Fault(QXERR_DATA_CUT_SHORT, "the values of the data block at byte %" PRId64 " are cut short by the end of the file",
                      lastBlockAt);
                return false;
            }
            Fault(QXERR_NOT_GBN, "the file ends at byte %" PRId64 " inside its first line", walk);
            return false;
        }
        if (rec[0] == GBN_REC_END || rec[0] == GBN_REC_LINE) break;
        if (rec[0] != GBN_REC_BLOCK) {
            Fault(QXERR_NOT_GBN, "unexpected %s (type %d) at byte %" PRId64 " in the first line", RecordName(rec[0]),
                  rec[0], walk);
            return false;
        }
        if (got != GBN_BLOCK_HEAD_BYTES) {
            Fault(QXERR_NOT_GBN, "the data block at byte %" PRId64 " is cut short by the end of the file", walk);
            return false;
        }
        const BlockHead b = DecodeBlockHead(rec + 1);
        if (b.channel < 0 || b.channel >= ChannelCount) {
            Fault(QXERR_NOT_GBN, "the data block at byte %" PRId64 " is for channel %d; the file has %d channels", walk,
                  static_cast<int>(b.channel), static_cast<int>(ChannelCount));
            return false;
        }
        const int hits = HitsFromIncrement(b.increment);
        if (hits == 0) {
            Fault(QXERR_NOT_GBN, "the data block at byte %" PRId64 " has fid increment %g, which gives no usable samples per fid",
                  walk, b.increment);
            return false;
        }
        if (b.count < 0) {
            Fault(QXERR_NOT_GBN, "the data block at byte %" PRId64 " has a negative count %d", walk,
                  static_cast<int>(b.count));
            return false;
        }
        _FieldFormat& s = fs.ScanFields[b.channel];
        s.HitsPerFid = static_cast<int16_t>(hits);
        const int bytes = GetQXDataTypeBytes(s.DataType);
        s.TypeBytes = static_cast<int16_t>(bytes);
        fidBytes += static_cast<int64_t>(s.Channels) * hits * bytes;
        if (fidBytes > std::numeric_limits<int32_t>::max()) {
            Fault(QXERR_NOT_GBN, "one fid of the first line holds more than 2 GB");
            return false;
        }
        fs.FidBytes = static_cast<int32_t>(fidBytes);
        const int64_t dataBytes = static_cast<int64_t>(b.count) * bytes;
        lastBlockAt = dataBytes > 0 ? walk : -1;
        walk += GBN_BLOCK_HEAD_BYTES + dataBytes;
    }
    return GetScanFormatTab();
}

void CGBNFile::NewFlightInd(int date) {
    _FlightIndex* flight = new (std::nothrow) _FlightIndex();
    CurFlight = nullptr;
    if (flight == nullptr) return;
    flight->Flight = CurLine->Flight;
    flight->StartFid = CurLine->StartFid;
    flight->EndFid = CurLine->EndFid;
    flight->Date = date;
    if (!AppendPointer(Flights, FlightCount, FlightCapacity, 128, flight)) {
        delete flight;
        return;
    }
    CurFlight = flight;
}

bool CGBNFile::GetLineInfo() {
    const int channels = ChannelCount;
    _FieldFormat* scan = FileStruct.ScanFields;
    if (FieldAttributes == nullptr || FieldCount < channels || ColumnStore == nullptr ||
        (channels > 0 && scan == nullptr)) {
        ReportError(QXERR_NO_MEMORY);
        return false;
    }
    for (int i = 0; i < channels; ++i) {
        _FieldAttribute& a = FieldAttributes[i];
        if (a.DataType != scan[i].DataType && a.Channels > 1) {
            a.DataType = scan[i].DataType;
            a.TypeBytes = scan[i].TypeBytes;
        }
        // a template of a type the host cannot convert to is held in the file's type
        const int bytes = GetQXDataTypeBytes(a.DataType);
        if (bytes == 0) {
            a.DataType = scan[i].DataType;
            a.TypeBytes = static_cast<int16_t>(GetQXDataTypeBytes(a.DataType));
        } else {
            a.TypeBytes = static_cast<int16_t>(bytes);
        }
    }

    if (Flights != nullptr) {
        for (int i = 0; i < FlightCount; ++i) delete Flights[i];
        std::free(Flights);
    }
    FlightCount = 0;
    FlightCapacity = 128;
    Flights = NewPointerArray<_FlightIndex>(FlightCapacity);
    CurFlight = nullptr;
    if (LineEntries != nullptr) {
        for (int i = 0; i < LineCount; ++i) delete LineEntries[i];
        std::free(LineEntries);
    }
    LineCount = 0;
    LineCapacity = 256;
    LineEntries = NewPointerArray<_LineEntry>(LineCapacity);
    int64_t lineRoom = LineCapacity;
    if (Flights == nullptr || LineEntries == nullptr) {
        ReportError(QXERR_NO_MEMORY);
        return false;
    }

    // values of channel m over `fids` fids, as the host's field holds them
    auto valuesOf = [&](int m, int64_t fids) {
        return fids * FieldAttributes[m].HitsPerFid * FieldAttributes[m].Channels;
    };

    Window window(FileHandle);
    if (!window.ok()) {
        ReportError(QXERR_NO_MEMORY);
        return false;
    }

    // Index pass: headers only, every block checked before anything is allocated.
    FilePos = FileStruct.DataOffset;
    CurLine = nullptr;
    std::unique_ptr<int32_t[]> counts(new (std::nothrow) int32_t[static_cast<size_t>(channels > 0 ? channels : 1)]);
    if (!counts) {
        ReportError(QXERR_NO_MEMORY);
        return false;
    }
    int64_t rowsWanted = 0;
    FlightSlots flightSlots;
    // headers are decoded where the window holds them
    const unsigned char* rec = nullptr;
    for (;;) {
        const int64_t lineAt = FilePos;
        uint32_t got = 0;
        rec = window.Peek(lineAt, GBN_LINE_BYTES, got);
        if (got == 0 || rec[0] == GBN_REC_END) break;
        if (rec[0] != GBN_REC_LINE) {
            Fault(QXERR_NOT_GBN, "a %s (type %d) stands at byte %" PRId64 " where a line header is due",
                  RecordName(rec[0]), rec[0], lineAt);
            return false;
        }
        if (got != GBN_LINE_BYTES) {
            Fault(QXERR_NOT_GBN, "the line header at byte %" PRId64 " is cut short by the end of the file", lineAt);
            return false;
        }
        const unsigned char* h = rec + 1;
        const int32_t line = le::i32(h + gbnoff::LINE_LINE);
        const int32_t version = le::i32(h + gbnoff::LINE_VERSION);
        const int32_t type = le::i32(h + gbnoff::LINE_TYPE);
        const int32_t flightNo = le::i32(h + gbnoff::LINE_FLIGHT);
        const int64_t number = version != 0 ? static_cast<int64_t>(line) * 10 + version : line;
        const int64_t lineType = type != 0 ? static_cast<int64_t>(type) + 1 : 0;
        const int64_t date = static_cast<int64_t>(le::i32(h + gbnoff::LINE_YEAR)) * 10000 +
                             static_cast<int64_t>(le::i32(h + gbnoff::LINE_MONTH)) * 100 +
                             le::i32(h + gbnoff::LINE_DAY);
        if (!FitsInt32(number) || !FitsInt32(lineType)) {
            Fault(QXERR_NOT_GBN, "the line header at byte %" PRId64 " (line %d, version %d, type %d) gives a line number that does not fit 32 bits",
                  lineAt, static_cast<int>(line), static_cast<int>(version), static_cast<int>(type));
            return false;
        }
        if (!FitsInt32(date)) {
            Fault(QXERR_NOT_GBN, "the line header at byte %" PRId64 " has a flight date that does not fit 32 bits", lineAt);
            return false;
        }
        _LineEntry* entry = new (std::nothrow) _LineEntry();
        if (entry == nullptr || !AppendPointer(LineEntries, LineCount, LineCapacity, 64, entry, &lineRoom)) {
            delete entry;
            ReportError(QXERR_NO_MEMORY);
            return false;
        }
        CurLine = entry;
        entry->LineNo = GetIntLineNo(static_cast<int32_t>(number), static_cast<int32_t>(lineType), 0);
        entry->Flight = flightNo == 0 ? 9999 : flightNo;
        entry->StartFid = -1;
        entry->EndFid = -1;

        int64_t walk = lineAt + GBN_LINE_BYTES;
        int blocks = 0;
        int last = -1;
        int64_t lastBlockAt = -1;  // a block whose values are not yet known to be in the file
        for (;;) {
            const int64_t at = walk;
            rec = window.Peek(at, GBN_BLOCK_HEAD_BYTES, got);
            last = got == 0 ? -1 : rec[0];
            // the values must be in the file before any room is made for them
            unsigned char lastByte;
            if (got == 0 && lastBlockAt >= 0 && window.Read(at - 1, &lastByte, 1) != 1) {
                Fault(QXERR_DATA_CUT_SHORT, "the values of the data block at byte %" PRId64 " of line %d are cut short by the end of the file",
                      lastBlockAt, static_cast<int>(line));
                return false;
            }
            if (got == 0 || rec[0] == GBN_REC_END || rec[0] == GBN_REC_LINE) break;
            if (rec[0] != GBN_REC_BLOCK) {
                Fault(QXERR_NOT_GBN, "unexpected %s (type %d) at byte %" PRId64 " inside line %d", RecordName(rec[0]),
                      rec[0], at, static_cast<int>(line));
                return false;
            }
            if (got != GBN_BLOCK_HEAD_BYTES) {
                Fault(QXERR_NOT_GBN, "the data block at byte %" PRId64 " is cut short by the end of the file", at);
                return false;
            }
            const BlockHead b = DecodeBlockHead(rec + 1);
            if (b.channel < 0 || b.channel >= channels) {
                Fault(QXERR_NOT_GBN, "the data block at byte %" PRId64 " of line %d is for channel %d; the file has %d channels",
                      at, static_cast<int>(line), static_cast<int>(b.channel), channels);
                return false;
            }
            if (b.channel != blocks) {
                Fault(QXERR_NOT_GBN, "the data block at byte %" PRId64 " of line %d is for channel %d where channel %d is due",
                      at, static_cast<int>(line), static_cast<int>(b.channel), blocks);
                return false;
            }
            // an increment of 1 or more gives one sample per fid, and needs no division
            if (b.count < 0 || (!(b.increment >= 1.0) && HitsFromIncrement(b.increment) == 0)) {
                Fault(QXERR_NOT_GBN, "the data block at byte %" PRId64 " of line %d has count %d and fid increment %g",
                      at, static_cast<int>(line), static_cast<int>(b.count), b.increment);
                return false;
            }
            counts[blocks] = b.count;
            ++blocks;
            const int64_t dataBytes = static_cast<int64_t>(b.count) * scan[b.channel].TypeBytes;
            walk = at + GBN_BLOCK_HEAD_BYTES + dataBytes;
            lastBlockAt = dataBytes > 0 ? at : -1;
            if (entry->StartFid < 0) {
                const int64_t q = b.count / GBNFields[b.channel]->ArrayWidth;
                if (!(b.start > -2147483648.0 && b.start < 2147483648.0)) {
                    Fault(QXERR_NOT_GBN, "the data block at byte %" PRId64 " of line %d starts at fid %g", at,
                          static_cast<int>(line), b.start);
                    return false;
                }
                const int64_t start = static_cast<int64_t>(b.start);
                const int64_t endFid = start + SpanOf(b.increment, q) - 1;
                if (!FitsInt32(endFid)) {
                    Fault(QXERR_NOT_GBN, "the fids of line %d run past 2147483647", static_cast<int>(line));
                    return false;
                }
                entry->StartFid = static_cast<int32_t>(start);
                entry->EndFid = static_cast<int32_t>(endFid);
            }
        }
        if (blocks != channels) {
            Fault(QXERR_NOT_GBN, "line %d (at byte %" PRId64 ") holds %d data blocks for %d channels",
                  static_cast<int>(line), lineAt, blocks, channels);
            return false;
        }
        const int64_t fids = static_cast<int64_t>(entry->EndFid) - entry->StartFid + 1;
        for (int m = 0; m < channels; ++m) {
            if (counts[m] != valuesOf(m, fids)) {
                Fault(QXERR_NOT_GBN, "the block of channel %d in line %d holds %d values; its %" PRId64 " fids need %" PRId64,
                      m, static_cast<int>(line), static_cast<int>(counts[m]), fids, valuesOf(m, fids));
                return false;
            }
        }
        rowsWanted += fids;
        if (rowsWanted > std::numeric_limits<int32_t>::max()) {
            Fault(QXERR_NOT_GBN, "the lines hold more than 2147483647 fids");
            return false;
        }

        const int lineDate = static_cast<int>(date);
        if (CurFlight == nullptr || CurFlight->Flight != entry->Flight) {
            const int found = flightSlots.Find(Flights, FlightCount, entry->Flight);
            CurFlight = found >= 0 ? Flights[found] : nullptr;
            if (CurFlight == nullptr) {
                NewFlightInd(lineDate);
                if (CurFlight == nullptr) {
                    ReportError(QXERR_NO_MEMORY);
                    return false;
                }
                flightSlots.Added(Flights, FlightCount);
            }
        }
        if (CurFlight->StartFid > entry->StartFid) CurFlight->StartFid = entry->StartFid;
        if (CurFlight->EndFid < entry->EndFid) CurFlight->EndFid = entry->EndFid;

        entry->LineState = 0;
        entry->FileOffset = lineAt;
        entry->HeadBytes = GBN_LINE_BYTES;
        entry->DataBytes = static_cast<int32_t>(static_cast<uint32_t>(walk - GBN_LINE_BYTES - lineAt));
        FilePos = walk;
        if (last == GBN_REC_END || last == -1) break;
    }

    // Loading pass: room for every row first, then each block straight in.
    for (int m = 0; m < channels; ++m) {
        const _FieldAttribute& a = FieldAttributes[m];
        if (!gbnhost::SetColumnRowBytes(ColumnStore, m, static_cast<int64_t>(a.TypeBytes) * a.HitsPerFid * a.Channels)) {
            ReportError(QXERR_NO_MEMORY);
            return false;
        }
    }
    if (!gbnhost::SetStoreRowCount(ColumnStore, rowsWanted)) {
        ReportError(QXERR_NO_MEMORY);
        return false;
    }

    IInitProgressBar(WinHandle, FileHandle, 0, LineCount, GBN_TEXT_LOADING);
    auto fail = [&]() {
        QX_CloseFile(FileHandle);
        IEndProgressBar(WinHandle, FileHandle);
        return false;
    };
    // conversions go through one bounded buffer, a piece of a block at a time
    const int64_t convertPiece = int64_t(1) << 20;
    std::unique_ptr<unsigned char[]> convert;
    // Neither the store nor the formats change while the store is filled, so
    // what each block needs of its channel is worked out once.
    struct Column {
        unsigned char* at;
        int64_t bytes;
        int64_t perFid;    // values per fid
        int64_t rowBytes;  // bytes per fid in the store
        int64_t fileWidth, storeWidth;
        bool same;  // the file's type is the store's
    };
    std::unique_ptr<Column[]> columns(new (std::nothrow) Column[static_cast<size_t>(channels > 0 ? channels : 1)]);
    if (!columns) {
        ReportError(QXERR_NO_MEMORY);
        return fail();
    }
    for (int m = 0; m < channels; ++m) {
        const _FieldAttribute& a = FieldAttributes[m];
        const int64_t perFid = static_cast<int64_t>(a.HitsPerFid) * a.Channels;
        columns[m] = {static_cast<unsigned char*>(ColumnStore->GetColumnPointer(m)), gbnhost::ColumnRoom(ColumnStore, m),
                      perFid, a.TypeBytes * perFid, scan[m].TypeBytes, a.TypeBytes, scan[m].DataType == a.DataType};
    }
    RowTotal = 0;
    for (int k = 0; k < LineCount; ++k) {
        CurLine = LineEntries[k];
        FilePos = CurLine->FileOffset + CurLine->HeadBytes;
        const int64_t fids = static_cast<int64_t>(CurLine->EndFid) - CurLine->StartFid + 1;
        int64_t blockAt = FilePos;
        for (int m = 0; m < channels; ++m) {
            const Column& c = columns[m];
            const int64_t values = fids * c.perFid;
            uint32_t got = 0;
            const int64_t fileBytes = values * c.fileWidth;
            // a small block's header and values are asked of the window at once
            const int64_t head = GBN_BLOCK_HEAD_BYTES;
            const bool small = c.same && fileBytes <= Window::CAPACITY - head;
            const uint32_t want = static_cast<uint32_t>(small ? head + fileBytes : head);
            rec = window.Peek(blockAt, want, got);
            if (got < GBN_BLOCK_HEAD_BYTES || rec[0] != GBN_REC_BLOCK) {
                Fault(QXERR_DATA_CUT_SHORT, "cannot read the data block header at byte %" PRId64, blockAt);
                return fail();
            }
            if (le::i32(rec + 1 + gbnoff::BLOCK_CHANNEL) != m || le::i32(rec + 1 + gbnoff::BLOCK_COUNT) != values) {
                Fault(QXERR_NOT_GBN, "the data block at byte %" PRId64 " changed while the file was read", blockAt);
                return fail();
            }
            const int64_t valuesAt = blockAt + GBN_BLOCK_HEAD_BYTES;
            const unsigned char* inWindow = rec + GBN_BLOCK_HEAD_BYTES;
            blockAt = valuesAt + fileBytes;
            if (values == 0) continue;
            if (c.at == nullptr) {
                ReportErrorString(GBN_TEXT_NO_COLUMN);
                return fail();
            }
            const int64_t offset = c.rowBytes * RowTotal;
            if (offset > std::numeric_limits<int32_t>::max()) {
                ReportErrorString(GBN_TEXT_OVER_2GB);
                return fail();
            }
            if (offset + values * c.storeWidth > c.bytes) {
                ReportErrorString(GBN_TEXT_NO_COLUMN);
                return fail();
            }
            unsigned char* dst = c.at + offset;
            if (c.same) {
                // the values of a small block are in the window already
                bool read;
                if (small) {
                    read = got == want;
                    if (read) std::memcpy(dst, inWindow, static_cast<size_t>(fileBytes));
                } else if (fileBytes <= Window::CAPACITY) {
                    const unsigned char* from = window.Peek(valuesAt, static_cast<uint32_t>(fileBytes), got);
                    read = got == fileBytes;
                    if (read) std::memcpy(dst, from, static_cast<size_t>(fileBytes));
                } else {
                    read = ReadValues(window, FileHandle, valuesAt, dst, fileBytes);
                }
                if (!read) {
                    Fault(QXERR_DATA_CUT_SHORT, "the values of the data block at byte %" PRId64 " cannot be read in full",
                          valuesAt - GBN_BLOCK_HEAD_BYTES);
                    return fail();
                }
                continue;
            }
            const _FieldAttribute& a = FieldAttributes[m];
            const _FieldFormat& s = scan[m];
            if (!convert) {
                convert.reset(new (std::nothrow) unsigned char[static_cast<size_t>(convertPiece)]);
                if (!convert) {
                    ReportError(QXERR_NO_MEMORY);
                    return fail();
                }
            }
            const int64_t perPiece = convertPiece / s.TypeBytes;
            for (int64_t done = 0; done < values;) {
                const int64_t n = values - done < perPiece ? values - done : perPiece;
                if (!ReadValues(window, FileHandle, valuesAt + done * s.TypeBytes, convert.get(), n * s.TypeBytes)) {
                    Fault(QXERR_DATA_CUT_SHORT, "the values of the data block at byte %" PRId64 " cannot be read in full",
                          valuesAt - GBN_BLOCK_HEAD_BYTES);
                    return fail();
                }
                DataTypeTransform(dst + done * a.TypeBytes, a.DataType, static_cast<int>(n), convert.get(), s.DataType);
                done += n;
            }
        }
        CurLine->StartRow = RowTotal;
        RowTotal += static_cast<int32_t>(fids);
        CurLine->EndRow = RowTotal - 1;
        ISetProgressBar(WinHandle, FileHandle, k + 1, 0);
    }

    for (int k = 0; k < LineCount; ++k) {
        _LineEntry* e = LineEntries[k];
        e->SavedStartFid = e->StartFid;
        e->SavedEndFid = e->EndFid;
        e->SavedStartRow = e->StartRow;
        e->SavedEndRow = e->EndRow;
    }
    LineTotal = LineCount;
    // a channel's LABEL becomes its field's comment, so a save keeps it
    for (int m = 0; m < channels; ++m) {
        char label[GBN_ATTR_VALUE_BYTES + 1];
        std::memcpy(label, GBNFields[m]->AttrValues[GBN_SLOT_LABEL], GBN_ATTR_VALUE_BYTES);
        label[GBN_ATTR_VALUE_BYTES] = 0;
        char name[sizeof FieldAttributes[m].Name + 1];
        std::memcpy(name, FieldAttributes[m].Name, sizeof FieldAttributes[m].Name);
        name[sizeof name - 1] = 0;
        if (label[0] != 0 && SetFieldComment(name, label) == 0) {
            ReportError(QXERR_NO_MEMORY);
            IEndProgressBar(WinHandle, FileHandle);
            return false;
        }
    }
    IEndProgressBar(WinHandle, FileHandle);
    return true;
}
