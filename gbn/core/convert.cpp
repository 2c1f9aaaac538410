// Conversion of values between host types, for callers without a host.
// The rules are the host's: integer to integer saturates; floating point to
// integer rounds half away from zero, then saturates, NaN giving 0; double
// to float gives +-inf beyond the float range as IEEE rounding would.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "gbn/core/file.h"

namespace gbn {
namespace core {

namespace {

// Signed sources are compared as int64_t and unsigned ones as uint64_t, so no comparison mixes
// signs. The branches are chosen at compile time.
template <class D, class S>
D FromInteger(S v) {
    if constexpr (std::is_floating_point_v<D>) {
        // Cannot overflow, since even the largest uint64_t lies within the float range; large
        // values are rounded to what D can hold.
        return static_cast<D>(v);
    } else if constexpr (std::is_signed_v<S>) {
        const int64_t x = v;
        if constexpr (std::is_signed_v<D>) {
            // To int8_t, -300 gives -128 and 300 gives 127.
            if (x < static_cast<int64_t>(std::numeric_limits<D>::min())) return std::numeric_limits<D>::min();
            if (x > static_cast<int64_t>(std::numeric_limits<D>::max())) return std::numeric_limits<D>::max();
        } else {
            // Must come before the cast to uint64_t, which would turn -5 into a huge number and
            // saturate it to the maximum instead of 0.
            if (x < 0) return 0;
            if (static_cast<uint64_t>(x) > static_cast<uint64_t>(std::numeric_limits<D>::max()))
                return std::numeric_limits<D>::max();
        }
        return static_cast<D>(x);
    } else {
        const uint64_t x = v;
        // An unsigned source needs just the upper bound: 40000 to int16_t gives 32767.
        if (x > static_cast<uint64_t>(std::numeric_limits<D>::max())) return std::numeric_limits<D>::max();
        return static_cast<D>(x);
    }
}

template <class D>
D FromDouble(double v) {
    if constexpr (std::is_same_v<D, double>) {
        return v;
    } else if constexpr (std::is_same_v<D, float>) {
        if (std::isnan(v)) return std::numeric_limits<float>::quiet_NaN();
        const double limit = static_cast<double>(std::numeric_limits<float>::max());
        // Within the limit the cast is defined and rounds; casting a double beyond the float range
        // is undefined, hence the explicit results below.
        if (std::fabs(v) <= limit) return static_cast<float>(v);
        // halfway between FLT_MAX and 2^128 and above rounds to inf
        const double toInf = 0x1.ffffffp+127;
        if (std::fabs(v) < toInf) return v > 0 ? std::numeric_limits<float>::max() : -std::numeric_limits<float>::max();
        return v > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    } else {
        // NaN fails every comparison below and would reach the integer cast, which is undefined
        // for it.
        if (std::isnan(v)) return 0;
        // Rounding comes before the range test: 127.5 becomes 128 and then saturates to 127 for
        // int8_t, and -2.5 becomes -3.
        const double r = std::round(v);
        // 128 for int8_t and 2^63 for int64_t. The maximum of int64_t itself has no exact double,
        // so the test compares with the power of two above it.
        const double above = std::ldexp(1.0, std::numeric_limits<D>::digits);  // exact, first value past the range
        if (r >= above) return std::numeric_limits<D>::max();
        if constexpr (std::is_signed_v<D>) {
            // -above is itself a valid value, such as -128 for int8_t, so only what lies below it
            // saturates.
            if (r < -above) return std::numeric_limits<D>::min();
        } else {
            if (r < 0) return 0;
        }
        return static_cast<D>(r);
    }
}

// Values go through memcpy because neither buffer needs to be aligned for its type. The buffers
// must not overlap when D is wider than S, since writing would overtake reading.
template <class D, class S>
void ConvertAll(void* destination, const void* source, size_t count) {
    unsigned char* to = static_cast<unsigned char*>(destination);
    const unsigned char* from = static_cast<const unsigned char*>(source);
    for (size_t i = 0; i < count; ++i) {
        S s;
        std::memcpy(&s, from + i * sizeof(S), sizeof(S));
        D d;
        // Widening float to double is exact, so one routine serves both.
        if constexpr (std::is_floating_point_v<S>) d = FromDouble<D>(static_cast<double>(s));
        else d = FromInteger<D>(s);
        std::memcpy(to + i * sizeof(D), &d, sizeof(D));
    }
}

typedef void (*ConvertFn)(void*, const void*, size_t);

// The single list behind To, Pick and HostTypeBytes: a type added here becomes a source and a
// destination type and gets its size.
#define CORE_HOST_TYPES(X) \
    X(HOST_INT8, int8_t)   \
    X(HOST_UINT8, uint8_t) \
    X(HOST_INT16, int16_t) \
    X(HOST_UINT16, uint16_t) \
    X(HOST_INT32, int32_t) \
    X(HOST_UINT32, uint32_t) \
    X(HOST_INT64, int64_t) \
    X(HOST_UINT64, uint64_t) \
    X(HOST_FLOAT32, float) \
    X(HOST_FLOAT64, double)

template <class S>
ConvertFn To(int destinationType) {
    switch (destinationType) {
#define TO_CASE(code, T) \
    case code: return &ConvertAll<T, S>;
        CORE_HOST_TYPES(TO_CASE)
#undef TO_CASE
    default: return nullptr;
    }
}

// The first switch fixes the source type and To the destination type, so the choice is made once
// per call and not once per value. An unknown code on either side gives null.
ConvertFn Pick(int destinationType, int sourceType) {
    switch (sourceType) {
#define FROM_CASE(code, T) \
    case code: return To<T>(destinationType);
        CORE_HOST_TYPES(FROM_CASE)
#undef FROM_CASE
    default: return nullptr;
    }
}

}  // namespace

int HostTypeBytes(int hostType) {
    switch (hostType) {
#define SIZE_CASE(code, T) \
    case code: return static_cast<int>(sizeof(T));
        CORE_HOST_TYPES(SIZE_CASE)
#undef SIZE_CASE
    default: return 0;
    }
}

// Unknown types and negative counts are refused before anything is written; a count of 0 succeeds
// and touches neither buffer.
bool ConvertValues(void* destination, int destinationType, int count, const void* source, int sourceType) {
    const ConvertFn fn = Pick(destinationType, sourceType);
    if (fn == nullptr || count < 0) return false;
    fn(destination, source, static_cast<size_t>(count));
    return true;
}

}  // namespace core
}  // namespace gbn
