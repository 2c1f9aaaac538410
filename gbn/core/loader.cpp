// The load: the values of chosen channels and fids of one indexed line.
#include <cinttypes>
#include <cstring>
#include <new>

#include "gbn/core/detail/read_window.h"
#include "gbn/core/detail/records.h"
#include "gbn/core/file.h"

namespace gbn {
namespace core {

namespace {

// The first and the last N of k bytes, N <= k <= 2N: together all of them,
// the two runs overlapping where k < 2N.
template <size_t N>
inline void CopyEnds(unsigned char* to, const unsigned char* from, size_t k) {
    // Both runs are read before either is written, and where they overlap they write the same
    // values. With N = 8 and k = 12, head holds bytes 0 to 7 and tail bytes 4 to 11, so bytes 4 to
    // 7 are stored twice. A k below N would read and write before the start of the block.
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
    // n must not be negative, as it would turn into a huge size here.
    const size_t k = static_cast<size_t>(n);
    // Each branch hands CopyEnds a k from N to 2N. A block of 40 bytes takes N = 32: bytes 0 to 31
    // and bytes 8 to 39. Zero bytes pass through every branch without touching either pointer,
    // which matters because a destination for an empty block may be null.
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
        // One to three bytes without a loop: k = 1 writes byte 0 three times, k = 2 writes bytes
        // 0, 1, 1, and k = 3 writes bytes 0, 1, 2.
        to[0] = from[0];
        to[k / 2] = from[k / 2];
        to[k - 1] = from[k - 1];
    }
}

}  // namespace

// What Loader does, with the window and the buffer it keeps between loads.
class Loader::Work {
public:
    Work(const File& file, ByteSource& source) : m_file(file), m_source(source) {}
    bool Load(int line, const Destination* destinations, int count, FidRange range, Error& error,
              const LoadOptions& options);

private:
    // The asked fids clipped to the line, both ends included. `whole` says that they are exactly
    // the line's own fids, which the quick paths in Load require.
    struct Span {
        int64_t first, last, fids;
        bool whole;
    };
    int TakeWholeLine(const Line& l, const Destination* destinations, int count);
    bool LoadBlock(const Line& l, int line, const Span& span, const Destination& d, int64_t blockAt,
                   const LoadOptions& options, Error& error);
    bool CheckBlock(const RecordView& rec, int64_t blockAt, int line, int channel, int64_t values, Error& error) const;
    bool NoRoom(Error& error, const Line& l, int line, const Destination& d, int64_t need);
    bool CutShort(Error& error, int64_t blockAt, int line, int channel);
    bool ReadValues(int64_t at, unsigned char* out, int64_t size, bool readAhead);
    bool Convert(int64_t blockAt, int64_t from, int channel, unsigned char* dst, int type, int64_t n,
                 const LoadOptions& options, Error& error);

