// Value conversion between host types, type widths, line-number packing and
// the small text helpers of the base services.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "host/qxbase.h"

namespace {

// What the tests need to know of a host type. min and max are used for integer types only; the
// floating rows leave them 0.
struct TypeInfo {
    int code;
    int bytes;
    bool isFloat;
    bool isSigned;
    long double min;
    long double max;
};

// Limits and samples are held as long double, which needs 64 bits of mantissa, as on x86 Linux, to
// keep 18446744073709551615 and its neighbours exact.
const TypeInfo TYPES[] = {
    {HT_INT8, 1, false, true, -128.0L, 127.0L},
    {HT_UINT8, 1, false, false, 0.0L, 255.0L},
    {HT_INT16, 2, false, true, -32768.0L, 32767.0L},
    {HT_UINT16, 2, false, false, 0.0L, 65535.0L},
    {HT_INT32, 4, false, true, -2147483648.0L, 2147483647.0L},
    {HT_UINT32, 4, false, false, 0.0L, 4294967295.0L},
    {HT_INT64, 8, false, true, -9223372036854775808.0L, 9223372036854775807.0L},
    {HT_UINT64, 8, false, false, 0.0L, 18446744073709551615.0L},
    {HT_FLOAT32, 4, true, true, 0, 0},
    {HT_FLOAT64, 8, true, true, 0, 0},
};

// Stores a value of the type at p (which need not be aligned); the value fits.
void Store(const TypeInfo& t, unsigned char* p, long double v) {
    // The value is cast to the real type first and then copied bytewise, which is what allows an
    // unaligned p. It has to fit because casting a floating value beyond an integer type's range
    // is undefined in C++.
    switch (t.code) {
    case HT_INT8: { int8_t x = static_cast<int8_t>(v); std::memcpy(p, &x, 1); break; }
    case HT_UINT8: { uint8_t x = static_cast<uint8_t>(v); std::memcpy(p, &x, 1); break; }
    case HT_INT16: { int16_t x = static_cast<int16_t>(v); std::memcpy(p, &x, 2); break; }
    case HT_UINT16: { uint16_t x = static_cast<uint16_t>(v); std::memcpy(p, &x, 2); break; }
    case HT_INT32: { int32_t x = static_cast<int32_t>(v); std::memcpy(p, &x, 4); break; }
    case HT_UINT32: { uint32_t x = static_cast<uint32_t>(v); std::memcpy(p, &x, 4); break; }
    case HT_INT64: { int64_t x = static_cast<int64_t>(v); std::memcpy(p, &x, 8); break; }
    case HT_UINT64: { uint64_t x = static_cast<uint64_t>(v); std::memcpy(p, &x, 8); break; }
    case HT_FLOAT32: { float x = static_cast<float>(v); std::memcpy(p, &x, 4); break; }
    case HT_FLOAT64: { double x = static_cast<double>(v); std::memcpy(p, &x, 8); break; }
    }
}

// The counterpart of Store: bytes are copied into a typed variable and widened to long double. The
// default branch reads 8 bytes as a double, so a code outside TYPES would be taken for HT_FLOAT64.
long double Load(const TypeInfo& t, const unsigned char* p) {
    switch (t.code) {
    case HT_INT8: { int8_t x; std::memcpy(&x, p, 1); return x; }
    case HT_UINT8: { uint8_t x; std::memcpy(&x, p, 1); return x; }
    case HT_INT16: { int16_t x; std::memcpy(&x, p, 2); return x; }
    case HT_UINT16: { uint16_t x; std::memcpy(&x, p, 2); return x; }
    case HT_INT32: { int32_t x; std::memcpy(&x, p, 4); return x; }
    case HT_UINT32: { uint32_t x; std::memcpy(&x, p, 4); return x; }
    case HT_INT64: { int64_t x; std::memcpy(&x, p, 8); return x; }
    case HT_UINT64: { uint64_t x; std::memcpy(&x, p, 8); return x; }
    case HT_FLOAT32: { float x; std::memcpy(&x, p, 4); return x; }
    default: { double x; std::memcpy(&x, p, 8); return x; }
    }
}

// Values worth converting from each type: its ends, the neighbours of zero,
// and for floating types halves, infinities, NaN and values far out of range.
std::vector<long double> Samples(const TypeInfo& t) {
    if (!t.isFloat) {
        // For unsigned types min is 0, so 0 and 1 occur twice, which does no harm. -1 is added for
        // signed types only, because Store needs a value that fits.
        std::vector<long double> v = {t.min, t.min + 1, 0, 1, 100, t.max - 1, t.max};
        if (t.isSigned) v.push_back(-1);
        return v;
    }
    const long double inf = std::numeric_limits<long double>::infinity();
    // The halves sit at the edges of the integer ranges: 126.5 rounds to 127 and still fits a
    // signed byte, 127.5 rounds to 128 and must be cut to 127, and 255.49 stays 255 where 255.5
    // goes past it.
    std::vector<long double> v = {0.0L, -0.0L, 0.4L, -0.4L, 0.5L, -0.5L, 1.5L, -1.5L, 2.5L, -2.5L, 126.5L, 127.5L,
                                  -128.5L, 255.49L, 255.5L, 65535.5L, 2147483647.0L, -2147483648.0L, 4294967295.0L,
                                  4294967296.0L, inf, -inf, std::numeric_limits<long double>::quiet_NaN(),
                                  9223372036854775808.0L, -9223372036854775808.0L, 18446744073709551616.0L, 1e30L,
                                  -1e30L};
    // These values lie beyond the range of a float, so they are kept to the type that can store
    // them.
    if (t.code == HT_FLOAT64) {
        v.push_back(1e300L);
        v.push_back(-1e300L);
        v.push_back(static_cast<long double>(9007199254740993.0));  // 2^53 + 1 rounds to 2^53 in double
    }
    return v;
}

// Integer result the host promises: nearest integer, halves away from zero,
// saturated to the range; NaN gives 0.
long double ExpectedInteger(const TypeInfo& to, long double v) {
    // NaN must be caught first: its comparisons are all false, so it would pass both limits below
    // unchanged.
    if (std::isnan(v)) return 0;
    // std::round takes halves away from zero whatever the rounding mode: 2.5 gives 3 and -2.5
    // gives -3. Infinities stay as they are and are then cut to min or max.
    long double r = std::round(v);
    if (r < to.min) r = to.min;
    if (r > to.max) r = to.max;
    return r;
}

// Each source type is converted into each integer type, itself included, and the result is
// compared with ExpectedInteger.
TEST(StandinConvert, EveryPairIntoIntegersRoundsAndSaturates) {
    for (const TypeInfo& from : TYPES) {
        for (const TypeInfo& to : TYPES) {
            if (to.isFloat) continue;
            for (long double sample : Samples(from)) {
                // what the source type really holds (floats narrow the sample)
                unsigned char in[10], out[10];
                // Starting at offset 1 makes both ends unaligned and leaves a guard byte on each
                // side of the output: 1 + 8 + 1 gives the 10 bytes.
                Store(from, in + 1, sample);
                // Expectations start from the stored value, not the sample. As a float, 2147483647
                // becomes 2147483648, so the right answer for HT_INT32 comes from saturation and
                // not from an exact copy.
                const long double held = Load(from, in + 1);
                std::memset(out, 0xCC, sizeof out);
                ASSERT_TRUE(DataTypeTransform(out + 1, to.code, 1, in + 1, from.code));
                EXPECT_EQ(Load(to, out + 1), ExpectedInteger(to, held))
                    << "from type " << from.code << " to " << to.code << " value " << static_cast<double>(held);
                EXPECT_EQ(out[0], 0xCC);
                EXPECT_EQ(out[1 + to.bytes], 0xCC) << "wrote past the value";
            }
        }
    }
}

TEST(StandinConvert, EveryPairIntoFloatingPointIsNearestOrInfinite) {
    for (const TypeInfo& from : TYPES) {
        for (const TypeInfo& to : TYPES) {
            if (!to.isFloat) continue;
            for (long double sample : Samples(from)) {
                unsigned char in[8], out[8];
                Store(from, in, sample);
                const long double held = Load(from, in);
                ASSERT_TRUE(DataTypeTransform(out, to.code, 1, in, from.code));
                const long double got = Load(to, out);
                // NaN is unequal even to itself, so it cannot go through the comparison at the end
                // of the loop.
                if (std::isnan(held)) {
                    EXPECT_TRUE(std::isnan(got));
                    continue;
                }
                // from halfway between FLT_MAX and 2^128 up, IEEE rounding gives infinity
                if (to.code == HT_FLOAT32 && std::fabs(held) >= 0x1.ffffffp+127L) {
                    EXPECT_TRUE(std::isinf(got)) << "from " << from.code << " value " << static_cast<double>(held);
                    EXPECT_EQ(std::signbit(got), std::signbit(held));
                    continue;
                }
                // held is exact in long double, so one rounding gives the nearest value
                const long double expected =
                    to.code == HT_FLOAT32 ? static_cast<long double>(static_cast<float>(held))
                                          : static_cast<long double>(static_cast<double>(held));
                EXPECT_EQ(got, expected) << "from " << from.code << " to " << to.code;
            }
        }
    }
}

TEST(StandinConvert, KnownResults) {
    struct Case {
        int fromType;
        long double value;
        int toType;
        long double expected;
    };
    // Results written out by hand, so they do not depend on the helpers' own rounding. The value
    // just below one half must give 0, though adding 0.5 to it in double arithmetic would already
    // reach 1. 16777219 lies halfway between two floats and goes up to 16777220, the even one.
    const Case cases[] = {
        {HT_FLOAT64, 2.5L, HT_INT32, 3},
        {HT_FLOAT64, -2.5L, HT_INT32, -3},
        {HT_FLOAT64, 0.49999999999999994L, HT_INT8, 0},
        {HT_FLOAT32, 300.0L, HT_INT8, 127},
        {HT_FLOAT32, -300.0L, HT_UINT8, 0},
        {HT_INT16, -1, HT_UINT16, 0},
        {HT_UINT32, 4294967295.0L, HT_INT32, 2147483647},
        {HT_UINT64, 18446744073709551615.0L, HT_INT64, 9223372036854775807.0L},
        {HT_INT64, -9223372036854775808.0L, HT_INT8, -128},
        {HT_FLOAT64, 1e300L, HT_UINT64, 18446744073709551615.0L},
        {HT_FLOAT64, -1e300L, HT_INT64, -9223372036854775808.0L},
        {HT_INT32, 16777217, HT_FLOAT32, 16777216},  // halfway: to the even neighbour
        {HT_INT32, 16777219, HT_FLOAT32, 16777220},
        {HT_UINT64, 18446744073709551615.0L, HT_FLOAT64, 18446744073709551616.0L},
        {HT_FLOAT64, 0x1.fffffefffffffp+127L, HT_FLOAT32, 0x1.fffffep+127L},  // past FLT_MAX, short of halfway
        {HT_FLOAT64, 0.1L, HT_FLOAT32, static_cast<long double>(0.1f)},
    };
    for (const Case& c : cases) {
        // The search result is used without a check, so a new case may only name types listed in
        // TYPES.
        const TypeInfo& from = *std::find_if(std::begin(TYPES), std::end(TYPES), [&](const TypeInfo& t) { return t.code == c.fromType; });
        const TypeInfo& to = *std::find_if(std::begin(TYPES), std::end(TYPES), [&](const TypeInfo& t) { return t.code == c.toType; });
        unsigned char in[8], out[8];
        Store(from, in, c.value);
        ASSERT_TRUE(DataTypeTransform(out, to.code, 1, in, from.code));
        EXPECT_EQ(Load(to, out), c.expected) << c.fromType << " -> " << c.toType << " of " << static_cast<double>(c.value);
    }
    // 0x1.ffffffp+127 is exactly halfway between the largest float and 2^128. Ties go to the even
    // neighbour, which here is infinity.
    const double big[] = {1e39, -1e39, 0x1.ffffffp+127, -0x1.ffffffp+127, std::numeric_limits<double>::max()};
    for (double v : big) {
        float f;
        ASSERT_TRUE(DataTypeTransform(&f, HT_FLOAT32, 1, &v, HT_FLOAT64));
        EXPECT_TRUE(std::isinf(f)) << v;
        EXPECT_EQ(std::signbit(f), std::signbit(v));
    }
}

// Covers runs of many values, the plain copy of one type to itself, and the arguments that must be
// refused without touching the output.
TEST(StandinConvert, ManyValuesUnknownTypesAndRoundTrips) {
    // a run of values through a wider type and back comes out as it went in
    std::vector<int16_t> values;
    for (int v = -32768; v <= 32767; v += 7) values.push_back(static_cast<int16_t>(v));
    // Steps of 7 from -32768 end at 32766, so the upper end of the range is added by hand.
    values.push_back(32767);
    const int n = static_cast<int>(values.size());
    // Room for the widest type plus one byte, so that the wide side can start at an odd address.
    std::vector<unsigned char> wide(static_cast<size_t>(n) * 8 + 1);
    std::vector<int16_t> back(values.size());
    // Each of these types holds any 16-bit integer exactly, a float having 24 bits of precision,
    // so the way back must lose nothing.
    for (int via : {HT_INT32, HT_INT64, HT_FLOAT32, HT_FLOAT64}) {
        ASSERT_TRUE(DataTypeTransform(wide.data() + 1, via, n, values.data(), HT_INT16));
        ASSERT_TRUE(DataTypeTransform(back.data(), HT_INT16, n, wide.data() + 1, via));
        EXPECT_EQ(back, values) << "through type " << via;
    }
    std::vector<int16_t> copy(values.size());
    ASSERT_TRUE(DataTypeTransform(copy.data(), HT_INT16, n, values.data(), HT_INT16));
    EXPECT_EQ(copy, values);

    unsigned char sentinel[8];
    std::memset(sentinel, 0x5A, sizeof sentinel);
    const int32_t one = 1;
    // These codes lie just outside the known ones, which run from 1 to 8 and 17 to 18. An unknown
    // code is refused on either side.
    for (int bad : {0, 9, 16, 19, -1}) {
        EXPECT_FALSE(DataTypeTransform(sentinel, bad, 1, &one, HT_INT32));
        EXPECT_FALSE(DataTypeTransform(sentinel, HT_INT32, 1, &one, bad));
    }
    EXPECT_FALSE(DataTypeTransform(sentinel, HT_INT32, -1, &one, HT_INT32));
    for (unsigned char b : sentinel) EXPECT_EQ(b, 0x5A);
    // A count of 0 is valid and succeeds, unlike the negative count above.
    EXPECT_TRUE(DataTypeTransform(sentinel, HT_INT32, 0, &one, HT_INT32));
}

TEST(StandinConvert, TypeWidths) {
    // Pairs of type code and width. Codes without a type, negative ones included, have width 0.
    const int widths[][2] = {{1, 1}, {2, 1}, {3, 2}, {4, 2}, {5, 4}, {6, 4}, {7, 8}, {8, 8}, {17, 4}, {18, 8},
                             {0, 0}, {9, 0}, {16, 0}, {19, 0}, {-5, 0}};
    for (const auto& w : widths) EXPECT_EQ(GetQXDataTypeBytes(w[0]), w[1]) << "type " << w[0];
}

TEST(StandinConvert, LineNumbersPackAndSplitBack) {
    const int32_t edges[] = {0, 1, -1, 123, 9999, INT32_MIN, INT32_MAX, INT32_MIN + 1, INT32_MAX - 1};
    for (int32_t number : edges) {
        for (int32_t type : edges) {
            const int64_t packed = GetIntLineNo(number, type, 0);
            const uint64_t bits = static_cast<uint64_t>(packed);
            // The outputs start at 7, a value none of the checks expects, so one that is left
            // unwritten shows up.
            int32_t n = 7, t = 7, third = 7;
            SplitIntLineNo(static_cast<uint32_t>(bits), static_cast<uint32_t>(bits >> 32), &n, &t, &third);
            EXPECT_EQ(n, number);
            EXPECT_EQ(t, type);
            EXPECT_EQ(third, 0);
        }
    }
    // the type sits above bit 32, so line numbers above 4294967295 are common
    EXPECT_EQ(GetIntLineNo(5, 1, 0), int64_t(4294967301));
    // The number is not sign-extended into the type: -1 with type 0 fills just the low 32 bits and
    // gives 4294967295. With type -1 as well all 64 bits are set, which is -1.
    EXPECT_EQ(GetIntLineNo(-1, 0, 0), int64_t(4294967295));
    EXPECT_EQ(GetIntLineNo(-1, -1, 0), int64_t(-1));
    EXPECT_EQ(GetIntLineNo(0, INT32_MIN, 0), INT64_MIN);
    EXPECT_EQ(GetIntLineNo(12, 0, 0), 12);
}

TEST(StandinConvert, BlanksAndExtensions) {
    // The text is changed in place, so it has to be a writable array and not a string literal.
    // Tabs are removed as well as spaces.
    char text[] = " a b\tc  d ";
    DelAllBlank(text);
    EXPECT_STREQ(text, "abcd");
    char blank[] = "   ";
    DelAllBlank(blank);
    EXPECT_STREQ(blank, "");

    struct Case {
        const char* name;
        int size;
        const char* ext;
    };
    // The extension runs from the last dot, dot and case kept, but only if no slash or backslash
    // follows it: dir.x/survey has none. The size counts the terminator, so 3 leaves room for .g
    // and 1 for nothing.
    const Case cases[] = {
        {"survey.GbN", 16, ".GbN"},       {"dir.x/survey", 16, ""},     {"a/b.c/name.gbn", 16, ".gbn"},
        {"c:\\dir.x\\name", 16, ""},      {"name.", 16, "."},           {"archive.tar.gz", 16, ".gz"},
        {"survey.gbn", 3, ".g"},          {"survey.gbn", 1, ""},        {"", 16, ""},
    };
    for (const Case& c : cases) {
        char buffer[16];
        // Filling the buffer first means that the terminator has to come from the function, even
        // for an empty result.
        std::memset(buffer, 'X', sizeof buffer);
        GetFileExtName(c.name, buffer, c.size);
        EXPECT_STREQ(buffer, c.ext) << c.name << " in " << c.size;
    }
}

}  // namespace
