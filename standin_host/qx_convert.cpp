// Conversion of values between the ten host types.
//
// Integer to integer saturates. Floating point to integer rounds to the
// nearest integer, halves away from zero, then saturates; NaN gives 0.
// Integer to floating point gives the nearest value. Double to float
// rounds to nearest; beyond the float range it gives +-inf, as IEEE
// rounding would. Every value is read and written with memcpy, since the
// buffers need not be aligned.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "host/qxbase.h"

namespace {

template <class D, class S>
D FromInteger(S v) {
    if constexpr (std::is_floating_point_v<D>) {
        return static_cast<D>(v);
    } else if constexpr (std::is_signed_v<S>) {
        const int64_t x = v;
        if constexpr (std::is_signed_v<D>) {
            if (x < static_cast<int64_t>(std::numeric_limits<D>::min())) return std::numeric_limits<D>::min();
            if (x > static_cast<int64_t>(std::numeric_limits<D>::max())) return std::numeric_limits<D>::max();
        } else {
            if (x < 0) return 0;
            if (static_cast<uint64_t>(x) > static_cast<uint64_t>(std::numeric_limits<D>::max()))
                return std::numeric_limits<D>::max();
        }
        return static_cast<D>(x);
    } else {
        const uint64_t x = v;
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
        if (std::fabs(v) <= limit) return static_cast<float>(v);
        // from halfway between FLT_MAX and 2^128 upwards IEEE rounding gives inf
        const double toInf = 0x1.ffffffp+127;
        if (std::fabs(v) < toInf) return v > 0 ? std::numeric_limits<float>::max() : -std::numeric_limits<float>::max();
        return v > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    } else {
        if (std::isnan(v)) return 0;
        const double r = std::round(v);
        // 2^digits is exact in double and is the first value above the range
        const double above = std::ldexp(1.0, std::numeric_limits<D>::digits);
        if (r >= above) return std::numeric_limits<D>::max();
        if constexpr (std::is_signed_v<D>) {
            if (r < -above) return std::numeric_limits<D>::min();
        } else {
            if (r < 0) return 0;
        }
        return static_cast<D>(r);
    }
}

template <class D, class S>
D Convert(S v) {
    if constexpr (std::is_floating_point_v<S>) return FromDouble<D>(static_cast<double>(v));
    else return FromInteger<D>(v);
}

typedef void (*ConvertFn)(void* destination, const void* source, size_t count);

template <class D, class S>
void ConvertAll(void* destination, const void* source, size_t count) {
    unsigned char* to = static_cast<unsigned char*>(destination);
    const unsigned char* from = static_cast<const unsigned char*>(source);
    for (size_t i = 0; i < count; ++i) {
        S s;
        std::memcpy(&s, from + i * sizeof(S), sizeof(S));
        const D d = Convert<D, S>(s);
        std::memcpy(to + i * sizeof(D), &d, sizeof(D));
    }
}

// Host type codes in table order, and their C++ types.
#define HOST_TYPES(X)    \
    X(HT_INT8, int8_t)   \
    X(HT_UINT8, uint8_t) \
    X(HT_INT16, int16_t) \
    X(HT_UINT16, uint16_t) \
    X(HT_INT32, int32_t) \
    X(HT_UINT32, uint32_t) \
    X(HT_INT64, int64_t) \
    X(HT_UINT64, uint64_t) \
    X(HT_FLOAT32, float) \
    X(HT_FLOAT64, double)

static_assert(sizeof(float) == 4 && sizeof(double) == 8 && std::numeric_limits<double>::is_iec559, "");

template <class S>
ConvertFn ToAny(int destinationType) {
    switch (destinationType) {
#define TO_CASE(code, T) \
    case code: return &ConvertAll<T, S>;
        HOST_TYPES(TO_CASE)
#undef TO_CASE
    default: return nullptr;
    }
}

// One choice per call, outside the loop over the values.
ConvertFn Pick(int destinationType, int sourceType) {
    switch (sourceType) {
#define FROM_CASE(code, T) \
    case code: return ToAny<T>(destinationType);
        HOST_TYPES(FROM_CASE)
#undef FROM_CASE
    default: return nullptr;
    }
}

}  // namespace

bool DataTypeTransform(void* destination, int destinationType, int count, const void* source, int sourceType) {
    const ConvertFn convert = Pick(destinationType, sourceType);
    if (convert == nullptr || count < 0) return false;
    if (count == 0) return true;
    if (destination == nullptr || source == nullptr) return false;
    if (destinationType == sourceType) {
        std::memmove(destination, source, static_cast<size_t>(count) * static_cast<size_t>(GetQXDataTypeBytes(sourceType)));
        return true;
    }
    convert(destination, source, static_cast<size_t>(count));
    return true;
}