    const File& m_file;
    ByteSource& m_source;
    // Stays null until a load asks for read-ahead. LoadBlock and ReadValues use it without a check
    // whenever options.readAhead is set, so Load has to make it before calling them.
    std::unique_ptr<ReadWindow> m_window;
    // The scratch buffer of Convert, made at the first conversion and reused by later ones.
    std::unique_ptr<unsigned char[]> m_convert;
};

Loader::Loader(const File& file, ByteSource& source) : m_file(file), m_source(source) {}
// Defined here because deleting a Work needs its full type, which only this source file has.
Loader::~Loader() = default;

bool Loader::Load(int line, const Destination* destinations, int count, FidRange range, Error& error,
                  const LoadOptions& options) {
    return OrNoMemory(error, [&]() -> bool {
        if (!m_work) m_work.reset(new Work(m_file, m_source));
        return m_work->Load(line, destinations, count, range, error, options);
    });
}

bool File::Load(int line, const Destination* destinations, int count, FidRange range, Error& error,
                const LoadOptions& options) {
    return OrNoMemory(error, [&]() -> bool {
        // This path never reaches Work::Load, which otherwise clears the error, so it is cleared
        // here before the refusal.
        if (m_source == nullptr) {
            error.Clear();
            return Refuse(error, ERR_ARGUMENT, -1, line, -1, "there is no line %d; the file has %d", line,
                          static_cast<int>(m_lines.size()));
        }
        // Made at the first load and then kept. Its Work holds references to this File and to the
        // source, so the loader is usable only while both stay the same objects.
        if (!m_loader) m_loader.reset(new Loader(*this, *m_source));
        return m_loader->Load(line, destinations, count, range, error, options);
    });
}

// Checks the line, clips the fids, lets TakeWholeLine fill as many destinations as it can, and
// then goes on one by one from the first that is left. A refusal stops the load at that
// destination; those before it are already filled.
bool Loader::Work::Load(int line, const Destination* destinations, int count, FidRange range, Error& error,
                        const LoadOptions& options) {
    return OrNoMemory(error, [&]() -> bool {
        error.Clear();
        const LineList& lines = m_file.m_lines;
        if (line < 0 || static_cast<size_t>(line) >= lines.size()) {
            return Refuse(error, ERR_ARGUMENT, -1, line, -1, "there is no line %d; the file has %d", line,
                          static_cast<int>(lines.size()));
        }
        const Line& l = lines[static_cast<size_t>(line)];
        Span span;
        // For a line with fids 100 to 199, a range of 150 to 500 becomes 150 to 199, which is 50
        // fids and not whole, while 0 to 500 becomes 100 to 199 and is whole.
        span.first = range.first > l.startFid ? range.first : l.startFid;
        span.last = range.last < l.endFid ? range.last : l.endFid;
        // A line without rows is let through, whatever the range, and loads nothing. Its span can
        // then be negative: fids 100 to 99 asked for 200 to 300 give first 200, last 99 and fids
        // -100. LoadBlock therefore tests n <= 0 and not just zero.
        if (span.last < span.first && l.rows > 0) {
            return Refuse(error, ERR_ARGUMENT, -1, line, -1,
                          "fids %" PRId64 " to %" PRId64 " are not in line %d (fids %d to %d)", range.first, range.last,
                          static_cast<int>(l.header.line), static_cast<int>(l.startFid), static_cast<int>(l.endFid));
        }
        span.fids = span.last - span.first + 1;
        span.whole = span.first == l.startFid && span.last == l.endFid;
        if (options.readAhead && !m_window) m_window.reset(new ReadWindow(m_source));
        // Null when this load wants no read-ahead, even if an earlier one left a window behind.
        // Both quick paths test this pointer, so every block then goes through LoadBlock.
        ReadWindow* const window = options.readAhead ? m_window.get() : nullptr;
        const File::Layout* const layout = m_file.m_layout.data();
        const unsigned channels = static_cast<unsigned>(m_file.m_layout.size());
        const int64_t head = GBN_BLOCK_HEAD_BYTES;
        const int64_t blocksAt = l.position + GBN_LINE_BYTES;

        int k = window != nullptr && span.whole ? TakeWholeLine(l, destinations, count) : 0;
        for (; k < count; ++k) {
            const Destination& d = destinations[k];
            // As unsigned, a negative channel becomes a very large number, so the one compare
            // below refuses it too.
            const unsigned ch = static_cast<unsigned>(d.channel);
            if (ch >= channels) {
                return Refuse(error, ERR_ARGUMENT, -1, line, d.channel, "there is no channel %d; the file has %u", d.channel,
                              channels);
            }
            const File::Layout& c = layout[ch];
            // Blocks stand in channel order, each a header followed by the values of all rows, so
            // a block's place is computed without reading those before it. If channels 0 and 1
            // take 4 and 8 bytes per fid and the line has 10 rows, channel 2 starts two headers
            // and 10 * 12 = 120 bytes after blocksAt.
            const int64_t blockAt = blocksAt + static_cast<int64_t>(ch) * head + l.rows * c.bytesBefore;
            const int64_t fileBytes = l.rows * c.perFid * c.valueBytes;
            // The common case, a small block read whole as stored: its header
            // and values come from the window at once.
            if (window != nullptr && span.whole && (d.hostType == 0 || d.hostType == c.hostType) &&
                fileBytes <= ReadWindow::CAPACITY - head) {
                if (fileBytes > 0 && (d.data == nullptr || d.bytes < fileBytes)) return NoRoom(error, l, line, d, fileBytes);
                const RecordView rec = window->Record(blockAt, static_cast<uint32_t>(head + fileBytes));
                // The joint look does not tell what is wrong, so the header is looked at alone. If
                // CheckBlock refuses it, that error stands; if it passes, the values are reported
                // as cut short.
                if (!rec.whole() || !BlockMatches(rec.bytes(), d.channel, l.rows * c.perFid)) {
                    if (!CheckBlock(window->Record(blockAt, GBN_BLOCK_HEAD_BYTES), blockAt, line, d.channel,
                                    l.rows * c.perFid, error))
                        return false;
                    return CutShort(error, blockAt, line, d.channel);
                }
                CopyBytes(static_cast<unsigned char*>(d.data), rec.bytes() + head, fileBytes);
                continue;
            }
            if (!LoadBlock(l, line, span, d, blockAt, options, error)) return false;
        }
        return true;
    });
}

// The common case, a small line read whole, each channel as stored: all
// its blocks come from one look at the window. Whatever this does not take
// (the destinations from the one returned on) is left to the caller, which
// says what is wrong.
int Loader::Work::TakeWholeLine(const Line& l, const Destination* destinations, int count) {
    const File::Layout* const layout = m_file.m_layout.data();
    const unsigned channels = static_cast<unsigned>(m_file.m_layout.size());
    const int64_t head = GBN_BLOCK_HEAD_BYTES;
    const int64_t blocksAt = l.position + GBN_LINE_BYTES;
    const int64_t lineBytes = l.end - blocksAt;
    // The upper limit keeps the line within one window and the size within the 32 bits that Record
    // takes.
    if (lineBytes < 0 || lineBytes > ReadWindow::CAPACITY) return 0;
    const RecordView line = m_window->Record(blocksAt, static_cast<uint32_t>(lineBytes));
    if (!line.whole()) return 0;
    const unsigned char* blocks = line.bytes();
    int k = 0;
    for (; k < count; ++k) {
        const Destination& d = destinations[k];
        const unsigned ch = static_cast<unsigned>(d.channel);
        if (ch >= channels) break;
        const File::Layout& c = layout[ch];
        const int64_t values = l.rows * c.perFid;
        const int64_t fileBytes = values * c.valueBytes;
        const int64_t offset = static_cast<int64_t>(ch) * head + l.rows * c.bytesBefore;
        // No error is set here: the first destination that needs a conversion, lacks room or does
        // not match ends the run, and the caller judges it again in full. The bounds test must
        // come before BlockMatches, which reads the header at `offset` and may do so only inside
        // the line's bytes.
        if ((d.hostType != 0 && d.hostType != c.hostType) || offset + head + fileBytes > lineBytes ||
            (fileBytes > 0 && (d.data == nullptr || d.bytes < fileBytes)) ||
            !BlockMatches(blocks + offset, d.channel, values))
            break;
        CopyBytes(static_cast<unsigned char*>(d.data), blocks + offset + head, fileBytes);
    }
    return k;
}

// Takes what the quick paths leave: part of a line, a conversion, a block too large for the
// window, or a load without read-ahead. The caller has already checked d.channel, which indexes
// the layout here unchecked.
bool Loader::Work::LoadBlock(const Line& l, int line, const Span& span, const Destination& d, int64_t blockAt,
                     const LoadOptions& options, Error& error) {
    const File::Layout& c = m_file.m_layout[static_cast<size_t>(d.channel)];
    const int type = d.hostType != 0 ? d.hostType : c.hostType;
    const bool same = type == c.hostType;
    // A size of 0 from HostTypeBytes means that the asked type cannot be delivered. It is refused
    // below together with a destination that is null or too small.
    const int typeBytes = same ? c.valueBytes : HostTypeBytes(type);
    const int64_t n = span.fids * c.perFid;
    const int64_t need = n * typeBytes;
    if (typeBytes == 0 || (need > 0 && (d.data == nullptr || d.bytes < need))) return NoRoom(error, l, line, d, need);
    const int64_t head = GBN_BLOCK_HEAD_BYTES;
    unsigned char headBytes[GBN_BLOCK_HEAD_BYTES];
    // The view may point into the window, and a later read can move the window's bytes, so the
    // header is judged before any value is read.
    const RecordView rec = options.readAhead ? m_window->Record(blockAt, static_cast<uint32_t>(head))
                                             : ReadRecord(m_source, blockAt, headBytes, static_cast<uint32_t>(head));
    if (!CheckBlock(rec, blockAt, line, d.channel, l.rows * c.perFid, error)) return false;
    // Comes after the header check, so even a load of no fids notices a bad header. It also keeps
    // a null destination, allowed when nothing is needed, away from the reads below.
    if (n <= 0) return true;
    unsigned char* dst = static_cast<unsigned char*>(d.data);
    // Skips the fids before the span. With startFid 100, first 150, 2 values per fid and 4 bytes
    // per value, reading starts 50 * 2 * 4 = 400 bytes after the header.
    const int64_t from = blockAt + head + (span.first - l.startFid) * c.perFid * c.valueBytes;
    if (same) return ReadValues(from, dst, n * c.valueBytes, options.readAhead) || CutShort(error, blockAt, line, d.channel);
    if (!Convert(blockAt, from, d.channel, dst, type, n, options, error)) {
        // Convert is not told the line and reports it as -1; the place is known here.
        MarkPlace(error, blockAt, line, d.channel);
        return false;
    }
    return true;
}

// Asks for exactly this channel and this count, where the index walk leaves the count open. A
// whole, well-formed header with other numbers is therefore refused as well.
bool Loader::Work::CheckBlock(const RecordView& rec, int64_t blockAt, int line, int channel, int64_t values,
                              Error& error) const {
    BlockHeader b;
    int hits = 0;
    const int channels = static_cast<int>(m_file.m_layout.size());
    switch (CheckBlockHeader(rec, BlockRule{channels, channel, values}, b, hits)) {
    case BlockVerdict::GOOD: return true;
    case BlockVerdict::NOT_A_BLOCK:
    case BlockVerdict::CUT_SHORT:
        return Refuse(error, ERR_DATA_CUT_SHORT, blockAt, line, channel,
                      "cannot read the data block header at byte %" PRId64, blockAt);
    default:  // the index judged this block good
        return Refuse(error, ERR_NOT_GBN, blockAt, line, channel,
                      "the data block at byte %" PRId64 " changed while the file was read", blockAt);
    }
}

// Indexes the layout by d.channel, so it may be called only after the channel has been checked. A
// hostType of 0 stands for the stored type, and the message names that one.
bool Loader::Work::NoRoom(Error& error, const Line& l, int line, const Destination& d, int64_t need) {
    const int type = d.hostType != 0 ? d.hostType : m_file.m_layout[static_cast<size_t>(d.channel)].hostType;
    return Refuse(error, ERR_ARGUMENT, -1, line, d.channel,
                  "channel %d of line %d needs %" PRId64 " bytes of type %d; the destination has %" PRId64, d.channel,
                  static_cast<int>(l.header.line), need, type, d.bytes);
}

bool Loader::Work::CutShort(Error& error, int64_t blockAt, int line, int channel) {
    return Refuse(error, ERR_DATA_CUT_SHORT, blockAt, line, channel,
                  "the values of the data block at byte %" PRId64 " cannot be read in full", blockAt);
}

bool Loader::Work::ReadValues(int64_t at, unsigned char* out, int64_t size, bool readAhead) {
    // small runs through the window, large ones straight into their place
    if (readAhead && size <= ReadWindow::CAPACITY) return m_window->Read(at, out, static_cast<uint32_t>(size)) == size;
    // Short reads are repeated until `size` bytes have arrived; a read that brings nothing makes
    // the whole call fail.
    return ReadExactly(m_source, at, out, size);
}

bool Loader::Work::Convert(int64_t blockAt, int64_t from, int channel, unsigned char* dst, int type, int64_t n,
                     const LoadOptions& options, Error& error) {
    const File::Layout& c = m_file.m_layout[static_cast<size_t>(channel)];
    const Converter convert = options.convert != nullptr ? options.convert : &ConvertValues;
    // through one bounded buffer, a piece of a block at a time
    const int64_t convertPiece = int64_t(1) << 20;
    if (!m_convert) m_convert.reset(new unsigned char[static_cast<size_t>(convertPiece)]);
    // Rounded down to whole values, so no value is split between two pieces. With 8-byte values a
    // piece holds 131072, and 300000 values go in pieces of 131072, 131072 and 37856.
    const int64_t perPiece = convertPiece / c.valueBytes;
    const int typeBytes = HostTypeBytes(type);
    for (int64_t done = 0; done < n;) {
        const int64_t piece = n - done < perPiece ? n - done : perPiece;
        if (!ReadValues(from + done * c.valueBytes, m_convert.get(), piece * c.valueBytes, options.readAhead)) {
            return CutShort(error, blockAt, -1, channel);
        }
        // A refusal here or in a read leaves the pieces already converted in the destination.
        if (!convert(dst + done * typeBytes, type, static_cast<int>(piece), m_convert.get(), c.hostType)) {
            return Refuse(error, ERR_ARGUMENT, blockAt, -1, channel, "values of type %d cannot be converted to type %d",
                          c.hostType, type);
        }
        done += piece;
    }
    return true;
}

}  // namespace core
}  // namespace gbn
