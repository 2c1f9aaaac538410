// Saving any open host data file as a GBN file: the text header and the
// channel table, then one line header and one data block per field for
// every line, then the end record.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "entry/entry_points.h"
#include "gbn/core/class_table.h"
#include "gbn/core/format.h"
#include "gbn/gbn_file.h"
#include "gbn/core/le.h"

// Texts shown when a block is too large to write, as GBK:
// "测线 %d 字段 %s 的数据块过大: %lld 个值" and "... %lld 字节".
#define GBN_TEXT_BLOCK_VALUES \
    "\xB2\xE2\xCF\xDF %d \xD7\xD6\xB6\xCE %s \xB5\xC4\xCA\xFD\xBE\xDD\xBF\xE9\xB9\xFD\xB4\xF3: %lld \xB8\xF6\xD6\xB5"
#define GBN_TEXT_BLOCK_BYTES \
    "\xB2\xE2\xCF\xDF %d \xD7\xD6\xB6\xCE %s \xB5\xC4\xCA\xFD\xBE\xDD\xBF\xE9\xB9\xFD\xB4\xF3: %lld \xD7\xD6\xBD\xDA"

// "写入文件失败: %s" (the file cannot be written)
#define GBN_TEXT_WRITE_FAILED "\xD0\xB4\xC8\xEB\xCE\xC4\xBC\xFE\xCA\xA7\xB0\xDC: %s"
// "读取源数据失败: 测线 %d" (the source's data of a line cannot be read)
#define GBN_TEXT_SOURCE_FAILED "\xB6\xC1\xC8\xA1\xD4\xB4\xCA\xFD\xBE\xDD\xCA\xA7\xB0\xDC: \xB2\xE2\xCF\xDF %d"

namespace {

const int64_t NO_MORE_LINES = -32767;
const unsigned char CRLF[2] = {0x0D, 0x0A};
const unsigned char CRLF2[4] = {0x0D, 0x0A, 0x0D, 0x0A};
// Widened values go into the output buffer a piece at a time, so a block of
// any size needs no second array of its own.
const size_t WIDEN_CHUNK_BYTES = 64 * 1024;

bool Put(QXFILE file, const void* bytes, size_t n) {
    return QX_Write(file, bytes, static_cast<uint32_t>(n)) != 0;
}

bool PutText(QXFILE file, const char* text) { return Put(file, text, std::strlen(text)); }

bool PutByte(QXFILE file, unsigned char b) { return Put(file, &b, 1); }

// A record goes out in one write: the type byte and its body together.
bool PutRecord(QXFILE file, unsigned char type, const unsigned char* body, size_t n) {
    unsigned char record[1 + GBN_ATTR_BODY];
    if (n > GBN_ATTR_BODY) return PutByte(file, type) && Put(file, body, n);
    record[0] = type;
    std::memcpy(record + 1, body, n);
    return Put(file, record, n + 1);
}

// Field names may fill all 32 bytes with no terminator.
void CopyName(char (&out)[33], const _FieldAttribute& field) {
    const size_t n = strnlen(field.Name, sizeof field.Name);
    std::memcpy(out, field.Name, n);
    out[n] = 0;
}

bool PutAttribute(QXFILE file, const char* keyword, const char* value) {
    unsigned char body[GBN_ATTR_BODY];
    std::memset(body, 0, sizeof body);
    std::memcpy(body + gbnoff::ATTR_KEYWORD, keyword, strnlen(keyword, gbnoff::ATTR_KEYWORD_BYTES - 1));
    std::memcpy(body + gbnoff::ATTR_VALUE, value, strnlen(value, gbnoff::ATTR_VALUE_BYTES - 1));
    return PutRecord(file, GBN_REC_ATTR, body, sizeof body);
}

bool LocalNow(std::tm& out) {
    const std::time_t now = std::time(nullptr);
#if defined(_WIN32)
    return localtime_s(&out, &now) == 0;
#else
    return localtime_r(&now, &out) != nullptr;
#endif
}

// The records of the lines go out through one buffer: a block then costs
// the host no write call of its own, and its values are copied once, from
// the source straight into the buffer.
class Output {
public:
    // small enough for a host's own write buffer to take it in
    enum : size_t { CAPACITY = 256 * 1024 };
    explicit Output(QXFILE file)
        : m_file(file), m_buffer(static_cast<unsigned char*>(std::malloc(CAPACITY))) {}
    ~Output() { std::free(m_buffer); }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    bool ok() const { return m_buffer != nullptr; }

