#include "gbn/core/file.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "gbn/core/le.h"
#include "gbn/core/unique_names.h"

namespace gbn {
namespace core {

const FidRange AllFids = {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()};

void Error::Set(int c, const char* format, ...) {
    code = c;
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
}

std::string Channel::Attribute(int slot) const {
    if (slot < 0 || slot >= ATTR_SLOTS) return std::string();
    return std::string(attributes[slot], strnlen(attributes[slot], sizeof attributes[slot]));
}

namespace {

bool FitsInt32(int64_t v) { return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max(); }

// Samples per fid from a block's fid increment; 0 when the increment is
// unusable (zero, negative, or finer than 16 bits can count).
//
// Writers round the 1/h they mean: to single precision (0.1 as 0.100000001,
// 1/inc off by 1.5e-8), or to a few decimals (1/7 as 0.142857, off by 1e-6;
// 1/3 as 0.3333, off by 1e-4). A reciprocal within 5e-4 of a whole number
// h, relative to h, is taken as h: that holds four-decimal rounding up to
// h = 10 and six decimals up to h = 1000, while a plainly fractional one
// such as 2.5 (1/inc = 0.4) stays far outside and is cut as before.
int HitsFromIncrement(double inc) {
    if (std::isnan(inc) || inc >= 1.0) return 1;
    if (inc <= 0.0) return 0;
    const double r = 1.0 / inc;
    const double whole = std::floor(r + 0.5);
    if (whole >= 1.0 && whole <= 32767.0 && std::fabs(r - whole) <= 5e-4 * whole) return static_cast<int>(whole);
    if (r > 32767.0) return 0;
    return static_cast<int>(r);
}

// Fids a block spans: its samples divided by the samples per fid, whenever
// they divide; else the plain product, which no count of whole fids matches,
// so such a block is refused by the count check.
int64_t SpanOf(double inc, int64_t q) {
    if (std::isnan(inc) || inc >= 1.0) return q;
    const int hits = HitsFromIncrement(inc);
    if (hits > 0 && q % hits == 0) return q / hits;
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

// Reads exactly `count` bytes at `pos`, in as many reads as the source needs.
bool ReadExactly(ByteSource& source, int64_t pos, void* out, int64_t count) {
    unsigned char* p = static_cast<unsigned char*>(out);
    while (count > 0) {
        const int64_t got = source.ReadAt(pos, p, count);
        if (got <= 0) return false;
        p += got;
        pos += got;
        count -= got;
    }
    return true;
}

// The header of a block the index has seen, as the index saw it.
inline bool BlockMatches(const unsigned char* rec, int channel, int64_t values) {
    return rec[0] == GBN_REC_BLOCK && le::i32(rec + 1 + gbnoff::BLOCK_CHANNEL) == channel &&
           le::i32(rec + 1 + gbnoff::BLOCK_COUNT) == values;
}

// The first and the last N of k bytes, N <= k <= 2N: together all of them,
// the two runs overlapping where k < 2N.
template <size_t N>
inline void CopyEnds(unsigned char* to, const unsigned char* from, size_t k) {
    unsigned char head[N], tail[N];
    std::memcpy(head, from, N);
    std::memcpy(tail, from + k - N, N);
    std::memcpy(to, head, N);
    std::memcpy(to + k - N, tail, N);
}

// The few bytes of a small block, moved without a call: a block of a
// many-blocks file holds 8 to 64 bytes, and a call and its dispatch on the
// size cost more than the move.
inline void CopyBytes(unsigned char* to, const unsigned char* from, int64_t n) {
    const size_t k = static_cast<size_t>(n);
    if (n > 64)
        std::memcpy(to, from, k);
    else if (k >= 32)
        CopyEnds<32>(to, from, k);
    else if (k >= 16)
        CopyEnds<16>(to, from, k);
    else if (k >= 8)
        CopyEnds<8>(to, from, k);
    else if (k >= 4)
        CopyEnds<4>(to, from, k);
    else if (k > 0) {
        to[0] = from[0];
        to[k / 2] = from[k / 2];
        to[k - 1] = from[k - 1];
    }
}

void Fail(Error& error, int64_t position, int line, int channel) {
    error.position = position;
    error.line = line;
    error.channel = channel;
}

// A long file's line list takes a fresh piece every thousand lines, and
// the first touch of each of its pages costs the walk a fault: a thread
// beside it makes the next pieces, so that they are ready when needed.
class PieceMaker {
public:
    ~PieceMaker() { Stop(); }
    // From the second piece on: a file of few lines never starts it.
    void Start() {
        if (m_thread.joinable() || m_stop) return;
        try {
            m_thread = std::thread([this] { Run(); });
        } catch (const std::exception&) {
            m_stop = true;  // the walk makes its own pieces
        }
    }
    void Stop() {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_stop = true;
        }
        m_wake.notify_one();
        if (m_thread.joinable()) m_thread.join();
    }
    // A piece made ahead, or null.
    std::unique_ptr<Line[]> Take() {
        std::unique_ptr<Line[]> piece;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            if (m_ready.empty()) return piece;
            piece = std::move(m_ready.back());
            m_ready.pop_back();
        }
        m_wake.notify_one();
        return piece;
    }

private:
    enum { AHEAD = 2 };
    void Run() {
        std::unique_lock<std::mutex> hold(m_lock);
        for (;;) {
            m_wake.wait(hold, [this] { return m_stop || m_ready.size() < AHEAD; });
            if (m_stop) return;
            hold.unlock();
            std::unique_ptr<Line[]> piece(new (std::nothrow) Line[LineList::PIECE]);
            hold.lock();
            if (!piece) return;
            try {
                m_ready.push_back(std::move(piece));
            } catch (const std::bad_alloc&) {
                return;
            }
        }
    }

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::vector<std::unique_ptr<Line[]>> m_ready;
    bool m_stop = false;
    std::thread m_thread;
};

}  // namespace

// The walk over the lines reads many small records close together and seeks
// over values: a window of the file serves them with few reads, and reads
// just a little after a far jump, so headers between large blocks cost no
// more than the header itself.
class ReadWindow {
public:
    enum : int64_t { CAPACITY = 64 * 1024, JUMP = 4 * 1024 };
    explicit ReadWindow(ByteSource& source) : m_source(source), m_buffer(new unsigned char[2 * CAPACITY]) {}

    // The bytes at `pos`, up to `count` (at most CAPACITY) of them in `got`;
    // fewer only at the end of the source or when a read failed (failed()).
    // They stay valid until the next call.
    const unsigned char* Peek(int64_t pos, uint32_t count, uint32_t& got) {
        const int64_t at = pos - m_base;
        if (at >= 0 && at + count <= m_fill) {
            got = count;
            return m_buffer.get() + at;
        }
        return Refill(pos, count, got);
    }

    uint32_t Read(int64_t pos, void* out, uint32_t count) {
        uint32_t n = 0;
        const unsigned char* p = Peek(pos, count, n);
        if (n > 0) std::memcpy(out, p, n);
        return n;
    }

