#include "gbn/core/writer.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "gbn/core/class_table.h"
#include "gbn/core/format.h"
#include "gbn/core/host_codes.h"
#include "gbn/core/le.h"

namespace gbn {
namespace core {

namespace {

// Converted values go into the buffer a piece at a time, so a block of any
// size needs no second array of its own.
const size_t CONVERT_CHUNK_BYTES = 64 * 1024;

const char* const WRITE_FAILED = "the file cannot be written";

WriteError Error(WriteStatus status, std::string text) {
    WriteError e;
    e.status = status;
    e.text = std::move(text);
    if (status == WriteStatus::NoMemory) e.code = ERR_NO_MEMORY;
    return e;
}

// Copies at most `size` - 1 bytes, so the field keeps a terminator.
void CopyText(char* out, size_t size, const std::string& text) {
    const size_t n = text.size() < size ? text.size() : size - 1;
    std::memcpy(out, text.data(), n);
}

bool WriteAttribute(ByteSink& sink, const char* keyword, const std::string& value) {
    Attribute attr;
    std::memset(&attr, 0, sizeof attr);
    CopyText(attr.keyword, sizeof attr.keyword, keyword);
    CopyText(attr.value, sizeof attr.value, value);
    unsigned char record[GBN_ATTR_BYTES];
    return sink.Write(record, EncodeAttribute(attr, record));
}

// The header text, a piece per write: each line's text, then its line ends.
bool WriteHeaderText(ByteSink& sink, const std::string& text) {
    size_t at = 0;
    while (at < text.size()) {
        const bool breaks = text[at] == '\r' || text[at] == '\n';
        size_t end = at;
        while (end < text.size() && (text[end] == '\r' || text[end] == '\n') == breaks) ++end;
        if (!sink.Write(text.data() + at, end - at)) return false;
        at = end;
    }
    return true;
}

// The line records go out through one buffer; a block's values are put
// straight behind its header when they fit.
class Output {
public:
    explicit Output(ByteSink& sink)
        : m_sink(sink), m_buffer(static_cast<unsigned char*>(std::malloc(GBN_WRITER_BUFFER))) {}
    ~Output() { std::free(m_buffer); }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    bool ok() const { return m_buffer != nullptr; }

    // Room for `n` (at most the buffer's size) bytes behind what is
    // buffered, made by writing the buffer out; null when that fails.
    unsigned char* Room(size_t n) {
        if (m_fill + n > GBN_WRITER_BUFFER && !Flush()) return nullptr;
        return m_buffer + m_fill;
    }
    void Commit(size_t n) { m_fill += n; }

