// What the reading side of the format core knows of records beyond their
// codec: their names in messages, samples per fid from an increment, and
// where an error lies. Private to the format core.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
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

// Records where an error lies; what it is was said already.
inline void MarkPlace(Error& error, int64_t position, int line, int channel) {
    error.position = position;
    error.line = line;
    error.channel = channel;
}

// Says once what is wrong and where (byte `at`, index `line` in lines(),
// `channel`; -1 where not known), printf style; false, for the caller to
// return.
bool Refuse(Error& error, int code, int64_t at, int line, int channel, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 6, 7)))
#endif
    ;

// What every step says when memory runs out: the code and nothing more,
// since saying more may need memory too.
inline bool NoMemory(Error& error) {
    error.Clear();
    error.code = ERR_NO_MEMORY;
    return false;
}

// Runs `step`, a step of the open or the load, so that a want of memory
// anywhere in it is an error like any other, not a throw.
template <class Step>
bool OrNoMemory(Error& error, Step&& step) {
    try {
        return step();
    } catch (const std::bad_alloc&) {
        return NoMemory(error);
    }
}

}  // namespace core
}  // namespace gbn