    bool failed() const { return m_failed; }
    void Forget() { m_fill = 0; }

private:
    // out of line, so that the common case above needs no registers saved
#if defined(__GNUC__)
    __attribute__((noinline))
#endif
    const unsigned char* Refill(int64_t pos, uint32_t count, uint32_t& got) {
        const int64_t at = pos - m_base;
        m_failed = false;
        if (m_fill > 0 && pos >= m_base && pos <= m_base + m_fill) {
            // what is left stays and the next piece of the file follows it, so
            // the source is asked for whole pieces in order
            const int64_t keep = m_base + m_fill - pos;
            std::memmove(m_buffer.get(), m_buffer.get() + at, static_cast<size_t>(keep));
            m_base = pos;
            m_fill = keep + Fetch(pos + keep, m_buffer.get() + keep, CAPACITY);
        } else {
            // a gap of a few KiB may be one of many small records; a wider
            // one is a block's values, and large blocks come in a row
            const bool nearby = m_fill > 0 && pos >= m_base && pos < m_base + m_fill + JUMP;
            int64_t size = nearby ? CAPACITY : JUMP;
            if (size < count) size = count;
            m_base = pos;
            m_fill = Fetch(pos, m_buffer.get(), size);
        }
        const int64_t have = m_base + m_fill - pos;
        got = have < count ? static_cast<uint32_t>(have > 0 ? have : 0) : count;
        return m_buffer.get() + (pos - m_base);
    }

    int64_t Fetch(int64_t pos, unsigned char* out, int64_t count) {
        const int64_t got = m_source.ReadAt(pos, out, count);
        if (got < 0) m_failed = true;
        return got > 0 ? got : 0;
    }