    bool Put(const unsigned char* bytes, size_t n) {
        if (n > GBN_WRITER_BUFFER) return Flush() && m_sink.Write(bytes, n);
        unsigned char* at = Room(n);
        if (at == nullptr) return false;
        std::memcpy(at, bytes, n);
        m_fill += n;
        return true;
    }
    bool Flush() {
        const size_t n = m_fill;
        m_fill = 0;
        return n == 0 || m_sink.Write(m_buffer, n);
    }

private:
    ByteSink& m_sink;
    unsigned char* m_buffer;
    size_t m_fill = 0;
};

// What every block of one channel shares.
struct BlockPlan {
    int32_t gbnType = 0;
    double increment = 0;
    int64_t perFid = 0;       // values per fid
    int64_t bytesPerFid = 0;  // bytes of them the source gives
    ValueConversion convert = ValueConversion::AsStored;
};

// Values fetched here first when a block is too large for the output
// buffer or must be converted; grown as blocks need, kept for later ones.
class ValueBuffer {
public:
    ValueBuffer() = default;
    ~ValueBuffer() { std::free(m_values); }
    ValueBuffer(const ValueBuffer&) = delete;
    ValueBuffer& operator=(const ValueBuffer&) = delete;
    unsigned char* Reserve(size_t bytes) {
        if (bytes <= m_room && m_values != nullptr) return m_values;
        std::free(m_values);
        m_room = 0;
        m_values = static_cast<unsigned char*>(std::malloc(bytes > 0 ? bytes : 1));
        if (m_values != nullptr) m_room = bytes;
        return m_values;
    }

private:
    unsigned char* m_values = nullptr;
    size_t m_room = 0;
};

bool PutConverted(Output& out, ValueConversion convert, const unsigned char* in, int64_t count) {
    const size_t width = convert == ValueConversion::U8ToU16 ? 2 : 8;
    const int64_t perChunk = static_cast<int64_t>(CONVERT_CHUNK_BYTES / width);
    while (count > 0) {
        const int64_t n = count < perChunk ? count : perChunk;
        unsigned char* at = out.Room(static_cast<size_t>(n) * width);
        if (at == nullptr) return false;
        if (convert == ValueConversion::U8ToU16) {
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

// The lines' walk. The steps answer true or false, so that the path of
// every block builds no error; the error of a false is kept in m_error.
class LineWriter {
public:
    LineWriter(ByteSink& sink, const std::vector<WriterChannel>& channels, LineSource& source)
        : m_out(sink), m_channels(channels), m_source(source) {}

    WriteError Run() {
        if (!m_out.ok()) return Error(WriteStatus::NoMemory, "no memory for the output buffer");
        if (!Plan()) return m_error;
        WriterLine line;
        for (int64_t done = 0;; ++done) {
            const LineSource::Next next = m_source.NextLine(line);
            if (next == LineSource::Next::End) break;
            if (next == LineSource::Next::Failed) {
                WriteError e = Error(WriteStatus::LineFailed, "the source cannot give line " + std::to_string(done + 1));
                e.line = done;
                Stopped(e);
                return m_error;
            }
            if (!PutLine(line, done)) return m_error;
            m_source.LineWritten(done + 1);
        }
        unsigned char end[GBN_END_BYTES];
        if (!m_out.Put(end, EncodeEnd(end)) || !m_out.Flush()) return Error(WriteStatus::WriteFailed, WRITE_FAILED);
        return WriteError();
    }

private:
    bool Plan() {
        try {
            m_plans.resize(m_channels.size());
        } catch (const std::bad_alloc&) {
            m_error = Error(WriteStatus::NoMemory, "no memory for the channel plans");
            return false;
        }
        for (size_t c = 0; c < m_channels.size(); ++c) {
            const WriterChannel& ch = m_channels[c];
            BlockPlan& plan = m_plans[c];
            plan.gbnType = GbnTypeForHostType(ch.hostType);
            plan.increment = 1.0 / ch.hitsPerFid;
            plan.perFid = static_cast<int64_t>(ch.arrayWidth) * ch.hitsPerFid;
            plan.bytesPerFid = plan.perFid * ch.valueBytes;
            plan.convert = ConversionForHostType(ch.hostType);
            // the conversions read values at their own width
            const int natural = plan.convert == ValueConversion::U8ToU16 ? 1 : 4;
            if (plan.convert != ValueConversion::AsStored && ch.valueBytes != natural) {
                m_error = Error(WriteStatus::BadChannel, "channel " + ch.name + ": values of " +
                                                             std::to_string(ch.valueBytes) + " bytes cannot be converted");
                m_error.channel = static_cast<int>(c);
                return false;
            }
            if (plan.perFid > m_widestPerFid) m_widestPerFid = plan.perFid;
            if (plan.bytesPerFid > m_widestBytesPerFid) m_widestBytesPerFid = plan.bytesPerFid;
            // a negative size (a host's odd record) sends every line through the checks
            if (plan.perFid < 0 || plan.bytesPerFid < 0) m_anyNegative = true;
        }
        return true;
    }

    bool PutLine(const WriterLine& line, int64_t index) {
        unsigned char* at = m_out.Room(GBN_LINE_BYTES);
        if (at == nullptr) return WriteFailed(index, line);
        m_out.Commit(EncodeLineHeader(line.head, at));

        const int64_t fids = static_cast<int64_t>(line.endFid) - line.startFid + 1;
        // the widest channel tells whether any block of the line is too large
        const bool oversized = m_anyNegative || fids < 0 ||
                               (fids > 0 && (m_widestPerFid > INT32_MAX / fids || m_widestBytesPerFid > INT_MAX / fids));
        // held here: the source's calls could change them for all the compiler knows
        const BlockPlan* plans = m_plans.data();
        const size_t count = m_plans.size();
        for (size_t c = 0; c < count; ++c) {
            if (oversized) {
                // two 16-bit factors and a 33-bit one: no overflow in 64 bits
                const int64_t values = plans[c].perFid * fids;
                // a wrapped count would make the rest of the file unreadable
                if (values < 0 || values > INT32_MAX)
                    return TooLarge(WriteStatus::TooManyValues, "values", values, index, line, c);
                const int64_t bytes = values * m_channels[c].valueBytes;
                if (bytes < 0 || bytes > INT_MAX) return TooLarge(WriteStatus::TooManyBytes, "bytes", bytes, index, line, c);
            }
            if (!PutBlock(plans[c], c, fids, line, index)) return false;
        }
        return true;
    }

    // The block header, then the channel's values for the line's fids.
    bool PutBlock(const BlockPlan& plan, size_t c, int64_t fids, const WriterLine& line, int64_t index) {
        const int64_t values = plan.perFid * fids;
        const size_t n = static_cast<size_t>(plan.bytesPerFid * fids);
        const size_t head = GBN_BLOCK_HEAD_BYTES;
        const bool direct = plan.convert == ValueConversion::AsStored && n <= GBN_WRITER_BUFFER - head;
        unsigned char* block = m_out.Room(direct ? head + n : head);
        if (block == nullptr) return WriteFailed(index, line);
        BlockHeader h;
        h.channel = static_cast<int32_t>(c);
        h.gbnType = plan.gbnType;
        h.startFid = static_cast<double>(line.startFid);
        h.increment = plan.increment;
        h.count = static_cast<int32_t>(values);
        m_out.Commit(EncodeBlockHeader(h, block));
        // a line of no fids has no values to fetch
        if (values == 0) return true;
        const int channel = static_cast<int>(c);
        if (direct) {
            if (!m_source.ReadValues(channel, line, block + head, n)) return ValuesFailed(index, line, c);
            m_out.Commit(n);
            return true;
        }
        unsigned char* buffer = m_values.Reserve(n);
        if (buffer == nullptr) {
            return Stopped(At(Error(WriteStatus::NoMemory, "no memory for " + std::to_string(n) + " bytes of line " +
                                                               std::to_string(line.head.line) + ", channel " +
                                                               m_channels[c].name),
                              index, line, c));
        }
        if (!m_source.ReadValues(channel, line, buffer, n)) return ValuesFailed(index, line, c);
        const bool put = plan.convert != ValueConversion::AsStored ? PutConverted(m_out, plan.convert, buffer, values)
                                                                   : m_out.Put(buffer, n);
        return put || WriteFailed(index, line);
    }

    static WriteError At(WriteError e, int64_t index, const WriterLine& line, size_t c) {
        e.line = index;
        e.lineNumber = line.head.line;
        e.channel = static_cast<int>(c);
        return e;
    }
    // Not a failure of the writing: what is buffered goes out first, so
    // the file ends where the export stopped.
    bool Stopped(WriteError e) {
        m_out.Flush();
        m_error = std::move(e);
        return false;
    }
    bool WriteFailed(int64_t index, const WriterLine& line) {
        m_error = Error(WriteStatus::WriteFailed, WRITE_FAILED);
        m_error.line = index;
        m_error.lineNumber = line.head.line;
        return false;
    }
    bool ValuesFailed(int64_t index, const WriterLine& line, size_t c) {
        return Stopped(At(Error(WriteStatus::ValuesFailed, "the source cannot give the values of line " +
                                                               std::to_string(line.head.line) + ", channel " +
                                                               m_channels[c].name),
                          index, line, c));
    }
    bool TooLarge(WriteStatus status, const char* unit, int64_t size, int64_t index, const WriterLine& line,
                  size_t c) {
        WriteError e = Error(status, "line " + std::to_string(line.head.line) + ", channel " + m_channels[c].name +
                                         ": a block of " + std::to_string(size) + " " + unit + " is too large");
        e.size = size;
        return Stopped(At(e, index, line, c));
    }

    Output m_out;
    const std::vector<WriterChannel>& m_channels;
    LineSource& m_source;
    std::vector<BlockPlan> m_plans;
    int64_t m_widestPerFid = 0;
    int64_t m_widestBytesPerFid = 0;
    bool m_anyNegative = false;
    ValueBuffer m_values;
    WriteError m_error;
};

}  // namespace

int GbnTypeForHostType(int hostType) {
    switch (hostType) {
        case HOST_INT8: return 0;
        case HOST_UINT8: return 1;
        case HOST_INT16: return 2;
        case HOST_UINT16: return 1;
        case HOST_INT32: return 3;
        case HOST_UINT32: return 5;
        case HOST_FLOAT32: return 4;
        case HOST_FLOAT64: return 5;
        default: {
            // the host's 16-bit code, sign and all
            const int low = hostType & 0xFFFF;
            return low >= 0x8000 ? low - 0x10000 : low;
        }
    }
}

ValueConversion ConversionForHostType(int hostType) {
    if (hostType == HOST_UINT8) return ValueConversion::U8ToU16;
    if (hostType == HOST_UINT32) return ValueConversion::U32ToF64;
    return ValueConversion::AsStored;
}

LineHeader WriterLineHeader(int32_t number, int32_t lineType, int32_t flight, int32_t date) {
    LineHeader h;
    h.line = number;
    h.version = 0;
    h.type = lineType != 0 ? lineType - 1 : 0;
    h.flight = flight;
    // arithmetic rather than the digits of "%08d", so that every date a
    // reader can hold comes back, not only those of eight digits
    h.year = date / 10000;
    h.month = date / 100 % 100;
    h.day = date % 100;
    return h;
}

WriteError NoMemoryError() {
    WriteError e;
    e.status = WriteStatus::NoMemory;
    e.code = ERR_NO_MEMORY;
    return e;
}

namespace {

WriteError Head(ByteSink& sink, const HeaderStamp& stamp, const std::vector<WriterChannel>& channels) {
    const WriteError failed = Error(WriteStatus::WriteFailed, WRITE_FAILED);
    const std::string text = WriterHeaderText(stamp);
    if (!WriteHeaderText(sink, text)) return failed;
    const unsigned char terminator = GBN_TERMINATOR;
    if (!sink.Write(&terminator, 1)) return failed;

    for (size_t c = 0; c < channels.size(); ++c) {
        const WriterChannel& ch = channels[c];
        ChannelDef def;
        std::memset(&def, 0, sizeof def);
        CopyText(def.name, sizeof def.name, ch.name);
        def.gbnType = GbnTypeForHostType(ch.hostType);
        def.arrayWidth = ch.arrayWidth;
        def.reserved = 0;
        def.showWidth = ch.showWidth;
        def.showDecimals = ch.showDecimals;
        def.oldForm = ch.arrayWidth == 1;
        unsigned char record[GBN_DEF_BYTES];
        WriteError e = failed;
        e.channel = static_cast<int>(c);
        if (!sink.Write(record, EncodeChannelDef(def, record))) return e;

        if (!ch.comment.empty() || ch.classCode != 0) {
            const char* className = GbnClassName(ch.classCode);
            if (!WriteAttribute(sink, "LABEL", ch.comment) ||
                !WriteAttribute(sink, "CLASS", className ? className : "") || !WriteAttribute(sink, "UNIT", ""))
                return e;
        }
        for (const auto& a : ch.attributes)
            if (!WriteAttribute(sink, a.first.c_str(), a.second)) return e;
    }
    return WriteError();
}

}  // namespace

WriteError WriteHead(ByteSink& sink, const HeaderStamp& stamp, const std::vector<WriterChannel>& channels) {
    try {
        return Head(sink, stamp, channels);
    } catch (const std::bad_alloc&) {
        return NoMemoryError();
    }
}

WriteError WriteLines(ByteSink& sink, const std::vector<WriterChannel>& channels, LineSource& source) {
    try {
        LineWriter writer(sink, channels, source);
        return writer.Run();
    } catch (const std::bad_alloc&) {
        return NoMemoryError();
    }
}

WriteError WriteFile(ByteSink& sink, const HeaderStamp& stamp, const std::vector<WriterChannel>& channels,
                     LineSource& source) {
    const WriteError e = WriteHead(sink, stamp, channels);
    return e.ok() ? WriteLines(sink, channels, source) : e;
}

}  // namespace core
}  // namespace gbn