    // Room for `n` (at most CAPACITY) bytes at the end of what is buffered,
    // made by writing the buffer out when they do not fit; null when that fails.
    unsigned char* Room(size_t n) {
        if (m_fill + n > CAPACITY && !Flush()) return nullptr;
        return m_buffer + m_fill;
    }
    void Commit(size_t n) { m_fill += n; }

    bool Put(const void* bytes, size_t n) {
        if (n > CAPACITY) return Flush() && ::Put(m_file, bytes, n);
        unsigned char* at = Room(n);
        if (at == nullptr) return false;
        std::memcpy(at, bytes, n);
        m_fill += n;
        return true;
    }
    bool PutRecord(unsigned char type, const unsigned char* body, size_t n) {
        unsigned char* at = Room(n + 1);
        if (at == nullptr) return false;
        at[0] = type;
        std::memcpy(at + 1, body, n);
        m_fill += n + 1;
        return true;
    }
    bool Flush() {
        const size_t n = m_fill;
        m_fill = 0;
        return n == 0 || ::Put(m_file, m_buffer, n);
    }

private:
    QXFILE m_file;
    unsigned char* m_buffer;
    size_t m_fill = 0;
};

// What every block header of one field shares; the start fid and the count
// are the line's own.
struct BlockPlan {
    unsigned char head[GBN_BLOCK_HEAD_BYTES] = {};
    int64_t perFid = 0;       // values per fid
    int64_t bytesPerFid = 0;  // bytes of them the source gives
    bool widen = false;
};

// Values of a block too large for the output buffer, or to be widened,
// fetched here first; grown as blocks need and kept for later ones.
struct ValueBuffer {
    unsigned char* values = nullptr;
    size_t room = 0;

    ~ValueBuffer() { std::free(values); }
    bool Reserve(size_t bytes) {
        if (bytes <= room && values != nullptr) return true;
        std::free(values);
        room = 0;
        values = static_cast<unsigned char*>(std::malloc(bytes > 0 ? bytes : 1));
        if (values == nullptr) return false;
        room = bytes;
        return true;
    }
};

// Unsigned 8-bit values go out as unsigned 16-bit, unsigned 32-bit ones as
// doubles, so that they match the widths of the GBN codes written for them.
bool PutWidened(Output& out, int hostType, const unsigned char* in, int64_t count) {
    const size_t width = hostType == HT_UINT8 ? 2 : 8;
    const int64_t perChunk = static_cast<int64_t>(WIDEN_CHUNK_BYTES / width);
    while (count > 0) {
        const int64_t n = count < perChunk ? count : perChunk;
        unsigned char* at = out.Room(static_cast<size_t>(n) * width);
        if (at == nullptr) return false;
        if (hostType == HT_UINT8) {
            for (int64_t i = 0; i < n; ++i) {
                at[2 * i] = in[i];
                at[2 * i + 1] = 0;
            }
            in += n;
        } else {
            for (int64_t i = 0; i < n; ++i) le::put_f64(at + 8 * i, static_cast<double>(le::u32(in + 4 * i)));
            in += 4 * n;
        }
        out.Commit(static_cast<size_t>(n) * width);
        count -= n;
    }
    return true;
}

}  // namespace

int CGBNFile::GetGBNDataType(int type) {
    switch (type) {
        case HT_INT8: return 0;
        case HT_UINT8: return 1;
        case HT_INT16: return 2;
        case HT_UINT16: return 1;
        case HT_INT32: return 3;
        case HT_UINT32: return 5;
        case HT_FLOAT32: return 4;
        case HT_FLOAT64: return 5;
        default: {
            // the host's 16-bit code, sign and all
            const int low = type & 0xFFFF;
            return low >= 0x8000 ? low - 0x10000 : low;
        }
    }
}

