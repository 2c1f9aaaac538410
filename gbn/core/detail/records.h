// What the reading side of the format core knows of records beyond their
// codec: their names in messages, samples per fid from an increment, and
// where an error lies. Private to the format core.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "gbn/core/codec.h"
#include "gbn/core/detail/read_window.h"
#include "gbn/core/file.h"
#include "gbn/core/le.h"

namespace gbn {
namespace core {

inline bool FitsInt32(int64_t v) {
    return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

// Samples per fid from a block's fid increment; 0 when the increment is
// unusable (zero, negative, or finer than 16 bits can count).
int HitsFromIncrement(double inc);

// Fids a block spans: its samples divided by the samples per fid, whenever
// they divide; else the plain product, which no count of whole fids matches,
// so such a block is refused by the count check.
int64_t SpanOf(double inc, int64_t q);

const char* RecordName(int type);

// The bytes of a fixed-size text field up to its first zero byte.
inline std::string UpToZero(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

// What a block header must be where it stands: for one of `channels`
// channels; `due` the one expected there (or any, when -1); `count` the
// values expected (or any non-negative count, when -1).
struct BlockRule {
    int channels;
    int due;
    int64_t count;
};

enum class BlockVerdict {
    GOOD,
    NOT_A_BLOCK,      // of another record type
    CUT_SHORT,        // fewer bytes than a header
    NO_SUCH_CHANNEL,  // outside the channel table
    NOT_DUE,          // another channel than the one due
    BAD_INCREMENT,    // zero, negative, or finer than 16 bits of samples can count
    BAD_COUNT,        // negative
    WRONG_COUNT,      // not the count expected
};

// The one judgement of a data block header, whichever path reads it: the
// header decoded into `b`, and its samples per fid into `hits`. The walk's
// quick path takes a block without calling this only when its channel,
// count and increment repeat those of a block this judged good.
BlockVerdict CheckBlockHeader(const RecordView& rec, const BlockRule& rule, BlockHeader& b, int& hits);

// Whether the whole header at `rec` repeats, for channel `channel`, the
// count `count` and an increment CheckBlockHeader found good for it
// (`judged`, NaN when none yet): then that judgement holds for it too.
inline bool RepeatsJudged(const unsigned char* rec, int channel, int64_t count, double judged) {
    if (rec[0] != GBN_REC_BLOCK || le::i32(rec + 1 + gbnoff::BLOCK_CHANNEL) != channel ||
        le::i32(rec + 1 + gbnoff::BLOCK_COUNT) != count)
        return false;
    // an increment of 1 or more is good whatever it is: one sample per fid
    const double increment = le::f64(rec + 1 + gbnoff::BLOCK_INCREMENT);
    return increment >= 1.0 || increment == judged;
}

// The header of a block the index has seen, as the index saw it.
inline bool BlockMatches(const unsigned char* rec, int channel, int64_t values) {
    return rec[0] == GBN_REC_BLOCK && le::i32(rec + 1 + gbnoff::BLOCK_CHANNEL) == channel &&
           le::i32(rec + 1 + gbnoff::BLOCK_COUNT) == values;
}

inline void Fail(Error& error, int64_t position, int line, int channel) {
    error.position = position;
    error.line = line;
    error.channel = channel;
}

}  // namespace core
}  // namespace gbn
