/*
 * Writes one number at the start of a caller's buffer and returns the position just past its last
 * character. No terminating zero is added, so the text is the range from the buffer to the
 * returned pointer. Stored host values are copied out of their bytes first and then take the same
 * path as typed ones.
 */
#include "cli/number_format.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "host/records.h"

namespace {

template <class T>
char* Real(char* out, T v) {
    char* const end = out + NUMBER_CHARS;
    // NaN is spelled here, sign included, because the library's own spelling may differ between
    // platforms.
    if (std::isnan(v)) {
        const char* text = std::signbit(v) ? "-nan" : "nan";
        const size_t n = std::strlen(text);
        std::memcpy(out, text, n);
        return out + n;
    }
    const T magnitude = std::fabs(v);
    // Zero is below 1e-5 and has to be let in by name. 250000 gives "250000", while 1e9 is already
    // outside and gives "1e+09".
    const bool plain = magnitude == 0 || std::isinf(v) || (magnitude >= T(1e-5) && magnitude < T(1e9));
    return std::to_chars(out, end, v, plain ? std::chars_format::fixed : std::chars_format::scientific).ptr;
}

template <class T>
T Load(const unsigned char* p) {
    T v;
    // Copied rather than read through a cast pointer, since p need not be aligned for T.
    std::memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace

char* FormatNumber(char* out, double v) { return Real(out, v); }
char* FormatNumber(char* out, float v) { return Real(out, v); }
char* FormatNumber(char* out, int64_t v) { return std::to_chars(out, out + NUMBER_CHARS, v).ptr; }
char* FormatNumber(char* out, uint64_t v) { return std::to_chars(out, out + NUMBER_CHARS, v).ptr; }

char* FormatHostValue(char* out, const unsigned char* p, int hostType) {
    switch (hostType) {
    case HT_INT8: return FormatNumber(out, static_cast<int64_t>(Load<int8_t>(p)));
    // Unsigned types up to 32 bits fit in int64_t; only HT_UINT64 needs the unsigned overload.
    case HT_UINT8: return FormatNumber(out, static_cast<int64_t>(Load<uint8_t>(p)));
    case HT_INT16: return FormatNumber(out, static_cast<int64_t>(Load<int16_t>(p)));
    case HT_UINT16: return FormatNumber(out, static_cast<int64_t>(Load<uint16_t>(p)));
    case HT_INT32: return FormatNumber(out, static_cast<int64_t>(Load<int32_t>(p)));
    case HT_UINT32: return FormatNumber(out, static_cast<int64_t>(Load<uint32_t>(p)));
    case HT_INT64: return FormatNumber(out, Load<int64_t>(p));
    case HT_UINT64: return FormatNumber(out, Load<uint64_t>(p));
    case HT_FLOAT32: return FormatNumber(out, Load<float>(p));
    case HT_FLOAT64: return FormatNumber(out, Load<double>(p));
    default: return nullptr;
    }
}
