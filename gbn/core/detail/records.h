// What the reading side of the format core knows of records beyond their
// codec: their names in messages, samples per fid from an increment, and
// where an error lies. Private to the format core.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "gbn/core/codec.h"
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
