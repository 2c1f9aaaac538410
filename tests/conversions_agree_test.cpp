// The format core's value conversions and the stand-in host's are kept
// apart (the core may use nothing of a host), so one table of inputs goes
// through both: for every pair of the ten host types, each input converts
// to the same bytes in both, and to the value the host's rules give,
// worked out here in long double from the rules alone.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "gbn/core/file.h"
#include "host/qxbase.h"

namespace {

// The tests hand the same number, to.code or from.code, to both converters, so a pair means the
// same thing on each side only while the two sets of codes agree. A code changed on one side stops
// the build here instead of showing up later as a puzzling difference of bytes.
static_assert(int(HT_INT8) == int(gbn::core::HOST_INT8) &&
                  int(HT_UINT8) == int(gbn::core::HOST_UINT8) &&
                  int(HT_INT16) == int(gbn::core::HOST_INT16) &&
                  int(HT_UINT16) == int(gbn::core::HOST_UINT16) &&
                  int(HT_INT32) == int(gbn::core::HOST_INT32) &&
                  int(HT_UINT32) == int(gbn::core::HOST_UINT32) &&
                  int(HT_INT64) == int(gbn::core::HOST_INT64) &&
                  int(HT_UINT64) == int(gbn::core::HOST_UINT64) &&
                  int(HT_FLOAT32) == int(gbn::core::HOST_FLOAT32) &&
                  int(HT_FLOAT64) == int(gbn::core::HOST_FLOAT64),
              "the core names the host's types by the host's codes");

// One row of the table both tests loop over. bytes sizes the result buffers; min and max are read
// only by IntegerRule, so the zeros in the float rows never act as limits. The limits are exact
// only where long double has at least 64 significant bits: with 53, 18446744073709551615 would
// round up to 2^64.
struct Type {
    int code;
    const char* name;
    int bytes;
    bool isFloat;
    long double min, max;  // of an integer type
};

// A row added here also needs its case in Value, Inputs and the switch that builds want, since
// their default branches take any other code for float64 or uint64. The expected 100 pairs is this
// table's ten rows squared.
const Type kTypes[] = {
    {HT_INT8, "int8", 1, false, -128.0L, 127.0L},
    {HT_UINT8, "uint8", 1, false, 0.0L, 255.0L},
    {HT_INT16, "int16", 2, false, -32768.0L, 32767.0L},
    {HT_UINT16, "uint16", 2, false, 0.0L, 65535.0L},
    {HT_INT32, "int32", 4, false, -2147483648.0L, 2147483647.0L},
    {HT_UINT32, "uint32", 4, false, 0.0L, 4294967295.0L},
    {HT_INT64, "int64", 8, false, -9223372036854775808.0L, 9223372036854775807.0L},
    {HT_UINT64, "uint64", 8, false, 0.0L, 18446744073709551615.0L},
    {HT_FLOAT32, "float32", 4, true, 0, 0},
    {HT_FLOAT64, "float64", 8, true, 0, 0},
};

// Gives the value as it lies in memory, in the machine's byte order. Unlike a comparison of
// values, this keeps 0.0 and -0.0 apart.
template <class T>
std::vector<unsigned char> Bytes(T v) {
    std::vector<unsigned char> b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

// Copies instead of casting the pointer, so p may have any alignment; it must have sizeof(T)
// readable bytes.
template <class T>
T As(const unsigned char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Widens to long double so that one rule can serve all source types. With 64 significant bits
// nothing is lost: int64 9007199254740993, which is 2^53 + 1, keeps its last bit, and FloatRule
// then does the only rounding.
long double Value(const Type& t, const unsigned char* p) {
    switch (t.code) {
    case HT_INT8: return As<int8_t>(p);
    case HT_UINT8: return As<uint8_t>(p);
    case HT_INT16: return As<int16_t>(p);
    case HT_UINT16: return As<uint16_t>(p);
    case HT_INT32: return As<int32_t>(p);
    case HT_UINT32: return As<uint32_t>(p);
    case HT_INT64: return As<int64_t>(p);
    case HT_UINT64: return As<uint64_t>(p);
    case HT_FLOAT32: return As<float>(p);
    default: return As<double>(p);
    }
}

// The inputs of each type, as its bytes: the ends of every range, the
// neighbours of zero, halves on both sides, values just past each float's
// range and at the halfway to the next power, infinities and NaNs of
// either sign.
std::vector<std::vector<unsigned char>> Inputs(const Type& t) {
    const double dInf = std::numeric_limits<double>::infinity();
    const float fInf = std::numeric_limits<float>::infinity();
    // Held as a double so that nextafter below takes a double's step, not a float's: the result is
    // just above FLT_MAX yet still rounds back to it as a float32.
    const double fMax = std::numeric_limits<float>::max();
    switch (t.code) {
    case HT_INT8: return {Bytes<int8_t>(-128), Bytes<int8_t>(-1), Bytes<int8_t>(0), Bytes<int8_t>(1), Bytes<int8_t>(127)};
    case HT_UINT8: return {Bytes<uint8_t>(0), Bytes<uint8_t>(1), Bytes<uint8_t>(127), Bytes<uint8_t>(128), Bytes<uint8_t>(255)};
    case HT_INT16:
        // 256 tells saturation from dropping the high byte: into uint8 it must give 255, where its
        // low byte alone would give 0.
        return {Bytes<int16_t>(-32768), Bytes<int16_t>(-129), Bytes<int16_t>(-128), Bytes<int16_t>(-1),
                Bytes<int16_t>(255), Bytes<int16_t>(256), Bytes<int16_t>(32767)};
    case HT_UINT16: return {Bytes<uint16_t>(0), Bytes<uint16_t>(256), Bytes<uint16_t>(32768), Bytes<uint16_t>(65535)};
    case HT_INT32:
        // 16777217 is 2^24 + 1, the first positive integer a float32 cannot hold. It lies halfway
        // between two floats and goes to the even one, 16777216.
        return {Bytes<int32_t>(INT32_MIN), Bytes<int32_t>(-32769), Bytes<int32_t>(-1), Bytes<int32_t>(65536),
                Bytes<int32_t>(16777217), Bytes<int32_t>(INT32_MAX)};
    case HT_UINT32:
        return {Bytes<uint32_t>(0), Bytes<uint32_t>(65536), Bytes<uint32_t>(2147483648u), Bytes<uint32_t>(UINT32_MAX)};
    case HT_INT64:
        // The low 32 bits of -4294967297 read as -1, while saturation into int32 gives
        // -2147483648, so a conversion that merely truncates is caught.
        return {Bytes<int64_t>(INT64_MIN), Bytes<int64_t>(-4294967297LL), Bytes<int64_t>(-1),
                Bytes<int64_t>(4294967296LL), Bytes<int64_t>(9007199254740993LL), Bytes<int64_t>(INT64_MAX)};
    case HT_UINT64:
        return {Bytes<uint64_t>(0), Bytes<uint64_t>(4294967296ULL), Bytes<uint64_t>(9223372036854775808ULL),
                Bytes<uint64_t>(UINT64_MAX)};
    case HT_FLOAT32:
        // 0.49999997f is the largest float below one half and must round to 0; adding 0.5 in float
        // arithmetic and taking the floor would give 1. The literals 9.2233720e18f and
        // 1.8446744e19f are stored as exactly 2^63 and 2^64, each one past the top of a 64-bit
        // type.
        return {Bytes<float>(0.0f),  Bytes<float>(-0.0f),      Bytes<float>(0.49999997f), Bytes<float>(0.5f),
                Bytes<float>(-0.5f), Bytes<float>(1.5f),       Bytes<float>(-2.5f),       Bytes<float>(127.5f),
                Bytes<float>(-128.5f), Bytes<float>(255.5f),   Bytes<float>(65535.5f),    Bytes<float>(2147483648.0f),
                Bytes<float>(-2147483648.0f), Bytes<float>(4294967296.0f), Bytes<float>(9.2233720e18f),
                Bytes<float>(1.8446744e19f), Bytes<float>(1e30f), Bytes<float>(-1e30f), Bytes<float>(1e-45f),
                Bytes<float>(fInf), Bytes<float>(-fInf), Bytes<float>(std::numeric_limits<float>::quiet_NaN()),
                Bytes<float>(-std::numeric_limits<float>::quiet_NaN())};
    default:
        // 4294967295.4 rounds to the uint32 maximum by itself, while 4294967295.5 rounds to 2^32
        // first and is then clamped to the same result. 0x1.fffffefffffffp+127 is the last double
        // below the halfway point and gives FLT_MAX as a float32; 0x1.ffffffp+127 is the halfway
        // point itself and gives infinity.
        return {Bytes<double>(0.0),  Bytes<double>(-0.0), Bytes<double>(0.49999999999999994), Bytes<double>(0.5),
                Bytes<double>(-0.5), Bytes<double>(2.5),  Bytes<double>(-2.5), Bytes<double>(127.49999999),
                Bytes<double>(-128.5), Bytes<double>(255.5), Bytes<double>(-32768.5), Bytes<double>(65535.4),
                Bytes<double>(2147483647.5), Bytes<double>(-2147483648.5), Bytes<double>(4294967295.4),
                Bytes<double>(4294967295.5), Bytes<double>(9223372036854775808.0),
                Bytes<double>(-9223372036854775808.0), Bytes<double>(18446744073709551616.0),
                Bytes<double>(9007199254740993.0), Bytes<double>(0.1), Bytes<double>(16777217.0),
                Bytes<double>(fMax), Bytes<double>(std::nextafter(fMax, dInf)), Bytes<double>(0x1.fffffefffffffp+127),
                Bytes<double>(0x1.ffffffp+127), Bytes<double>(-0x1.ffffffp+127), Bytes<double>(1e300),
                Bytes<double>(-1e300), Bytes<double>(1e-310), Bytes<double>(dInf), Bytes<double>(-dInf),
                Bytes<double>(std::numeric_limits<double>::quiet_NaN()),
                Bytes<double>(-std::numeric_limits<double>::quiet_NaN())};
    }
}

// The host's rule for a value into an integer type: the nearest integer,
// halves away from zero, saturated; NaN gives 0.
long double IntegerRule(const Type& to, long double v) {
    // Has to come first: every ordered comparison with NaN is false, so it would pass both clamps
    // and reach the caller's integer cast, which is undefined for it.
    if (std::isnan(v)) return 0;
    // Rounding comes before the clamps, and std::round ignores the current rounding mode. Into
    // uint8, 255.5 becomes 256 and then 255, and -0.5 becomes -1 and then 0; infinities are left
    // to the clamps.
    long double r = std::round(v);
    if (r < to.min) r = to.min;
    if (r > to.max) r = to.max;
    return r;
}

// Into float32: the nearest float, the infinities from halfway between
// FLT_MAX and 2^128 on, as IEEE rounding gives; into float64 the nearest
// double. Given as the bytes of the result.
std::vector<unsigned char> FloatRule(const Type& to, long double v) {
    if (to.code == HT_FLOAT64) return Bytes<double>(static_cast<double>(v));
    if (std::isnan(v)) return Bytes<float>(std::numeric_limits<float>::quiet_NaN());
    // FLT_MAX is 2^128 - 2^104, so the halfway point is 2^128 - 2^103, the number written here.
    // The tie itself goes to infinity, hence >= in the test below.
    const long double toInf = 0x1.ffffffp+127L;
    if (std::fabs(v) >= toInf) return Bytes<float>(v > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity());
    // Values in this gap round down to FLT_MAX. Settling them and the larger ones by hand leaves
    // only magnitudes a float can represent for the cast below, as C++ does not define a
    // conversion beyond the float's range.
    if (std::fabs(v) > std::numeric_limits<float>::max())
        return Bytes<float>(v > 0 ? std::numeric_limits<float>::max() : -std::numeric_limits<float>::max());
    return Bytes<float>(static_cast<float>(v));  // one rounding, as from the value itself
}

// Runs from the last byte to the first, so on a little-endian machine the text reads as a number:
// int16 256, stored as 00 01, prints as 0100.
std::string Hex(const std::vector<unsigned char>& b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = b.size(); i-- > 0;) {
        s += digits[b[i] >> 4];
        s += digits[b[i] & 15];
    }
    return s;
}

bool IsNan(const Type& t, const std::vector<unsigned char>& b) {
    return t.isFloat && std::isnan(Value(t, b.data()));
}

TEST(ConversionsAgree, EveryInputOfEveryPairGivesTheSameBytesAndTheHostsRule) {
    int pairs = 0, inputs = 0;
    for (const Type& from : kTypes) {
        for (const Type& to : kTypes) {
            ++pairs;
            for (const std::vector<unsigned char>& in : Inputs(from)) {
                ++inputs;
                const long double v = Value(from, in.data());
                SCOPED_TRACE(std::string(from.name) + " " + Hex(in) + " (" + std::to_string(static_cast<double>(v)) +
                             ") to " + to.name);
                // each converted a value at an odd address, with guards around
                std::vector<unsigned char> core(to.bytes + 2, 0xCC), host(to.bytes + 2, 0xCC);
                std::vector<unsigned char> source(in.size() + 1);
                std::memcpy(source.data() + 1, in.data(), in.size());
                ASSERT_TRUE(gbn::core::ConvertValues(core.data() + 1, to.code, 1, source.data() + 1, from.code));
                ASSERT_TRUE(DataTypeTransform(host.data() + 1, to.code, 1, source.data() + 1, from.code));
                EXPECT_EQ(core.front(), 0xCC);
                EXPECT_EQ(core.back(), 0xCC) << "the core wrote past the value";
                EXPECT_EQ(host.back(), 0xCC) << "the stand-in wrote past the value";
                const std::vector<unsigned char> gotCore(core.begin() + 1, core.end() - 1);
                const std::vector<unsigned char> gotHost(host.begin() + 1, host.end() - 1);

                std::vector<unsigned char> want;
                if (!to.isFloat) {
                    const long double r = IntegerRule(to, v);
                    // IntegerRule has already rounded and clamped r into the target's range, so
                    // these casts change only the type; out of range they would be undefined.
                    switch (to.code) {
                    case HT_INT8: want = Bytes(static_cast<int8_t>(r)); break;
                    case HT_UINT8: want = Bytes(static_cast<uint8_t>(r)); break;
                    case HT_INT16: want = Bytes(static_cast<int16_t>(r)); break;
                    case HT_UINT16: want = Bytes(static_cast<uint16_t>(r)); break;
                    case HT_INT32: want = Bytes(static_cast<int32_t>(r)); break;
                    case HT_UINT32: want = Bytes(static_cast<uint32_t>(r)); break;
                    case HT_INT64: want = Bytes(static_cast<int64_t>(r)); break;
                    default: want = Bytes(static_cast<uint64_t>(r)); break;
                    }
                } else if (to.code == from.code) {
                    want = in;  // into its own type a value stays itself
                } else {
                    want = FloatRule(to, v);
                }

                if (IsNan(to, want)) {
                    // a NaN stays a NaN; its sign and payload are not promised
                    EXPECT_TRUE(IsNan(to, gotCore)) << "the core gives " << Hex(gotCore);
                    EXPECT_TRUE(IsNan(to, gotHost)) << "the stand-in gives " << Hex(gotHost);
                    continue;
                }
                // Compares bytes, not values, so a lost sign of zero counts as a difference:
                // float32 -0.0 must arrive in float64 as -0.0.
                EXPECT_EQ(Hex(gotCore), Hex(gotHost)) << "the core and the stand-in disagree";
                EXPECT_EQ(Hex(gotHost), Hex(want)) << "the rule gives " << static_cast<double>(Value(to, want.data()));
            }
        }
    }
    EXPECT_EQ(pairs, 100);
    std::printf("[ convert ] %d pairs, %d conversions, each through both\n", pairs, inputs);
}

// Many values at once, unaligned, through both: the same bytes, and a
// count of 0 converts nothing.
TEST(ConversionsAgree, RunsOfValuesAndEmptyRuns) {
    // One leading byte to shift the values off alignment, then room for 64 of the widest type, 8
    // bytes each.
    std::vector<unsigned char> source(1 + 8 * 64);
    // Since 37 is odd, any 256 bytes in a row take each byte value once, beginning 11, 48, 85. The
    // same bytes are read as every source type, so a float source may hold NaNs.
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<unsigned char>(i * 37 + 11);
    for (const Type& from : kTypes) {
        for (const Type& to : kTypes) {
            std::vector<unsigned char> core(1 + to.bytes * 64 + 1, 0xCC), host(core);
            ASSERT_TRUE(gbn::core::ConvertValues(core.data() + 1, to.code, 64, source.data() + 1, from.code));
            ASSERT_TRUE(DataTypeTransform(host.data() + 1, to.code, 64, source.data() + 1, from.code));
            for (size_t i = 0; i < 64; ++i) {
                const std::vector<unsigned char> c(core.begin() + 1 + i * to.bytes, core.begin() + 1 + (i + 1) * to.bytes);
                const std::vector<unsigned char> h(host.begin() + 1 + i * to.bytes, host.begin() + 1 + (i + 1) * to.bytes);
                // Skips only when both results are NaN. If just one is, the bytes differ and the
                // comparison below fails.
                if (IsNan(to, c) && IsNan(to, h)) continue;
                ASSERT_EQ(Hex(c), Hex(h)) << from.name << " to " << to.name << ", value " << i;
            }
            EXPECT_EQ(core.back(), 0xCC);
            EXPECT_EQ(host.back(), 0xCC);
            // A single byte is enough even for an 8-byte target, because a count of 0 must write
            // nothing. The call still has to return true: an empty run is a success, not a
            // refusal.
            unsigned char untouched = 0xCC;
            EXPECT_TRUE(gbn::core::ConvertValues(&untouched, to.code, 0, source.data(), from.code));
            EXPECT_TRUE(DataTypeTransform(&untouched, to.code, 0, source.data(), from.code));
            EXPECT_EQ(untouched, 0xCC);
        }
    }
    // an unknown type is refused by both
    unsigned char out[8] = {};
    // The unknown code stands once as the target and once as the source, each time opposite a
    // valid HT_INT8, so both sides of the check are exercised in each converter.
    EXPECT_FALSE(gbn::core::ConvertValues(out, 9, 1, source.data(), HT_INT8));
    EXPECT_FALSE(DataTypeTransform(out, 9, 1, source.data(), HT_INT8));
    EXPECT_FALSE(gbn::core::ConvertValues(out, HT_INT8, 1, source.data(), 19));
    EXPECT_FALSE(DataTypeTransform(out, HT_INT8, 1, source.data(), 19));
}

}  // namespace