bool CGBNFile::WFileHead(void* source, int count, _FieldAttribute* fields) {
    COrvane* src = GetCurrentKDX(source);
    if (src == nullptr) return false;
    const QXFILE file = FileHandle;
    char text[512];
    char name[256];

    if (!PutText(file, "OASIS BINARY DATABASE") || !Put(file, CRLF2, sizeof CRLF2)) return false;

    std::tm now;
    if (!LocalNow(now)) std::memset(&now, 0, sizeof now);
    std::snprintf(text, sizeof text, "   Date    : %04d/%02d/%02d          ", now.tm_year + 1900, now.tm_mon + 1,
                  now.tm_mday);
    if (!PutText(file, text) || !Put(file, CRLF, sizeof CRLF)) return false;
    std::snprintf(text, sizeof text, "   Time    : %02d:%02d:%02d            ", now.tm_hour, now.tm_min, now.tm_sec);
    if (!PutText(file, text) || !Put(file, CRLF, sizeof CRLF)) return false;

    // a source that cannot give its name gets empty Database and Server lines
    std::memset(name, 0, sizeof name);
    GetGDBFileName(source, name, sizeof name);
    name[sizeof name - 1] = 0;
    std::snprintf(text, sizeof text, "   Database: %s", name);
    if (!PutText(file, text) || !Put(file, CRLF, sizeof CRLF)) return false;
    if (!PutText(file, "   User    : super") || !Put(file, CRLF, sizeof CRLF)) return false;
    std::snprintf(text, sizeof text, "   Server  : %s : super", name);
    if (!PutText(file, text) || !Put(file, CRLF2, sizeof CRLF2)) return false;

    char hyphens[80];
    std::memset(hyphens, '-', sizeof hyphens);
    if (!Put(file, hyphens, sizeof hyphens) || !Put(file, CRLF, sizeof CRLF)) return false;
    if (!PutByte(file, GBN_TERMINATOR)) return false;

    for (int f = 0; f < count; ++f) {
        const _FieldAttribute& field = fields[f];
        char fieldName[33];
        CopyName(fieldName, field);

        unsigned char body[GBN_DEF_BODY];
        std::memset(body, 0, sizeof body);
        std::memcpy(body + gbnoff::DEF_NAME, fieldName, std::strlen(fieldName));
        const int32_t gbnType = GetGBNDataType(field.DataType);
        bool written;
        if (field.Channels == 1) {
            le::put_i32(body + gbnoff::DEF_OLD_TYPE, gbnType);
            le::put_i32(body + gbnoff::DEF_OLD_RESERVED, 0);
            le::put_i32(body + gbnoff::DEF_OLD_SHOW_WIDTH, field.ShowWidth);
            le::put_i32(body + gbnoff::DEF_OLD_SHOW_DECIMALS, field.ShowDecimals);
            written = PutRecord(file, GBN_REC_DEF_OLD, body, GBN_DEF_OLD_BODY);
        } else {
            le::put_i32(body + gbnoff::DEF_TYPE, gbnType);
            le::put_i32(body + gbnoff::DEF_WIDTH, field.Channels);
            le::put_i32(body + gbnoff::DEF_RESERVED, 0);
            le::put_i32(body + gbnoff::DEF_SHOW_WIDTH, field.ShowWidth);
            le::put_i32(body + gbnoff::DEF_SHOW_DECIMALS, field.ShowDecimals);
            written = PutRecord(file, GBN_REC_DEF, body, GBN_DEF_BODY);
        }
        if (!written) return false;

        // cleared first: a comment the source cannot give counts as empty
        std::memset(text, 0, sizeof text);
        src->GetFieldComment(fieldName, text, sizeof text);
        text[sizeof text - 1] = 0;
        if (text[0] == 0 && field.ClassCode == 0) continue;
        text[GBN_ATTR_VALUE_BYTES - 1] = 0;

        const char* className = GbnClassName(field.ClassCode);
        if (!PutAttribute(file, "LABEL", text) || !PutAttribute(file, "CLASS", className ? className : "") ||
            !PutAttribute(file, "UNIT", ""))
            return false;
    }
    return true;
}

