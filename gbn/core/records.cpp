#include "gbn/core/detail/records.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace gbn {
namespace core {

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

int64_t SpanOf(double inc, int64_t q) {
    if (std::isnan(inc) || inc >= 1.0) return q;
    const int hits = HitsFromIncrement(inc);
    if (hits > 0 && q % hits == 0) return q / hits;
    return static_cast<int64_t>(inc * static_cast<double>(q));
}

bool Refuse(Error& error, int code, int64_t at, int line, int channel, const char* format, ...) {
    error.code = code;
    va_list args;
    va_start(args, format);
    std::vsnprintf(error.text, sizeof error.text, format, args);
    va_end(args);
    MarkPlace(error, at, line, channel);
    return false;
}

BlockVerdict CheckBlockHeader(const RecordView& rec, const BlockRule& rule, BlockHeader& b, int& hits) {
    if (rec.type() != GBN_REC_BLOCK) return BlockVerdict::NOT_A_BLOCK;
    if (!rec.whole() || !DecodeBlockHeader(rec.bytes(), GBN_BLOCK_HEAD_BYTES, b)) return BlockVerdict::CUT_SHORT;
    if (b.channel < 0 || b.channel >= rule.channels) return BlockVerdict::NO_SUCH_CHANNEL;
    if (rule.due >= 0 && b.channel != rule.due) return BlockVerdict::NOT_DUE;
    hits = HitsFromIncrement(b.increment);
    if (hits == 0) return BlockVerdict::BAD_INCREMENT;
    if (b.count < 0) return BlockVerdict::BAD_COUNT;
    if (rule.count >= 0 && b.count != rule.count) return BlockVerdict::WRONG_COUNT;
    return BlockVerdict::GOOD;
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

}  // namespace core
}  // namespace gbn
