// The record format of the first line: how many samples per fid each
// channel holds, and so how many bytes one fid of the file takes.
#include <cinttypes>
#include <limits>
#include <new>

#include "gbn/core/detail/read_window.h"
#include "gbn/core/detail/records.h"
#include "gbn/core/file.h"

namespace gbn {
namespace core {

namespace {

bool ReadFirstLineHeader(ByteSource& source, int64_t at, Error& error) {
    unsigned char bytes[GBN_LINE_BYTES];
    const RecordView rec = ReadRecord(source, at, bytes, GBN_LINE_BYTES);
    if (rec.none()) {
        error.Set(ERR_NOT_GBN, "cannot read the record at byte %" PRId64, at);
        Fail(error, at, 0, -1);
        return false;
    }
    if (rec.type() != GBN_REC_LINE) {
        error.Set(ERR_NOT_GBN, "the first record after the channel table, at byte %" PRId64 ", is a %s, not a line header", at,
                  RecordName(rec.type()));
        Fail(error, at, 0, -1);
        return false;
    }
    if (!rec.whole()) {
        error.Set(ERR_NOT_GBN, "the line header at byte %" PRId64 " is cut short by the end of the file", at);
        Fail(error, at, 0, -1);
        return false;
    }
    return true;
}

// Nothing more at `walk`: a line whose last values are cut short, or a
// file that ends inside its first line.
bool EndsInFirstLine(ByteSource& source, int64_t walk, int64_t lastBlockAt, Error& error) {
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

// One block of the first line at `walk`: its channel's samples per fid,
// and in `dataBytes` its values' bytes.
bool TakeFirstBlock(const RecordView& rec, int64_t walk, std::vector<Channel>& channelList, int64_t& fidBytes,
                    int64_t& dataBytes, Error& error) {
    const int channels = static_cast<int>(channelList.size());
    BlockHeader b;
    int hits = 0;
    switch (CheckBlockHeader(rec, BlockRule{channels, -1, -1}, b, hits)) {
    case BlockVerdict::GOOD: break;
    case BlockVerdict::NOT_A_BLOCK:
        error.Set(ERR_NOT_GBN, "unexpected %s (type %d) at byte %" PRId64 " in the first line", RecordName(rec.type()),
                  rec.type(), walk);
        Fail(error, walk, 0, -1);
        return false;
    case BlockVerdict::CUT_SHORT:
        error.Set(ERR_NOT_GBN, "the data block at byte %" PRId64 " is cut short by the end of the file", walk);
        Fail(error, walk, 0, -1);
        return false;
    case BlockVerdict::NO_SUCH_CHANNEL:
        error.Set(ERR_NOT_GBN, "the data block at byte %" PRId64 " is for channel %d; the file has %d channels", walk,
                  static_cast<int>(b.channel), channels);
        Fail(error, walk, 0, -1);
        return false;
    case BlockVerdict::BAD_INCREMENT:
        if (b.increment > 0.0)
            error.Set(ERR_NOT_GBN, "the data block at byte %" PRId64 " has fid increment %g, %.0f samples per fid; at most 32767 are kept",
                      walk, b.increment, 1.0 / b.increment);
        else
            error.Set(ERR_NOT_GBN, "the data block at byte %" PRId64 " has fid increment %g, which gives no samples per fid", walk,
                      b.increment);
        Fail(error, walk, 0, b.channel);
        return false;
    default:  // a negative count: any channel and any count are due here
        error.Set(ERR_NOT_GBN, "the data block at byte %" PRId64 " has a negative count %d", walk, static_cast<int>(b.count));
        Fail(error, walk, 0, b.channel);
        return false;
    }
    Channel& c = channelList[static_cast<size_t>(b.channel)];
    c.hitsPerFid = hits;
    fidBytes += static_cast<int64_t>(c.arrayWidth) * hits * c.valueBytes;
    if (fidBytes > std::numeric_limits<int32_t>::max()) {
        error.Set(ERR_NOT_GBN, "one fid of the first line holds more than 2 GB");
        Fail(error, walk, 0, b.channel);
        return false;
    }
    dataBytes = static_cast<int64_t>(b.count) * c.valueBytes;
    return true;
}

}  // namespace

bool File::ReadRecordFormat(Error& error) try {
    error.Clear();
    if (m_source == nullptr) {
        error.Set(ERR_ARGUMENT, "no file has been read");
        return false;
    }
    ByteSource& source = *m_source;
    for (Channel& c : m_channels) c.hitsPerFid = 0;
    m_fidBytes = 0;
    if (!ReadFirstLineHeader(source, m_dataOffset, error)) return false;
    int64_t walk = m_dataOffset + GBN_LINE_BYTES;
    int64_t lastBlockAt = -1;  // a block whose values are not yet known to be in the file
    for (;;) {
        unsigned char bytes[GBN_BLOCK_HEAD_BYTES];
        const RecordView rec = ReadRecord(source, walk, bytes, GBN_BLOCK_HEAD_BYTES);
        if (rec.none()) return EndsInFirstLine(source, walk, lastBlockAt, error);
        if (rec.type() == GBN_REC_END || rec.type() == GBN_REC_LINE) break;
        int64_t dataBytes = 0;
        if (!TakeFirstBlock(rec, walk, m_channels, m_fidBytes, dataBytes, error)) return false;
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

}  // namespace core
}  // namespace gbn
