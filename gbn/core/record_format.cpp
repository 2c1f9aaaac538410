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
        return Refuse(error, ERR_NOT_GBN, at, 0, -1, "cannot read the record at byte %" PRId64, at);
    }
    if (rec.type() != GBN_REC_LINE) {
        return Refuse(error, ERR_NOT_GBN, at, 0, -1,
                      "the first record after the channel table, at byte %" PRId64 ", is a %s, not a line header", at,
                      RecordName(rec.type()));
    }
    // Judged after the type, so a cut-off record of another type is named for what it is and not
    // called a short line header.
    if (!rec.whole()) {
        return Refuse(error, ERR_NOT_GBN, at, 0, -1,
                      "the line header at byte %" PRId64 " is cut short by the end of the file", at);
    }
    return true;
}

// Nothing more at `walk`: a line whose last values are cut short, or a
// file that ends inside its first line.
bool EndsInFirstLine(ByteSource& source, int64_t walk, int64_t lastBlockAt, Error& error) {
    unsigned char b;
    // The walk steps over values without reading them, so a cut shows only when the next record is
    // missing. If the values should end just before byte 5000, byte 4999 has to be there. Both
    // outcomes are refusals; this read only decides which one is reported.
    if (lastBlockAt >= 0 && !ReadRecord(source, walk - 1, &b, 1).whole()) {
        return Refuse(error, ERR_DATA_CUT_SHORT, lastBlockAt, 0, -1,
                      "the values of the data block at byte %" PRId64 " are cut short by the end of the file", lastBlockAt);
    }
    return Refuse(error, ERR_NOT_GBN, walk, 0, -1, "the file ends at byte %" PRId64 " inside its first line", walk);
}

// One block of the first line at `walk`: its channel's samples per fid,
// and in `dataBytes` its values' bytes.
bool TakeFirstBlock(const RecordView& rec, int64_t walk, std::vector<Channel>& channelList, int64_t& fidBytes,
                    int64_t& dataBytes, Error& error) {
    const int channels = static_cast<int>(channelList.size());
    BlockHeader b;
    int hits = 0;
    // With -1 for both channel and count, any channel of the file and any count not below 0 will
    // do: this line is what sets the samples per fid, returned in `hits`.
    switch (CheckBlockHeader(rec, BlockRule{channels, -1, -1}, b, hits)) {
    case BlockVerdict::GOOD: break;
    case BlockVerdict::NOT_A_BLOCK:
        return Refuse(error, ERR_NOT_GBN, walk, 0, -1, "unexpected %s (type %d) at byte %" PRId64 " in the first line",
                      RecordName(rec.type()), rec.type(), walk);
    case BlockVerdict::CUT_SHORT:
        return Refuse(error, ERR_NOT_GBN, walk, 0, -1,
                      "the data block at byte %" PRId64 " is cut short by the end of the file", walk);
    case BlockVerdict::NO_SUCH_CHANNEL:
        return Refuse(error, ERR_NOT_GBN, walk, 0, -1,
                      "the data block at byte %" PRId64 " is for channel %d; the file has %d channels", walk,
                      static_cast<int>(b.channel), channels);
    case BlockVerdict::BAD_INCREMENT:
        // An increment of 0.00001 would mean 100000 samples per fid and is refused with that
        // number. Zero, negative and NaN increments fail this test and get the message below,
        // which does not divide by them.
        if (b.increment > 0.0)
            return Refuse(error, ERR_NOT_GBN, walk, 0, b.channel,
                          "the data block at byte %" PRId64
                          " has fid increment %g, %.0f samples per fid; at most 32767 are kept",
                          walk, b.increment, 1.0 / b.increment);
        return Refuse(error, ERR_NOT_GBN, walk, 0, b.channel,
                      "the data block at byte %" PRId64 " has fid increment %g, which gives no samples per fid", walk,
                      b.increment);
    default:  // a negative count: any channel and any count are due here
        return Refuse(error, ERR_NOT_GBN, walk, 0, b.channel, "the data block at byte %" PRId64 " has a negative count %d",
                      walk, static_cast<int>(b.count));
    }
    Channel& c = channelList[static_cast<size_t>(b.channel)];
    c.hitsPerFid = hits;
    // A channel 3 values wide with 10 samples per fid and 4 bytes per value adds 120 bytes. The
    // sum is 64 bits wide and tested after each block, so it is refused before it can overflow.
    fidBytes += static_cast<int64_t>(c.arrayWidth) * hits * c.valueBytes;
    if (fidBytes > std::numeric_limits<int32_t>::max()) {
        return Refuse(error, ERR_NOT_GBN, walk, 0, b.channel, "one fid of the first line holds more than 2 GB");
    }
    dataBytes = static_cast<int64_t>(b.count) * c.valueBytes;
    return true;
}

}  // namespace

// Walks the first line from header to header, filling in each channel's samples per fid, and then
// builds the layout from which the loader computes where blocks stand.
bool File::ReadRecordFormat(Error& error) {
    return OrNoMemory(error, [&]() -> bool {
        error.Clear();
        if (m_source == nullptr) {
            return Refuse(error, ERR_ARGUMENT, -1, -1, -1, "no file has been read");
        }
        ByteSource& source = *m_source;
        // Starts from zero, so that a repeated call does not add to the old sum and a channel
        // without a block in this line keeps no earlier number.
        for (Channel& c : m_channels) c.hitsPerFid = 0;
        m_fidBytes = 0;
        if (!ReadFirstLineHeader(source, m_dataOffset, error)) return false;
        int64_t walk = m_dataOffset + GBN_LINE_BYTES;
        int64_t lastBlockAt = -1;  // a block whose values are not yet known to be in the file
        for (;;) {
            unsigned char bytes[GBN_BLOCK_HEAD_BYTES];
            const RecordView rec = ReadRecord(source, walk, bytes, GBN_BLOCK_HEAD_BYTES);
            if (rec.none()) return EndsInFirstLine(source, walk, lastBlockAt, error);
            // A record that starts here also shows that the values before it are in the file, so
            // lastBlockAt needs no check on this way out.
            if (rec.type() == GBN_REC_END || rec.type() == GBN_REC_LINE) break;
            int64_t dataBytes = 0;
            if (!TakeFirstBlock(rec, walk, m_channels, m_fidBytes, dataBytes, error)) return false;
            // A block without values has nothing that could be cut short, so it is not remembered.
            lastBlockAt = dataBytes > 0 ? walk : -1;
            walk += GBN_BLOCK_HEAD_BYTES + dataBytes;
        }
        m_layout.clear();
        int64_t before = 0;
        for (const Channel& c : m_channels) {
            // `before` is the bytes per fid of all earlier channels: channels of 4, 8 and 4 bytes
            // get 0, 4 and 12. Multiplied by a line's rows, it gives the value bytes ahead of the
            // channel's block.
            m_layout.push_back(Layout{c.hostType, c.valueBytes, c.ValuesPerFid(), before});
            before += c.ValuesPerFid() * c.valueBytes;
        }
        return true;
    });
}

}  // namespace core
}  // namespace gbn