    ByteSource& m_source;
    std::unique_ptr<unsigned char[]> m_buffer;
    int64_t m_base = 0;
    int64_t m_fill = 0;
    bool m_failed = false;
};

File::File() = default;
File::~File() = default;

Loader::Loader(const File& file, ByteSource& source) : m_file(file), m_source(source) {}
Loader::~Loader() = default;

std::string File::Cut(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

bool File::Open(ByteSource& source, Error& error, const OpenOptions& options) {
    return ReadHead(source, error) && ReadRecordFormat(error) && IndexLines(error, options);
}

bool File::ReadHead(ByteSource& source, Error& error) try {
    error.Clear();
    m_source = &source;
    m_window.reset();
    m_loader.reset();
    m_headerText.clear();
    std::memset(m_date, 0, sizeof m_date);
    std::memset(m_time, 0, sizeof m_time);
    std::memset(m_database, 0, sizeof m_database);
    m_channels.clear();
    m_lines.clear();
    m_flights.clear();
    m_dataOffset = m_fidBytes = m_rows = 0;

    std::unique_ptr<unsigned char[]> buffer(new unsigned char[GBN_HEADER_LIMIT]);
    const int64_t got = source.ReadAt(0, buffer.get(), GBN_HEADER_LIMIT);
    if (got < 0) {
        error.Set(ERR_NOT_GBN, "cannot read the start of the file");
        return false;
    }
    if (got == 0) {
        error.Set(ERR_NOT_GBN, "the file is empty or cannot be read");
        return false;
    }
    TextHeader header;
    size_t headerBytes = 0;
    switch (DecodeTextHeader(buffer.get(), static_cast<size_t>(got), header, headerBytes)) {
    case HeaderStatus::Ok: break;
    case HeaderStatus::NoSignature:
        error.Set(ERR_NOT_GBN, "the file does not begin with \"" GBN_SIGNATURE "\"");
        Fail(error, 0, -1, -1);
        return false;
    case HeaderStatus::NoTerminator:
        error.Set(ERR_NOT_GBN, "no header terminator 0x1A within the first %d bytes", GBN_HEADER_LIMIT);
        Fail(error, 0, -1, -1);
        return false;
    case HeaderStatus::ZeroBeforeEnd:
        error.Set(ERR_NOT_GBN, "a zero byte at byte %u stands before the header terminator 0x1A",
                  static_cast<unsigned>(headerBytes));
        Fail(error, static_cast<int64_t>(headerBytes), -1, -1);
        return false;
    }
    m_headerText = header.text;
    LabelledValue(m_headerText.c_str(), "Date    :", m_date, sizeof m_date);
    LabelledValue(m_headerText.c_str(), "Time    :", m_time, sizeof m_time);
    LabelledValue(m_headerText.c_str(), "Database:", m_database, sizeof m_database);

    int64_t pos = static_cast<int64_t>(headerBytes);
    unsigned char record[GBN_ATTR_BYTES];
    for (;;) {
        const int64_t at = pos;
        if (source.ReadAt(at, record, 1) != 1) {
            error.Set(ERR_NOT_GBN, "the file ends at byte %" PRId64 " before its first line header", at);
            Fail(error, at, -1, -1);
            return false;
        }
        const int type = record[0];
        if (type == GBN_REC_LINE || type == GBN_REC_BLOCK) break;
        if (type != GBN_REC_DEF_OLD && type != GBN_REC_DEF && type != GBN_REC_ATTR) {
            error.Set(ERR_NOT_GBN, "unexpected %s (type %d) at byte %" PRId64 " in the channel table", RecordName(type),
                      type, at);
            Fail(error, at, -1, -1);
            return false;
        }
        if (type == GBN_REC_ATTR && m_channels.empty()) {
            error.Set(ERR_ATTRIBUTE_FIRST, "the channel attribute at byte %" PRId64 " comes before any channel definition",
                      at);
            Fail(error, at, -1, -1);
            return false;
        }
        const int64_t body = RecordBytes(type) - 1;
        if (source.ReadAt(at + 1, record + 1, body) != body) {
            error.Set(ERR_NOT_GBN, "the %s at byte %" PRId64 " is cut short by the end of the file", RecordName(type), at);
            Fail(error, at, -1, static_cast<int>(m_channels.size()) - (type == GBN_REC_ATTR ? 1 : 0));
            return false;
        }
        pos += RecordBytes(type);
        if (type == GBN_REC_ATTR) {
            Attribute attr;
            DecodeAttribute(record, GBN_ATTR_BYTES, attr);
            char value[gbnoff::ATTR_VALUE_BYTES];
            const int slot = AttributeSlot(attr, value);
            if (slot >= 0) std::memcpy(m_channels.back().attributes[slot], value, sizeof value);
            continue;
        }
        Channel c;
        DecodeChannelDef(record, static_cast<size_t>(body + 1), c.def);
        const int index = static_cast<int>(m_channels.size());
        if (c.def.gbnType < 0 || c.def.gbnType >= GBN_TYPE_COUNT) {
            error.Set(ERR_NOT_GBN, "channel %d (\"%.31s\", defined at byte %" PRId64 ") has data type code %d, not 0 to 5",
                      index, c.def.name, at, static_cast<int>(c.def.gbnType));
            Fail(error, at, -1, index);
            return false;
        }
        if (c.def.arrayWidth < 1 || c.def.arrayWidth > std::numeric_limits<int16_t>::max()) {
            error.Set(ERR_NOT_GBN, "channel %d (\"%.31s\", defined at byte %" PRId64 ") has array width %d, not 1 to 32767",
                      index, c.def.name, at, static_cast<int>(c.def.arrayWidth));
            Fail(error, at, -1, index);
            return false;
        }
        c.rawName = Cut(c.def.name, sizeof c.def.name);
        c.gbnType = c.def.gbnType;
        c.hostType = GbnHostType(c.gbnType);
        c.valueBytes = GbnTypeBytes(c.gbnType);
        c.arrayWidth = c.def.arrayWidth;
        c.position = at;
        m_channels.push_back(std::move(c));
    }
    m_dataOffset = pos;

    // The host finds a field by its name: a channel whose cleaned name is
    // empty or already taken gets one of its own.
    std::unordered_set<std::string> taken;
    for (size_t i = 0; i < m_channels.size(); ++i) {
        Channel& c = m_channels[i];
        char name[gbnoff::DEF_NAME_BYTES + 1] = {};
        size_t n = 0;
        for (char ch : c.rawName)
            if (ch != ' ' && ch != '\t') name[n++] = ch;
        name[31] = 0;
        if (!MakeNameUnique(name, static_cast<int>(i), taken)) throw std::bad_alloc();
        c.name = name;
    }
    return true;
} catch (const std::bad_alloc&) {
    error.Clear();
    error.code = ERR_NO_MEMORY;
    return false;
}

bool File::ReadRecordFormat(Error& error) try {
    error.Clear();
    if (m_source == nullptr) {
        error.Set(ERR_ARGUMENT, "no file has been read");
        return false;
    }
    ByteSource& source = *m_source;
    for (Channel& c : m_channels) c.hitsPerFid = 0;
    m_fidBytes = 0;
    const int channels = static_cast<int>(m_channels.size());
    unsigned char rec[GBN_BLOCK_HEAD_BYTES];
    int64_t got = source.ReadAt(m_dataOffset, rec, GBN_LINE_BYTES);
    if (got <= 0) {
        error.Set(ERR_NOT_GBN, "cannot read the record at byte %" PRId64, m_dataOffset);
        Fail(error, m_dataOffset, 0, -1);
        return false;
    }
    if (rec[0] != GBN_REC_LINE) {
        error.Set(ERR_NOT_GBN, "the first record after the channel table, at byte %" PRId64 ", is a %s, not a line header",
                  m_dataOffset, RecordName(rec[0]));
        Fail(error, m_dataOffset, 0, -1);
        return false;
    }
    if (got != GBN_LINE_BYTES) {
        error.Set(ERR_NOT_GBN, "the line header at byte %" PRId64 " is cut short by the end of the file", m_dataOffset);
        Fail(error, m_dataOffset, 0, -1);
        return false;
    }
    int64_t walk = m_dataOffset + GBN_LINE_BYTES;
    int64_t lastBlockAt = -1;  // a block whose values are not yet known to be in the file
    for (;;) {
        got = source.ReadAt(walk, rec, GBN_BLOCK_HEAD_BYTES);
        if (got <= 0) {
            unsigned char b;
            if (lastBlockAt >= 0 && source.ReadAt(walk - 1, &b, 1) != 1) {
                error.Set(ERR_DATA_CUT_SHORT, "the values of the data block at byte %" PRId64 " are cut short by the end of the file",
                          lastBlockAt);
                Fail(error, lastBlockAt, 0, -1);
                return false;
            }
            error.Set(ERR_NOT_GBN, "the file ends at byte %" PRId64 " inside its first line", walk);
            Fail(error, walk, 0, -1);
            return false;
        }
        if (rec[0] == GBN_REC_END || rec[0] == GBN_REC_LINE) break;
        if (rec[0] != GBN_REC_BLOCK) {
            error.Set(ERR_NOT_GBN, "unexpected %s (type %d) at byte %" PRId64 " in the first line", RecordName(rec[0]), rec[0],
                      walk);
            Fail(error, walk, 0, -1);
            return false;
        }
        BlockHeader b;
        if (!DecodeBlockHeader(rec, static_cast<size_t>(got), b)) {
            error.Set(ERR_NOT_GBN, "the data block at byte %" PRId64 " is cut short by the end of the file", walk);
            Fail(error, walk, 0, -1);
            return false;
        }
        if (b.channel < 0 || b.channel >= channels) {
            error.Set(ERR_NOT_GBN, "the data block at byte %" PRId64 " is for channel %d; the file has %d channels", walk,
                      static_cast<int>(b.channel), channels);
            Fail(error, walk, 0, -1);
            return false;
        }
        const int hits = HitsFromIncrement(b.increment);
        if (hits == 0) {
            if (b.increment > 0.0)
                error.Set(ERR_NOT_GBN,
                          "the data block at byte %" PRId64 " has fid increment %g, %.0f samples per fid; at most 32767 are kept",
                          walk, b.increment, 1.0 / b.increment);
            else
                error.Set(ERR_NOT_GBN, "the data block at byte %" PRId64 " has fid increment %g, which gives no samples per fid",
                          walk, b.increment);
            Fail(error, walk, 0, b.channel);
            return false;
        }
        if (b.count < 0) {
            error.Set(ERR_NOT_GBN, "the data block at byte %" PRId64 " has a negative count %d", walk,
                      static_cast<int>(b.count));
            Fail(error, walk, 0, b.channel);
            return false;
        }
        Channel& c = m_channels[static_cast<size_t>(b.channel)];
        c.hitsPerFid = hits;
        m_fidBytes += static_cast<int64_t>(c.arrayWidth) * hits * c.valueBytes;
        if (m_fidBytes > std::numeric_limits<int32_t>::max()) {
            error.Set(ERR_NOT_GBN, "one fid of the first line holds more than 2 GB");
            Fail(error, walk, 0, b.channel);
            return false;
        }
        const int64_t dataBytes = static_cast<int64_t>(b.count) * c.valueBytes;
        lastBlockAt = dataBytes > 0 ? walk : -1;
        walk += GBN_BLOCK_HEAD_BYTES + dataBytes;
    }
    m_layout.clear();
    int64_t before = 0;
    for (const Channel& c : m_channels) {
        m_layout.push_back(Layout{c.hostType, c.valueBytes, c.ValuesPerFid(), before});
        before += c.ValuesPerFid() * c.valueBytes;
    }
    return true;
} catch (const std::bad_alloc&) {
    error.Clear();
    error.code = ERR_NO_MEMORY;
    return false;
}

namespace {

// What the walk over a line needs of each channel, together; `counts` and
// the last fid increment below 1 found good (so that a block repeating it
// is not checked again) are the walker's own.
struct WalkPlan {
    const std::vector<Channel>* channels = nullptr;
    std::vector<int64_t> valueBytes;
    std::vector<int64_t> perFid;
    std::vector<double> goodIncrement;
    std::vector<int32_t> counts;

    explicit WalkPlan(const std::vector<Channel>& c) : channels(&c) {
        const size_t n = c.size();
        valueBytes.resize(n);
        perFid.resize(n);
        goodIncrement.assign(n, std::numeric_limits<double>::quiet_NaN());
        counts.resize(n);
        for (size_t m = 0; m < n; ++m) {
            valueBytes[m] = c[m].valueBytes;
            perFid[m] = c[m].ValuesPerFid();
        }
    }
};

enum class Walked { LINE, END, FAILED };

// A line past `limit`, at byte `at`, would have the index `line`.
void TooManyLines(Error& error, int64_t limit, int64_t at, int line) {
    error.Set(ERR_NOT_GBN, "the file holds more than %" PRId64 " lines; the line at byte %" PRId64 " is one too many", limit,
              at);
    Fail(error, at, line, -1);
}

Walked Unreadable(Error& error, int64_t at, int line) {
    error.Set(ERR_NOT_GBN, "cannot read the file at byte %" PRId64, at);
    Fail(error, at, line, -1);
    return Walked::FAILED;
}

// The line whose header is at `lineAt`: all of its entry but what depends on
// the lines before it (first row, flight), its end, and in `last` the type
// of the record after it (-1 for the end of the file). What it finds
// depends on nothing but the bytes from `lineAt` on, so walkers that start
// apart agree on every line they both reach. END: the lines end at `lineAt`.
Walked WalkLine(ReadWindow& window, WalkPlan& plan, int64_t lineAt, int lineIndex, int64_t overLimit, Line& entry, int& last,
                Error& error) {
    uint32_t got = 0;
    const unsigned char* rec = window.Peek(lineAt, GBN_LINE_BYTES, got);
    if (got < GBN_LINE_BYTES && window.failed()) return Unreadable(error, lineAt, lineIndex);
    if (got == 0 || rec[0] == GBN_REC_END) return Walked::END;
    if (overLimit >= 0) {
        TooManyLines(error, overLimit, lineAt, lineIndex);
        return Walked::FAILED;
    }
    if (rec[0] != GBN_REC_LINE) {
        error.Set(ERR_NOT_GBN, "a %s (type %d) stands at byte %" PRId64 " where a line header is due", RecordName(rec[0]),
                  rec[0], lineAt);
        Fail(error, lineAt, lineIndex, -1);
        return Walked::FAILED;
    }
    entry = Line();
    if (!DecodeLineHeader(rec, got, entry.header)) {
        error.Set(ERR_NOT_GBN, "the line header at byte %" PRId64 " is cut short by the end of the file", lineAt);
        Fail(error, lineAt, lineIndex, -1);
        return Walked::FAILED;
    }
    const LineHeader& h = entry.header;
    const int64_t number = h.version != 0 ? static_cast<int64_t>(h.line) * 10 + h.version : h.line;
    const int64_t lineType = h.type != 0 ? static_cast<int64_t>(h.type) + 1 : 0;
    const int64_t date = static_cast<int64_t>(h.year) * 10000 + static_cast<int64_t>(h.month) * 100 + h.day;
    if (!FitsInt32(number) || !FitsInt32(lineType)) {
        error.Set(ERR_NOT_GBN,
                  "the line header at byte %" PRId64 " (line %d, version %d, type %d) gives a line number that does not fit 32 bits",
                  lineAt, static_cast<int>(h.line), static_cast<int>(h.version), static_cast<int>(h.type));
        Fail(error, lineAt, lineIndex, -1);
        return Walked::FAILED;
    }
    if (!FitsInt32(date)) {
        error.Set(ERR_NOT_GBN, "the line header at byte %" PRId64 " has a flight date that does not fit 32 bits", lineAt);
        Fail(error, lineAt, lineIndex, -1);
        return Walked::FAILED;
    }
    entry.number = static_cast<int32_t>(number);
    entry.lineType = static_cast<int32_t>(lineType);
    entry.flight = h.flight == 0 ? 9999 : h.flight;
    entry.date = static_cast<int32_t>(date);
    entry.position = lineAt;
    entry.startFid = entry.endFid = -1;  // what a line without blocks keeps
    const int lineNo = static_cast<int>(h.line);

    const std::vector<Channel>& channelList = *plan.channels;
    const int channels = static_cast<int>(channelList.size());
    int32_t* counts = plan.counts.data();
    double* goodIncrement = plan.goodIncrement.data();
    const int64_t* perFid = plan.perFid.data();
    const int64_t* valueBytes = plan.valueBytes.data();
    int64_t walk = lineAt + GBN_LINE_BYTES;
    int blocks = 0;
    int64_t lastBlockAt = -1;  // a block whose values are not yet known to be in the file
    for (;;) {
        const int64_t at = walk;
        rec = window.Peek(at, GBN_BLOCK_HEAD_BYTES, got);
        // The common block: whole, the channel due, an increment known
        // good, and once the line's fids are known, the count they need.
        // It needs none of the checks below, and where the next block
        // starts follows from the fids, not from the bytes just read, so
        // the walk need not wait for them.
        if (entry.startFid >= 0 && blocks < channels) {
            const size_t m = static_cast<size_t>(blocks);
            const int64_t need = (static_cast<int64_t>(entry.endFid) - entry.startFid + 1) * perFid[m];
            if (got == GBN_BLOCK_HEAD_BYTES && rec[0] == GBN_REC_BLOCK && le::i32(rec + 1 + gbnoff::BLOCK_CHANNEL) == blocks &&
                le::i32(rec + 1 + gbnoff::BLOCK_COUNT) == need) {
                const double increment = le::f64(rec + 1 + gbnoff::BLOCK_INCREMENT);
                if (increment >= 1.0 || increment == goodIncrement[m]) {
                    counts[m] = static_cast<int32_t>(need);
                    const int64_t dataBytes = need * valueBytes[m];
                    walk = at + GBN_BLOCK_HEAD_BYTES + dataBytes;
                    lastBlockAt = dataBytes > 0 ? at : -1;
                    ++blocks;
                    continue;
                }
            }
        }
        if (got < GBN_BLOCK_HEAD_BYTES && window.failed()) return Unreadable(error, at, lineIndex);
        last = got == 0 ? -1 : rec[0];
        // the values must be in the file before anyone makes room for them
        unsigned char lastByte;
        if (got == 0 && lastBlockAt >= 0 && window.Read(at - 1, &lastByte, 1) != 1) {
            if (window.failed()) return Unreadable(error, at - 1, lineIndex);
            error.Set(ERR_DATA_CUT_SHORT,
                      "the values of the data block at byte %" PRId64 " of line %d are cut short by the end of the file",
                      lastBlockAt, lineNo);
            Fail(error, lastBlockAt, lineIndex, blocks - 1);
            return Walked::FAILED;
        }
        if (got == 0 || rec[0] == GBN_REC_END || rec[0] == GBN_REC_LINE) break;
        if (rec[0] != GBN_REC_BLOCK) {
            error.Set(ERR_NOT_GBN, "unexpected %s (type %d) at byte %" PRId64 " inside line %d", RecordName(rec[0]), rec[0],
                      at, lineNo);
            Fail(error, at, lineIndex, -1);
            return Walked::FAILED;
        }
        BlockHeader b;
        if (!DecodeBlockHeader(rec, got, b)) {
            error.Set(ERR_NOT_GBN, "the data block at byte %" PRId64 " is cut short by the end of the file", at);
            Fail(error, at, lineIndex, -1);
            return Walked::FAILED;
        }
        if (b.channel < 0 || b.channel >= channels) {
            error.Set(ERR_NOT_GBN, "the data block at byte %" PRId64 " of line %d is for channel %d; the file has %d channels", at,
                      lineNo, static_cast<int>(b.channel), channels);
            Fail(error, at, lineIndex, -1);
            return Walked::FAILED;
        }
        if (b.channel != blocks) {
            error.Set(ERR_NOT_GBN, "the data block at byte %" PRId64 " of line %d is for channel %d where channel %d is due", at,
                      lineNo, static_cast<int>(b.channel), blocks);
            Fail(error, at, lineIndex, blocks);
            return Walked::FAILED;
        }
        // an increment of 1 or more gives one sample per fid, and needs no division
        if (b.count < 0 || (!(b.increment >= 1.0) && HitsFromIncrement(b.increment) == 0)) {
            error.Set(ERR_NOT_GBN, "the data block at byte %" PRId64 " of line %d has count %d and fid increment %g", at, lineNo,
                      static_cast<int>(b.count), b.increment);
            Fail(error, at, lineIndex, blocks);
            return Walked::FAILED;
        }
        if (!(b.increment >= 1.0)) goodIncrement[blocks] = b.increment;
        const Channel& c = channelList[static_cast<size_t>(b.channel)];
        counts[blocks] = b.count;
        ++blocks;
        const int64_t dataBytes = static_cast<int64_t>(b.count) * c.valueBytes;
        walk = at + GBN_BLOCK_HEAD_BYTES + dataBytes;
        lastBlockAt = dataBytes > 0 ? at : -1;
        if (entry.startFid < 0) {
            // the line's fids are those of its first block whose start is not below 0
            if (!(b.startFid > -2147483648.0 && b.startFid < 2147483648.0)) {
                error.Set(ERR_NOT_GBN, "the data block at byte %" PRId64 " of line %d starts at fid %g", at, lineNo, b.startFid);
                Fail(error, at, lineIndex, b.channel);
                return Walked::FAILED;
            }
            const int64_t start = static_cast<int64_t>(b.startFid);
            const int64_t endFid = start + SpanOf(b.increment, b.count / c.arrayWidth) - 1;
            if (!FitsInt32(endFid)) {
                error.Set(ERR_NOT_GBN, "the fids of line %d run past 2147483647", lineNo);
                Fail(error, at, lineIndex, b.channel);
                return Walked::FAILED;
            }
            entry.startFid = static_cast<int32_t>(start);
            entry.endFid = static_cast<int32_t>(endFid);
        }
    }
    if (blocks != channels) {
        error.Set(ERR_NOT_GBN, "line %d (at byte %" PRId64 ") holds %d data blocks for %d channels", lineNo, lineAt, blocks,
                  channels);
        Fail(error, lineAt, lineIndex, -1);
        return Walked::FAILED;
    }
    const int64_t fids = static_cast<int64_t>(entry.endFid) - entry.startFid + 1;
    for (int m = 0; m < channels; ++m) {
        const int64_t need = fids * perFid[m];
        if (counts[m] != need) {
            error.Set(ERR_NOT_GBN, "the block of channel %d in line %d holds %d values; its %" PRId64 " fids need %" PRId64, m,
                      lineNo, static_cast<int>(counts[m]), fids, need);
            Fail(error, lineAt, lineIndex, m);
            return Walked::FAILED;
        }
    }
    entry.rows = fids;
    entry.end = walk;
    return Walked::LINE;
}

// Where a source ends, to within `grain` bytes, from reads of one byte; -1
// when a read fails. Used only to split the walk, so a coarse answer will do.
int64_t FindEnd(ByteSource& source, int64_t from, int64_t atLeast, int64_t grain) {
    unsigned char byte;
    auto present = [&](int64_t at) { return source.ReadAt(at, &byte, 1); };
    int64_t step = atLeast;
    int64_t got = present(from + step - 1);
    if (got <= 0) return got < 0 ? -1 : from;  // too small to split
    while (step < (int64_t(1) << 52)) {
        got = present(from + 2 * step - 1);
        if (got < 0) return -1;
        if (got == 0) break;
        step *= 2;
    }
    int64_t lo = from + step, hi = from + 2 * step;  // a byte at lo - 1, none at hi - 1
    while (hi - lo > grain) {
        const int64_t mid = lo + (hi - lo) / 2;
        got = present(mid - 1);
        if (got < 0) return -1;
        (got > 0 ? lo : hi) = mid;
    }
    return lo;
}

}  // namespace

// Walks the lines of one region of the file on a thread of its own, from
// the first line it can find at or after `from` up to the first line that
// starts at or after `until`. Whether they are lines of the file is for
// the walk from the start to tell: they are when it arrives at one of them.
class RegionWalker {
public:
    // bytes searched for a first line: a region of long lines is walked
    // quickly from the start, and is not worth reading twice
    enum : int64_t { SCAN = 64 * 1024 };

    RegionWalker(const std::vector<Channel>& channels, ByteSource& source, int64_t from, int64_t until, int64_t end,
                 std::atomic<int>* found)
        : m_plan(channels), m_window(source), m_from(from), m_until(until), m_endGuess(end), m_found(found) {}
    ~RegionWalker() {
        m_stop.store(true, std::memory_order_relaxed);
        Join();
    }
    RegionWalker(const RegionWalker&) = delete;
    RegionWalker& operator=(const RegionWalker&) = delete;

    bool Start() {
        try {
            m_thread = std::thread([this] { Run(); });
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }
    void Join() {
        if (m_thread.joinable()) m_thread.join();
    }

    // After Join: the lines found, in order; where the walk stopped (the
    // first line at or after `until`, or the line it could not walk); and
    // whether the lines ended there.
    std::vector<Line>& lines() { return m_lines; }
    int64_t end() const { return m_end; }
    bool ended() const { return m_ended; }

private:
    void Run() {
        try {
            const int64_t start = FirstLine();
            if (start < 0) return;
            Error error;
            Line entry;
            int64_t pos = start;
            while (pos < m_until && !m_stop.load(std::memory_order_relaxed)) {
                int last = 0;
                const Walked w = WalkLine(m_window, m_plan, pos, -1, -1, entry, last, error);
                if (w == Walked::END) {
                    m_ended = true;
                    break;
                }
                if (w == Walked::FAILED) break;  // the walk from the start finds why
                m_lines.push_back(entry);
                // told in batches: one count shared by every walker is dear to raise
                if (m_found != nullptr && m_lines.size() % 64 == 0) m_found->fetch_add(64, std::memory_order_relaxed);
                pos = entry.end;
                // room for as many more as the lines so far say the region holds
                if (m_lines.size() == 64 && pos > start) {
                    const int64_t guess = (std::min(m_until, m_endGuess) - start) / ((pos - start) / 64) + 64;
                    if (guess > 64 && guess < (int64_t(1) << 26)) m_lines.reserve(static_cast<size_t>(guess + guess / 8));
                }
                if (last == GBN_REC_END || last == -1) {
                    m_ended = true;
                    break;
                }
            }
            m_end = pos;
        } catch (const std::bad_alloc&) {
            m_lines.clear();  // the walk from the start does this region too
        }
    }

    // The first byte from `from` on that starts a line that can be walked,
    // or -1. A line's header, its first block's, and channel 0 there make
    // few candidates in a region of values.
    int64_t FirstLine() {
        const int64_t limit = std::min(m_from + SCAN, m_until);
        Error error;
        Line entry;
        for (int64_t at = m_from; at < limit && !m_stop.load(std::memory_order_relaxed);) {
            // a candidate's bytes up to its first block's channel
            const uint32_t need = GBN_LINE_BYTES + 1 + gbnoff::BLOCK_CHANNEL + 4;
            uint32_t got = 0;
            const unsigned char* p = m_window.Peek(at, 4096, got);
            if (got < need) return -1;
            const uint32_t usable = got - need + 1;
            for (uint32_t i = 0; i < usable; ++i) {
                const unsigned char* c = p + i;
                if (c[0] != GBN_REC_LINE || c[GBN_LINE_BYTES] != GBN_REC_BLOCK ||
                    le::i32(c + GBN_LINE_BYTES + 1 + gbnoff::BLOCK_CHANNEL) != 0)
                    continue;
                const int64_t candidate = at + i;
                int last = 0;
                if (WalkLine(m_window, m_plan, candidate, -1, -1, entry, last, error) == Walked::LINE) return candidate;
                uint32_t again = 0;
                p = m_window.Peek(at, 4096, again);  // the trial moved the window
                if (again != got) return -1;
            }
            at += usable;
        }
        return -1;
    }

    WalkPlan m_plan;
    ReadWindow m_window;
    int64_t m_from, m_until;
    int64_t m_endGuess;         // of the file, near enough
    std::atomic<int>* m_found;  // lines found by every walker, or null
    std::vector<Line> m_lines;
    int64_t m_end = -1;
    bool m_ended = false;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

bool File::IndexLines(Error& error, const OpenOptions& options) try {
    error.Clear();
    if (m_source == nullptr || m_layout.size() != m_channels.size()) {
        error.Set(ERR_ARGUMENT, "the record formats have not been read");
        return false;
    }
    m_lines.clear();
    m_flights.clear();
    m_rows = 0;
    m_loader.reset();  // what its window holds may be old
    if (!m_window) m_window.reset(new ReadWindow(*m_source));
    ReadWindow& window = *m_window;
    window.Forget();
    WalkPlan plan(m_channels);
    std::unordered_map<int32_t, int> flightAt;  // flight number to its index
    PieceMaker pieces;
    int currentFlight = -1;
    const int64_t lineLimit = options.maxLines < INT32_MAX ? options.maxLines : INT32_MAX;

    // A line found, by this walk or a region's, takes its place after the
    // lines before it: `lineIndex` is the index it will have.
    auto place = [&](Line& entry, int lineIndex) {
        entry.firstRow = m_rows;
        m_rows += entry.rows;
        if (m_rows > options.maxRows) {
            error.Set(ERR_NOT_GBN, "the lines hold more than %" PRId64 " fids", options.maxRows);
            Fail(error, entry.position, lineIndex, -1);
            return false;
        }
        if (currentFlight < 0 || m_flights[static_cast<size_t>(currentFlight)].flight != entry.flight) {
            const auto found = flightAt.find(entry.flight);
            if (found != flightAt.end()) {
                currentFlight = found->second;
            } else {
                Flight f;
                f.flight = entry.flight;
                f.date = entry.date;
                f.startFid = entry.startFid;
                f.endFid = entry.endFid;
                f.firstLine = lineIndex;
                currentFlight = static_cast<int>(m_flights.size());
                m_flights.push_back(f);
                flightAt.emplace(entry.flight, currentFlight);
            }
        }
        Flight& f = m_flights[static_cast<size_t>(currentFlight)];
        if (f.startFid > entry.startFid) f.startFid = entry.startFid;
        if (f.endFid < entry.endFid) f.endFid = entry.endFid;
        ++f.lineCount;
        entry.flightIndex = currentFlight;
        return true;
    };
    auto take = [&](Line& entry) {
        if (!place(entry, static_cast<int>(m_lines.size()))) return false;
        if (m_lines.NeedsPiece()) {
            if (m_lines.size() > 0) pieces.Start();
            if (std::unique_ptr<Line[]> piece = pieces.Take()) m_lines.AddPiece(std::move(piece));
        }
        m_lines.push_back(entry);
        return true;
    };
    // A large file is cut into regions, each but the first walked ahead by
    // a thread of its own, and this walk takes a region's lines as soon as
    // it arrives at one of them, so that what is found, and every fault,
    // is what one walk from the start finds. Only once this walk has gone
    // some way: a small file costs nothing more.
    std::vector<int64_t> bounds{m_dataOffset, INT64_MAX};
    std::vector<std::unique_ptr<RegionWalker>> regions(1);
    const int64_t splitAt = m_dataOffset + std::min<int64_t>(options.regionBytes, int64_t(1) << 20);
    auto splitInto = [&](int64_t from) {
        ByteSource* first = options.moreSources();
        if (first == nullptr) return;
        const int64_t end = FindEnd(*first, from, 2 * options.regionBytes, std::min<int64_t>(options.regionBytes, 64 * 1024));
        if (end < 0) return;
        const int64_t span = end - from;
        const int64_t n = std::min<int64_t>(options.maxWalkers, span / options.regionBytes);
        std::vector<ByteSource*> sources;
        for (int64_t k = 1; k < n; ++k) {
            ByteSource* s = k == 1 ? first : options.moreSources();
            if (s == nullptr) break;
            sources.push_back(s);
        }
        const int64_t count = static_cast<int64_t>(sources.size()) + 1;
        if (count < 2) return;
        bounds.assign(1, from);
        for (int64_t k = 1; k < count; ++k) bounds.push_back(from + span / count * k);
        bounds.push_back(INT64_MAX);
        for (size_t k = 1; k < static_cast<size_t>(count); ++k) {
            // held before the list grows, so that a list that cannot grow frees it
            std::unique_ptr<RegionWalker> walker(
                new RegionWalker(m_channels, *sources[k - 1], bounds[k], bounds[k + 1], end, options.linesIndexed));
            if (!walker->Start()) walker.reset();
            regions.push_back(std::move(walker));
        }
    };

    int64_t pos = m_dataOffset;
    size_t region = 0;
    Line entry;
    bool mayStillSplit = options.moreSources && options.maxWalkers > 1 && options.regionBytes > 0;
    for (;;) {
        if (mayStillSplit && pos >= splitAt) {
            mayStillSplit = false;
            splitInto(pos);
        }
        // into the next region: its walker's lines, from the one this walk
        // has arrived at, if it found that one
        while (pos >= bounds[region + 1]) {
            ++region;
            RegionWalker* r = regions[region].get();
            if (r == nullptr) continue;
            r->Join();
            std::vector<Line>& found = r->lines();
            const auto at = std::lower_bound(found.begin(), found.end(), pos,
                                             [](const Line& l, int64_t p) { return l.position < p; });
            if (at == found.end() || at->position != pos) continue;
            // its lines placed where they are, and taken whole
            const size_t from = static_cast<size_t>(at - found.begin());
            bool placed = true;
            for (size_t j = from; j < found.size() && placed; ++j) {
                const int lineIndex = static_cast<int>(m_lines.size() + (j - from));
                if (lineIndex >= lineLimit) {
                    TooManyLines(error, lineLimit, found[j].position, lineIndex);
                    placed = false;
                } else {
                    placed = place(found[j], lineIndex);
                }
                if (!placed) found.resize(j);
            }
            m_lines.Adopt(std::move(found), from);
            if (!placed) return false;
            pos = r->end();
            if (r->ended()) return true;
        }
        int last = 0;
        const int64_t over = static_cast<int64_t>(m_lines.size()) >= lineLimit ? lineLimit : -1;
        const Walked w = WalkLine(window, plan, pos, static_cast<int>(m_lines.size()), over, entry, last, error);
        if (w == Walked::END) break;
        if (w == Walked::FAILED) return false;
        if (!take(entry)) return false;
        if (options.linesIndexed != nullptr && m_lines.size() % 16 == 0)
            options.linesIndexed->fetch_add(16, std::memory_order_relaxed);
        pos = entry.end;
        if (last == GBN_REC_END || last == -1) break;
    }
    return true;
} catch (const std::bad_alloc&) {
    error.Clear();
    error.code = ERR_NO_MEMORY;
    return false;
}

int64_t File::BlockPosition(int line, int channel) const {
    // every block of an indexed line holds exactly its fids' values, so
    // where each begins follows from the line's rows
    if (channel < 0 || static_cast<size_t>(channel) >= m_layout.size()) return -1;
    if (line < 0 || static_cast<size_t>(line) >= m_lines.size()) return -1;
    const Line& l = m_lines[static_cast<size_t>(line)];
    return l.position + GBN_LINE_BYTES + static_cast<int64_t>(channel) * GBN_BLOCK_HEAD_BYTES +
           l.rows * m_layout[static_cast<size_t>(channel)].bytesBefore;
}

int64_t File::ValueCount(int line, int channel, FidRange range) const {
    if (line < 0 || static_cast<size_t>(line) >= m_lines.size() || channel < 0 ||
        static_cast<size_t>(channel) >= m_channels.size())
        return 0;
    const Line& l = m_lines[static_cast<size_t>(line)];
    const int64_t first = range.first > l.startFid ? range.first : l.startFid;
    const int64_t last = range.last < l.endFid ? range.last : l.endFid;
    return last < first ? 0 : (last - first + 1) * m_channels[static_cast<size_t>(channel)].ValuesPerFid();
}

bool File::Load(int line, const Destination* destinations, int count, FidRange range, Error& error,
                const LoadOptions& options) try {
    if (m_source == nullptr) {
        error.Clear();
        error.Set(ERR_ARGUMENT, "there is no line %d; the file has %d", line, static_cast<int>(m_lines.size()));
        error.line = line;
        return false;
    }
    if (!m_loader) m_loader.reset(new Loader(*this, *m_source));
    return m_loader->Load(line, destinations, count, range, error, options);
} catch (const std::bad_alloc&) {
    error.Clear();
    error.code = ERR_NO_MEMORY;
    return false;
}

bool Loader::Load(int line, const Destination* destinations, int count, FidRange range, Error& error,
                  const LoadOptions& options) try {
    error.Clear();
    const LineList& lines = m_file.m_lines;
    if (line < 0 || static_cast<size_t>(line) >= lines.size()) {
        error.Set(ERR_ARGUMENT, "there is no line %d; the file has %d", line, static_cast<int>(lines.size()));
        error.line = line;
        return false;
    }
    const Line& l = lines[static_cast<size_t>(line)];
    Span span;
    span.first = range.first > l.startFid ? range.first : l.startFid;
    span.last = range.last < l.endFid ? range.last : l.endFid;
    if (span.last < span.first && l.rows > 0) {
        error.Set(ERR_ARGUMENT, "fids %" PRId64 " to %" PRId64 " are not in line %d (fids %d to %d)", range.first, range.last,
                  static_cast<int>(l.header.line), static_cast<int>(l.startFid), static_cast<int>(l.endFid));
        error.line = line;
        return false;
    }
    span.fids = span.last - span.first + 1;
    span.whole = span.first == l.startFid && span.last == l.endFid;
    if (options.readAhead && !m_window) m_window.reset(new ReadWindow(m_source));
    ReadWindow* const window = options.readAhead ? m_window.get() : nullptr;
    const File::Layout* const layout = m_file.m_layout.data();
    const unsigned channels = static_cast<unsigned>(m_file.m_layout.size());
    const int64_t head = GBN_BLOCK_HEAD_BYTES;
    const int64_t blocksAt = l.position + GBN_LINE_BYTES;

    int k = 0;
    // The common case, a small line read whole, each channel as stored: all
    // its blocks come from one look at the window. Whatever this does not
    // take is left to the loop after it, which says what is wrong.
    const int64_t lineBytes = l.end - blocksAt;
    if (window != nullptr && span.whole && lineBytes <= ReadWindow::CAPACITY) {
        uint32_t got = 0;
        const unsigned char* blocks = window->Peek(blocksAt, static_cast<uint32_t>(lineBytes), got);
        for (; got == lineBytes && k < count; ++k) {
            const Destination& d = destinations[k];
            const unsigned ch = static_cast<unsigned>(d.channel);
            if (ch >= channels) break;
            const File::Layout& c = layout[ch];
            const int64_t values = l.rows * c.perFid;
            const int64_t fileBytes = values * c.valueBytes;
            const int64_t offset = static_cast<int64_t>(ch) * head + l.rows * c.bytesBefore;
            if ((d.hostType != 0 && d.hostType != c.hostType) || offset + head + fileBytes > lineBytes ||
                (fileBytes > 0 && (d.data == nullptr || d.bytes < fileBytes)) || !BlockMatches(blocks + offset, d.channel, values))
                break;
            CopyBytes(static_cast<unsigned char*>(d.data), blocks + offset + head, fileBytes);
        }
    }
    for (; k < count; ++k) {
        const Destination& d = destinations[k];
        const unsigned ch = static_cast<unsigned>(d.channel);
        if (ch >= channels) {
            error.Set(ERR_ARGUMENT, "there is no channel %d; the file has %u", d.channel, channels);
            Fail(error, -1, line, d.channel);
            return false;
        }
        const File::Layout& c = layout[ch];
        const int64_t blockAt = blocksAt + static_cast<int64_t>(ch) * head + l.rows * c.bytesBefore;
        const int64_t fileBytes = l.rows * c.perFid * c.valueBytes;
        // The common case, a small block read whole as stored: its header
        // and values come from the window at once.
        if (window != nullptr && span.whole && (d.hostType == 0 || d.hostType == c.hostType) &&
            fileBytes <= ReadWindow::CAPACITY - head) {
            if (fileBytes > 0 && (d.data == nullptr || d.bytes < fileBytes)) return NoRoom(error, l, line, d, fileBytes);
            uint32_t got = 0;
            const uint32_t want = static_cast<uint32_t>(head + fileBytes);
            const unsigned char* rec = window->Peek(blockAt, want, got);
            if (got != want || !BlockMatches(rec, d.channel, l.rows * c.perFid)) {
                if (!CheckBlock(rec, got, blockAt, line, d.channel, l.rows * c.perFid, error)) return false;
                return CutShort(error, blockAt, line, d.channel);
            }
            CopyBytes(static_cast<unsigned char*>(d.data), rec + head, fileBytes);
            continue;
        }
        if (!LoadBlock(l, line, span, d, blockAt, options, error)) return false;
    }
    return true;
} catch (const std::bad_alloc&) {
    error.Clear();
    error.code = ERR_NO_MEMORY;
    return false;
}

bool Loader::LoadBlock(const Line& l, int line, const Span& span, const Destination& d, int64_t blockAt,
                     const LoadOptions& options, Error& error) {
    const File::Layout& c = m_file.m_layout[static_cast<size_t>(d.channel)];
    const int type = d.hostType != 0 ? d.hostType : c.hostType;
    const bool same = type == c.hostType;
    const int typeBytes = same ? c.valueBytes : HostTypeBytes(type);
    const int64_t n = span.fids * c.perFid;
    const int64_t need = n * typeBytes;
    if (typeBytes == 0 || (need > 0 && (d.data == nullptr || d.bytes < need))) return NoRoom(error, l, line, d, need);
    const int64_t head = GBN_BLOCK_HEAD_BYTES;
    unsigned char headBytes[GBN_BLOCK_HEAD_BYTES];
    const unsigned char* rec = headBytes;
    uint32_t got = 0;
    if (options.readAhead)
        rec = m_window->Peek(blockAt, static_cast<uint32_t>(head), got);
    else
        got = ReadExactly(m_source, blockAt, headBytes, head) ? static_cast<uint32_t>(head) : 0;
    if (!CheckBlock(rec, got, blockAt, line, d.channel, l.rows * c.perFid, error)) return false;
    if (n <= 0) return true;
    unsigned char* dst = static_cast<unsigned char*>(d.data);
    const int64_t from = blockAt + head + (span.first - l.startFid) * c.perFid * c.valueBytes;
    if (same) return ReadValues(from, dst, n * c.valueBytes, options.readAhead) || CutShort(error, blockAt, line, d.channel);
    if (!Convert(blockAt, from, d.channel, dst, type, n, options, error)) {
        Fail(error, blockAt, line, d.channel);
        return false;
    }
    return true;
}

bool Loader::CheckBlock(const unsigned char* rec, uint32_t got, int64_t blockAt, int line, int channel, int64_t values,
                      Error& error) {
    if (got < static_cast<uint32_t>(GBN_BLOCK_HEAD_BYTES) || rec[0] != GBN_REC_BLOCK) {
        error.Set(ERR_DATA_CUT_SHORT, "cannot read the data block header at byte %" PRId64, blockAt);
        Fail(error, blockAt, line, channel);
        return false;
    }
    if (le::i32(rec + 1 + gbnoff::BLOCK_CHANNEL) != channel || le::i32(rec + 1 + gbnoff::BLOCK_COUNT) != values) {
        error.Set(ERR_NOT_GBN, "the data block at byte %" PRId64 " changed while the file was read", blockAt);
        Fail(error, blockAt, line, channel);
        return false;
    }
    return true;
}

bool Loader::NoRoom(Error& error, const Line& l, int line, const Destination& d, int64_t need) {
    const int type = d.hostType != 0 ? d.hostType : m_file.m_layout[static_cast<size_t>(d.channel)].hostType;
    error.Set(ERR_ARGUMENT, "channel %d of line %d needs %" PRId64 " bytes of type %d; the destination has %" PRId64,
              d.channel, static_cast<int>(l.header.line), need, type, d.bytes);
    Fail(error, -1, line, d.channel);
    return false;
}

bool Loader::CutShort(Error& error, int64_t blockAt, int line, int channel) {
    error.Set(ERR_DATA_CUT_SHORT, "the values of the data block at byte %" PRId64 " cannot be read in full", blockAt);
    Fail(error, blockAt, line, channel);
    return false;
}

bool Loader::ReadValues(int64_t at, unsigned char* out, int64_t size, bool readAhead) {
    // small runs through the window, large ones straight into their place
    if (readAhead && size <= ReadWindow::CAPACITY) return m_window->Read(at, out, static_cast<uint32_t>(size)) == size;
    return ReadExactly(m_source, at, out, size);
}

bool Loader::Convert(int64_t blockAt, int64_t from, int channel, unsigned char* dst, int type, int64_t n, const LoadOptions& options,
                   Error& error) {
    const File::Layout& c = m_file.m_layout[static_cast<size_t>(channel)];
    const Converter convert = options.convert != nullptr ? options.convert : &ConvertValues;
    // through one bounded buffer, a piece of a block at a time
    const int64_t convertPiece = int64_t(1) << 20;
    if (!m_convert) m_convert.reset(new unsigned char[static_cast<size_t>(convertPiece)]);
    const int64_t perPiece = convertPiece / c.valueBytes;
    const int typeBytes = HostTypeBytes(type);
    for (int64_t done = 0; done < n;) {
        const int64_t piece = n - done < perPiece ? n - done : perPiece;
        if (!ReadValues(from + done * c.valueBytes, m_convert.get(), piece * c.valueBytes, options.readAhead)) {
            return CutShort(error, blockAt, -1, channel);
        }
        if (!convert(dst + done * typeBytes, type, static_cast<int>(piece), m_convert.get(), c.hostType)) {
            error.Set(ERR_ARGUMENT, "values of type %d cannot be converted to type %d", c.hostType, type);
            return false;
        }
        done += piece;
    }
    return true;
}

}  // namespace core
}  // namespace gbn
