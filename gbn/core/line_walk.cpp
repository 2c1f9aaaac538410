#include "gbn/core/detail/line_walk.h"

#include <cinttypes>

#include "gbn/core/detail/records.h"

namespace gbn {
namespace core {

void TooManyLines(Error& error, int64_t limit, int64_t at, int line) {
    Refuse(error, ERR_NOT_GBN, at, line, -1,
           "the file holds more than %" PRId64 " lines; the line at byte %" PRId64 " is one too many", limit, at);
}

namespace {

Walked Unreadable(Error& error, int64_t at, int line) {
    Refuse(error, ERR_NOT_GBN, at, line, -1, "cannot read the file at byte %" PRId64, at);
    return Walked::FAILED;
}

// The line header at `lineAt` into `entry`, with the numbers the host keeps
// of it. LINE: a line starts there.
Walked ReadLineHeader(ReadWindow& window, int64_t lineAt, int lineIndex, int64_t overLimit, Line& entry, Error& error) {
    const RecordView rec = window.Record(lineAt, GBN_LINE_BYTES);
    if (rec.failed()) return Unreadable(error, lineAt, lineIndex);
    if (rec.none() || rec.type() == GBN_REC_END) return Walked::END;
    if (overLimit >= 0) {
        TooManyLines(error, overLimit, lineAt, lineIndex);
        return Walked::FAILED;
    }
    if (rec.type() != GBN_REC_LINE) {
        Refuse(error, ERR_NOT_GBN, lineAt, lineIndex, -1,
               "a %s (type %d) stands at byte %" PRId64 " where a line header is due", RecordName(rec.type()), rec.type(),
               lineAt);
        return Walked::FAILED;
    }
    entry = Line();
    if (!rec.whole() || !DecodeLineHeader(rec.bytes(), GBN_LINE_BYTES, entry.header)) {
        Refuse(error, ERR_NOT_GBN, lineAt, lineIndex, -1,
               "the line header at byte %" PRId64 " is cut short by the end of the file", lineAt);
        return Walked::FAILED;
    }
    const LineHeader& h = entry.header;
    const int64_t number = h.version != 0 ? static_cast<int64_t>(h.line) * 10 + h.version : h.line;
    const int64_t lineType = h.type != 0 ? static_cast<int64_t>(h.type) + 1 : 0;
    const int64_t date = static_cast<int64_t>(h.year) * 10000 + static_cast<int64_t>(h.month) * 100 + h.day;
    if (!FitsInt32(number) || !FitsInt32(lineType)) {
        Refuse(error, ERR_NOT_GBN, lineAt, lineIndex, -1,
               "the line header at byte %" PRId64
               " (line %d, version %d, type %d) gives a line number that does not fit 32 bits",
               lineAt, static_cast<int>(h.line), static_cast<int>(h.version), static_cast<int>(h.type));
        return Walked::FAILED;
    }
    if (!FitsInt32(date)) {
        Refuse(error, ERR_NOT_GBN, lineAt, lineIndex, -1,
               "the line header at byte %" PRId64 " has a flight date that does not fit 32 bits", lineAt);
        return Walked::FAILED;
    }
    entry.number = static_cast<int32_t>(number);
    entry.lineType = static_cast<int32_t>(lineType);
    entry.flight = h.flight == 0 ? 9999 : h.flight;
    entry.date = static_cast<int32_t>(date);
    entry.position = lineAt;
    entry.startFid = entry.endFid = -1;  // what a line without blocks keeps
    return Walked::LINE;
}

// Where the walk over the blocks of one line stands.
struct BlockWalk {
    ReadWindow& window;
    WalkPlan& plan;
    Line& entry;
    Error& error;
    int lineIndex;
    int lineNo;
    int64_t walk;              // byte of the next record
    int blocks = 0;            // found so far
    int64_t lastBlockAt = -1;  // a block whose values are not yet known to be in the file
    int judgedInFull = 0;      // blocks taken by TakeBlock, whose counts the fids have not checked
};

enum class Step { NEXT, DONE, FAILED };

// The line's fids from its first block whose start is not below 0.
Step TakeFids(BlockWalk& w, const BlockHeader& b, const Channel& c, int64_t at) {
    if (!(b.startFid > -2147483648.0 && b.startFid < 2147483648.0)) {
        Refuse(w.error, ERR_NOT_GBN, at, w.lineIndex, b.channel,
               "the data block at byte %" PRId64 " of line %d starts at fid %g", at, w.lineNo, b.startFid);
        return Step::FAILED;
    }
    const int64_t start = static_cast<int64_t>(b.startFid);
    const int64_t endFid = start + SpanOf(b.increment, b.count / c.arrayWidth) - 1;
    if (!FitsInt32(endFid)) {
        Refuse(w.error, ERR_NOT_GBN, at, w.lineIndex, b.channel, "the fids of line %d run past 2147483647", w.lineNo);
        return Step::FAILED;
    }
    w.entry.startFid = static_cast<int32_t>(start);
    w.entry.endFid = static_cast<int32_t>(endFid);
    return Step::NEXT;
}

// The record at `at`, which the common case did not take, judged in full.
// DONE: the line ends before it, its type in `last`.
Step TakeBlock(BlockWalk& w, const RecordView& rec, int64_t at, int& last) {
    Error& error = w.error;
    const int channels = static_cast<int>(w.plan.channels->size());
    if (rec.failed()) {
        Unreadable(error, at, w.lineIndex);
        return Step::FAILED;
    }
    last = rec.type();
    // the values must be in the file before anyone makes room for them
    unsigned char lastByte;
    if (rec.none() && w.lastBlockAt >= 0 && w.window.Read(at - 1, &lastByte, 1) != 1) {
        if (w.window.failed()) {
            Unreadable(error, at - 1, w.lineIndex);
            return Step::FAILED;
        }
        Refuse(error, ERR_DATA_CUT_SHORT, w.lastBlockAt, w.lineIndex, w.blocks - 1,
               "the values of the data block at byte %" PRId64 " of line %d are cut short by the end of the file",
               w.lastBlockAt, w.lineNo);
        return Step::FAILED;
    }
    if (last == -1 || last == GBN_REC_END || last == GBN_REC_LINE) return Step::DONE;
    BlockHeader b;
    int hits = 0;
    switch (CheckBlockHeader(rec, BlockRule{channels, w.blocks, -1}, b, hits)) {
    case BlockVerdict::GOOD: break;
    case BlockVerdict::NOT_A_BLOCK:
        Refuse(error, ERR_NOT_GBN, at, w.lineIndex, -1, "unexpected %s (type %d) at byte %" PRId64 " inside line %d",
               RecordName(last), last, at, w.lineNo);
        return Step::FAILED;
    case BlockVerdict::CUT_SHORT:
        Refuse(error, ERR_NOT_GBN, at, w.lineIndex, -1,
               "the data block at byte %" PRId64 " is cut short by the end of the file", at);
        return Step::FAILED;
    case BlockVerdict::NO_SUCH_CHANNEL:
        Refuse(error, ERR_NOT_GBN, at, w.lineIndex, -1,
               "the data block at byte %" PRId64 " of line %d is for channel %d; the file has %d channels", at, w.lineNo,
               static_cast<int>(b.channel), channels);
        return Step::FAILED;
    case BlockVerdict::NOT_DUE:
        Refuse(error, ERR_NOT_GBN, at, w.lineIndex, w.blocks,
               "the data block at byte %" PRId64 " of line %d is for channel %d where channel %d is due", at, w.lineNo,
               static_cast<int>(b.channel), w.blocks);
        return Step::FAILED;
    default:  // an unusable increment or count; the counts the fids need are checked at the line's end
        Refuse(error, ERR_NOT_GBN, at, w.lineIndex, w.blocks,
               "the data block at byte %" PRId64 " of line %d has count %d and fid increment %g", at, w.lineNo,
               static_cast<int>(b.count), b.increment);
        return Step::FAILED;
    }
    if (!(b.increment >= 1.0)) w.plan.goodIncrement[static_cast<size_t>(w.blocks)] = b.increment;
    const Channel& c = (*w.plan.channels)[static_cast<size_t>(b.channel)];
    w.plan.counts[static_cast<size_t>(w.blocks)] = b.count;
    ++w.blocks;
    ++w.judgedInFull;
    const int64_t dataBytes = static_cast<int64_t>(b.count) * c.valueBytes;
    w.walk = at + GBN_BLOCK_HEAD_BYTES + dataBytes;
    w.lastBlockAt = dataBytes > 0 ? at : -1;
    return w.entry.startFid < 0 ? TakeFids(w, b, c, at) : Step::NEXT;
}

// Every channel's block, each holding what the line's fids need.
bool CheckLine(const BlockWalk& w, int64_t lineAt) {
    const int channels = static_cast<int>(w.plan.channels->size());
    Error& error = w.error;
    if (w.blocks != channels) {
        return Refuse(error, ERR_NOT_GBN, lineAt, w.lineIndex, -1,
                      "line %d (at byte %" PRId64 ") holds %d data blocks for %d channels", w.lineNo, lineAt, w.blocks,
                      channels);
    }
    const int64_t fids = static_cast<int64_t>(w.entry.endFid) - w.entry.startFid + 1;
    // the quick paths take a block only with the count the fids need; when
    // only the first was judged in full, it is the one left to check
    const int checked = w.judgedInFull == 1 ? 1 : channels;
    for (int m = 0; m < checked; ++m) {
        const int64_t need = fids * w.plan.perFid[static_cast<size_t>(m)];
        if (w.plan.counts[static_cast<size_t>(m)] != need) {
            return Refuse(error, ERR_NOT_GBN, lineAt, w.lineIndex, m,
                          "the block of channel %d in line %d holds %d values; its %" PRId64 " fids need %" PRId64, m,
                          w.lineNo, static_cast<int>(w.plan.counts[static_cast<size_t>(m)]), fids, need);
        }
    }
    return true;
}

// The blocks from the one due on that repeat judged headers, each holding
// what the line's fids need, taken from one look at the window over the
// rest of the line: in a line of many small blocks, each costs a few
// compares. Whatever it does not take is left to the walk block by block.
void TakeJudgedRun(BlockWalk& w) {
    const WalkPlan& plan = w.plan;
    const int channels = static_cast<int>(plan.channels->size());
    const int64_t fids = static_cast<int64_t>(w.entry.endFid) - w.entry.startFid + 1;
    const int64_t perFidBytes = plan.fidBytesFrom[static_cast<size_t>(w.blocks)];
    if (perFidBytes > 0 && fids > ReadWindow::CAPACITY / perFidBytes) return;
    const int64_t rest = (channels - w.blocks) * static_cast<int64_t>(GBN_BLOCK_HEAD_BYTES) + fids * perFidBytes;
    if (rest > ReadWindow::CAPACITY) return;
    const RecordView run = w.window.Record(w.walk, static_cast<uint32_t>(rest));
    if (!run.whole()) return;
    const unsigned char* p = run.bytes();
    int32_t* counts = w.plan.counts.data();
    int64_t offset = 0;
    int m = w.blocks;
    for (; m < channels; ++m) {
        const size_t k = static_cast<size_t>(m);
        const int64_t need = fids * plan.perFid[k];
        if (!RepeatsJudged(p + offset, m, need, plan.goodIncrement[k])) break;
        counts[k] = static_cast<int32_t>(need);
        offset += GBN_BLOCK_HEAD_BYTES + need * plan.valueBytes[k];
    }
    if (m == w.blocks) return;
    w.walk += offset;
    w.blocks = m;
    w.lastBlockAt = -1;  // the values taken were all in the window
}

}  // namespace

Walked WalkLine(ReadWindow& window, WalkPlan& plan, int64_t lineAt, int lineIndex, int64_t overLimit, Line& entry, int& last,
                Error& error) {
    const Walked head = ReadLineHeader(window, lineAt, lineIndex, overLimit, entry, error);
    if (head != Walked::LINE) return head;
    BlockWalk w{window, plan, entry, error, lineIndex, static_cast<int>(entry.header.line), lineAt + GBN_LINE_BYTES};
    const int channels = static_cast<int>(plan.channels->size());
    int32_t* counts = plan.counts.data();
    const double* goodIncrement = plan.goodIncrement.data();
    const int64_t* perFid = plan.perFid.data();
    const int64_t* valueBytes = plan.valueBytes.data();
    for (;;) {
        if (entry.startFid >= 0 && w.blocks < channels) TakeJudgedRun(w);
        const int64_t at = w.walk;
        const RecordView rec = window.Record(at, GBN_BLOCK_HEAD_BYTES);
        // The common block: whole, the channel due, and once the line's
        // fids are known, the count they need, with an increment judged
        // good before: its judgement holds, and where the next block
        // starts follows from the fids, not from the bytes just read, so
        // the walk need not wait for them.
        if (entry.startFid >= 0 && w.blocks < channels && rec.whole()) {
            const size_t m = static_cast<size_t>(w.blocks);
            const int64_t need = (static_cast<int64_t>(entry.endFid) - entry.startFid + 1) * perFid[m];
            if (RepeatsJudged(rec.bytes(), w.blocks, need, goodIncrement[m])) {
                counts[m] = static_cast<int32_t>(need);
                const int64_t dataBytes = need * valueBytes[m];
                w.walk = at + GBN_BLOCK_HEAD_BYTES + dataBytes;
                w.lastBlockAt = dataBytes > 0 ? at : -1;
                ++w.blocks;
                continue;
            }
        }
        const Step step = TakeBlock(w, rec, at, last);
        if (step == Step::FAILED) return Walked::FAILED;
        if (step == Step::DONE) break;
    }
    if (!CheckLine(w, lineAt)) return Walked::FAILED;
    entry.rows = static_cast<int64_t>(entry.endFid) - entry.startFid + 1;
    entry.end = w.walk;
    return Walked::LINE;
}

}  // namespace core
}  // namespace gbn