bool CGBNFile::SaveAsProfile(void* source, const char* fileName, int count, _FieldAttribute* fields,
                             _OutProfileForm& /*form*/) {
    COrvane* src = GetCurrentKDX(source);
    if (src == nullptr || !IsOutFieldValidity(source, count, fields)) return false;
    if (!QX_NewFile(&FileHandle, fileName, 514)) return false;

    bool progress = false;
    Output out(FileHandle);
    // Every way out before the end record: a short file is never a success.
    // What is buffered goes out first, so that the file ends where the
    // export stopped, unless it was the writing that failed.
    auto close = [&](bool keepBuffered) {
        if (keepBuffered) out.Flush();
        QX_CloseFile(FileHandle);
        FileHandle = nullptr;
        if (progress) IEndProgressBar(WinHandle, source);
        return false;
    };
    auto fail = [&]() { return close(true); };
    // the user is told why the save stopped, once
    auto reportWriteFailure = [&]() {
        char message[512];
        std::snprintf(message, sizeof message, GBN_TEXT_WRITE_FAILED, fileName);
        ReportErrorString(message);
    };
    auto writeFailed = [&]() {
        reportWriteFailure();
        return close(false);
    };
    auto sourceFailed = [&](int lineNumber) {
        char message[128];
        std::snprintf(message, sizeof message, GBN_TEXT_SOURCE_FAILED, lineNumber);
        ReportErrorString(message);
        return fail();
    };
    auto noMemory = [&]() {
        fail();
        ReportError(QXERR_NO_MEMORY);
        return false;
    };

    if (!WFileHead(source, count, fields)) return writeFailed();
    if (!out.ok()) return noMemory();

    int linesDone = 0;
    WinHandle = GetProfileWinHandle();
    int unused = 0;
    const int lines = src->GetNumberOfLines(unused);
    IInitProgressBar(WinHandle, source, 0, lines, nullptr);
    progress = true;

    // what a field's block headers share, worked out once
    std::vector<BlockPlan> plans;
    BlockPlan widest;
    bool anyNegative = false;
    try {
        plans.resize(static_cast<size_t>(count));
    } catch (const std::bad_alloc&) {
        return noMemory();
    }
    for (int f = 0; f < count; ++f) {
        const _FieldAttribute& field = fields[f];
        BlockPlan& plan = plans[static_cast<size_t>(f)];
        plan.perFid = static_cast<int64_t>(field.Channels) * field.HitsPerFid;
        plan.bytesPerFid = plan.perFid * field.TypeBytes;
        if (plan.perFid > widest.perFid) widest.perFid = plan.perFid;
        if (plan.bytesPerFid > widest.bytesPerFid) widest.bytesPerFid = plan.bytesPerFid;
        // a negative size (a host's odd record) sends every line through the checks
        if (plan.perFid < 0 || plan.bytesPerFid < 0) anyNegative = true;
        plan.widen = field.DataType == HT_UINT8 || field.DataType == HT_UINT32;
        plan.head[0] = GBN_REC_BLOCK;
        le::put_i32(plan.head + 1 + gbnoff::BLOCK_CHANNEL, f);
        le::put_i32(plan.head + 1 + gbnoff::BLOCK_TYPE, GetGBNDataType(field.DataType));
        le::put_f64(plan.head + 1 + gbnoff::BLOCK_INCREMENT, 1.0 / field.HitsPerFid);
    }
    auto tooLarge = [&](const char* format, int lineNumber, const _FieldAttribute& field, int64_t size) {
        char fieldName[33];
        CopyName(fieldName, field);
        char message[512];
        std::snprintf(message, sizeof message, format, lineNumber, fieldName, static_cast<long long>(size));
        ReportErrorString(message);
        return fail();
    };

    ValueBuffer buffer;
    // One block: its header, then the values of the field for the line's
    // fids, fetched straight behind the header when they fit the buffer.
    auto putBlock = [&](int f, int64_t fids, const _LineIndex& line, int number) {
        _FieldAttribute& field = fields[f];
        const BlockPlan& plan = plans[static_cast<size_t>(f)];
        const int64_t values = plan.perFid * fids;
        const size_t n = static_cast<size_t>(plan.bytesPerFid * fids);
        const size_t head = GBN_BLOCK_HEAD_BYTES;
        const bool direct = !plan.widen && n <= Output::CAPACITY - head;
        unsigned char* block = out.Room(direct ? head + n : head);
        if (block == nullptr) return writeFailed();
        std::memcpy(block, plan.head, head);
        le::put_f64(block + 1 + gbnoff::BLOCK_START, static_cast<double>(line.StartFid));
        le::put_i32(block + 1 + gbnoff::BLOCK_COUNT, static_cast<int32_t>(values));
        out.Commit(head);
        // a line of no fids has no values to fetch
        if (values == 0) return true;
        if (direct) {
            if (!src->RField(field, line.StartFid, line.EndFid, static_cast<int>(n), block + head))
                return sourceFailed(number);
            out.Commit(n);
            return true;
        }
        if (!buffer.Reserve(n)) return noMemory();
        if (!src->RField(field, line.StartFid, line.EndFid, static_cast<int>(n), buffer.values))
            return sourceFailed(number);
        const bool put = plan.widen ? PutWidened(out, field.DataType, buffer.values, values) : out.Put(buffer.values, n);
        return put || writeFailed();
    };
    _LineIndex line;
    std::memset(&line, 0, sizeof line);
    bool got = src->RLineInd(-1, line);
    while (line.LineNo != NO_MORE_LINES) {
        // a failed fetch that gives no end mark would otherwise repeat forever
        if (!got) return sourceFailed(static_cast<int>(linesDone + 1));

        const uint64_t packed = static_cast<uint64_t>(line.LineNo);
        int32_t number = 0, type = 0, third = 0;
        SplitIntLineNo(static_cast<uint32_t>(packed), static_cast<uint32_t>(packed >> 32), &number, &type, &third);

        // cleared, so that an unknown flight is written with no date
        _FlightIndex flight;
        std::memset(&flight, 0, sizeof flight);
        src->GetFlightInd(line.Flight, flight);
        src->SetIndOperate(1);

        // the digits yyyymmdd, split so that Year x 10000 + Month x 100 + Day
        // gives the date back for every date a reader can hold, not only for
        // those of eight digits
        const int32_t year = flight.Date / 10000;
        const int32_t month = flight.Date / 100 % 100;
        const int32_t day = flight.Date % 100;

        unsigned char head[GBN_LINE_BODY];
        le::put_i32(head + gbnoff::LINE_LINE, number);
        le::put_i32(head + gbnoff::LINE_VERSION, 0);
        le::put_i32(head + gbnoff::LINE_TYPE, type != 0 ? type - 1 : 0);
        le::put_i32(head + gbnoff::LINE_FLIGHT, line.Flight);
        le::put_i32(head + gbnoff::LINE_YEAR, year);
        le::put_i32(head + gbnoff::LINE_MONTH, month);
        le::put_i32(head + gbnoff::LINE_DAY, day);
        if (!out.PutRecord(GBN_REC_LINE, head, sizeof head)) return writeFailed();

        const int64_t fids = static_cast<int64_t>(line.EndFid) - line.StartFid + 1;
        // the widest field tells whether any block of the line is too large
        const bool oversized = anyNegative || fids < 0 ||
                               (fids > 0 && (widest.perFid > INT32_MAX / fids || widest.bytesPerFid > INT_MAX / fids));
        for (int f = 0; f < count; ++f) {
            if (oversized) {
                // two 16-bit factors and a 33-bit one: no overflow in 64 bits
                const int64_t values = plans[static_cast<size_t>(f)].perFid * fids;
                // a wrapped count would make the rest of the file unreadable
                if (values < 0 || values > INT32_MAX) return tooLarge(GBN_TEXT_BLOCK_VALUES, number, fields[f], values);
                const int64_t bytes = values * fields[f].TypeBytes;
                if (bytes < 0 || bytes > INT_MAX) return tooLarge(GBN_TEXT_BLOCK_BYTES, number, fields[f], bytes);
            }
            if (!putBlock(f, fids, line, number)) return false;
        }

        ++linesDone;
        ISetProgressBar(WinHandle, source, linesDone, 0);
        got = src->RLineInd(0, line);
    }

    unsigned char end = GBN_REC_END;
    if (!out.Put(&end, 1) || !out.Flush()) return writeFailed();
    // the close writes out what is still buffered, so it can fail too
    const bool closed = QX_CloseFile(FileHandle);
    FileHandle = nullptr;
    IEndProgressBar(WinHandle, source);
    if (!closed) reportWriteFailure();
    return closed;
}
