// Saving a data file held in memory: line headers, block headers and values
// as they stand in the file, the conversions of unsigned 8- and 32-bit
// values, and the progress display.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "writer_fixture.h"

using namespace writertest;

namespace {

// Byte i is (7i + 13 seed + 3) mod 256, so Pattern(3, 1) is 16, 23, 30. The factor 7 is odd, so a
// run repeats only after 256 bytes, and neighbouring seeds start 13 apart, which makes shifted or
// swapped data show up.
Bytes Pattern(size_t n, unsigned seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>((i * 7 + seed * 13 + 3) & 0xFF);
    return b;
}

// The offset is not checked against the size here, so callers establish the length of the bytes
// first.
double F64(const Bytes& b, size_t at) { return le::f64(b.data() + at); }

// The sources are locals of each test, so they are unregistered before the base class's TearDown
// compares the open file and registration counts.
class ExportTest : public WriterTest {
protected:
    std::string path() const { return dir.Path("out.gbn"); }
};

TEST_F(ExportTest, BlockHeaderAndValuesOfOneLine) {
    struct Case {
        int type, hits, channels, startFid, endFid, gbnType;
        int32_t count;
    };
    // The expected count is fids times hits times channels, with both end fids included: 100 to
    // 199 with 4 hits and 2 channels gives 100 * 4 * 2 = 800, and -7 to -4 with 2 hits gives 4 * 2
    // = 8.
    const std::vector<Case> cases = {
        {HT_FLOAT32, 4, 2, 100, 199, 4, 800},
        {HT_FLOAT64, 3, 1, 5, 9, 5, 15},
        {HT_INT32, 1, 3, 0, 0, 3, 3},
        {HT_INT16, 2, 1, -7, -4, 2, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        MemorySource source;
        const _FieldAttribute field = Field("CH", c.type, c.hits, c.channels);
        source.AddField(field);
        const int64_t line = source.AddLine(10, 0, 1, c.startFid, c.endFid);
        const Bytes values = Pattern(static_cast<size_t>(c.count) * field.TypeBytes, 1);
        source.Fill(line, "CH", values);

        ASSERT_TRUE(Save(source.handle(), path(), {field}));
        bool whole = false;
        const std::vector<Record> records = Records(gbntest::ReadFileBytes(path()), &whole);
        EXPECT_TRUE(whole);
        ASSERT_EQ(records.size(), 4u);  // definition, line header, block, end
        const Record& block = records[2];
        ASSERT_EQ(block.type, 3);
        EXPECT_EQ(le::i32(block.body.data() + 0), 0);
        EXPECT_EQ(le::i32(block.body.data() + 4), c.gbnType);
        // Offsets are within the body, which leaves out the type byte: channel at 0, value type at
        // 4, first fid as a double at 8, increment at 16, count at 24.
        EXPECT_EQ(F64(block.body, 8), static_cast<double>(c.startFid));
        // Both sides are compared as raw 64-bit patterns. With 3 hits the increment 1/3 has no
        // exact double, so a detour through a float would be noticed.
        EXPECT_EQ(le::u64(block.body.data() + 16), le::u64(gbntest::ValuesLE(std::vector<double>{1.0 / c.hits}).data()))
            << "the increment is the double nearest to 1 / hits";
        EXPECT_EQ(le::i32(block.body.data() + 24), c.count);
        EXPECT_EQ(block.values, values);
        EXPECT_EQ(records[3].type, 0);
    }
}

TEST_F(ExportTest, UnsignedBytesAndUnsigned32AreWidened) {
    MemorySource source;
    const _FieldAttribute u8 = Field("U8", HT_UINT8), u32 = Field("U32", HT_UINT32);
    source.AddField(u8);
    source.AddField(u32);
    const int64_t small = source.AddLine(1, 0, 1, 0, 1);
    source.Fill(small, "U8", Bytes{0, 255});
    source.Fill(small, "U32", gbntest::ValuesLE(std::vector<uint32_t>{4294967295u, 1u}));
    // a line longer than one round of the widening buffer
    const int n = 600000;
    const int64_t large = source.AddLine(2, 0, 1, 0, n - 1);
    Bytes big8(n);
    std::vector<uint32_t> big32(n);
    for (int i = 0; i < n; ++i) {
        big8[i] = static_cast<unsigned char>(i * 31);
        // An odd multiplier modulo 2^32 gives every i a different value across the whole unsigned
        // range. Already i = 1 gives 2654435761, above the signed maximum, so a signed reading
        // fails.
        big32[i] = static_cast<uint32_t>(i) * 2654435761u;
    }
    source.Fill(large, "U8", big8);
    source.Fill(large, "U32", gbntest::ValuesLE(big32));

    ASSERT_TRUE(Save(source.handle(), path(), {u8, u32}));
    bool whole = false;
    const std::vector<Record> r = Records(gbntest::ReadFileBytes(path()), &whole);
    EXPECT_TRUE(whole);
    // Two definitions, then a header and two blocks for each line, then the end record: 9 in all.
    // The small line's blocks are therefore r[3] and r[4], the large line's r[6] and r[7].
    ASSERT_EQ(r.size(), 2u + 2 * 3 + 1);
    // Offset 64 of a definition holds the channel's type code, from which Records sizes the
    // blocks: code 1 takes two bytes a value, code 5 eight.
    EXPECT_EQ(le::i32(r[0].body.data() + 64), 1);
    EXPECT_EQ(le::i32(r[1].body.data() + 64), 5);

    EXPECT_EQ(le::i32(r[3].body.data() + 4), 1);
    // 255 must become FF 00, low byte first; sign extension would give FF FF.
    EXPECT_EQ(r[3].values, (Bytes{0x00, 0x00, 0xFF, 0x00}));
    EXPECT_EQ(le::i32(r[4].body.data() + 4), 5);
    ASSERT_EQ(r[4].values.size(), 16u);
    // A double holds every 32-bit integer exactly, so plain equality is right; a signed conversion
    // would give -1.
    EXPECT_EQ(F64(r[4].values, 0), 4294967295.0);
    EXPECT_EQ(F64(r[4].values, 8), 1.0);

    ASSERT_EQ(r[6].values.size(), 2u * n);
    ASSERT_EQ(r[7].values.size(), 8u * n);
    // Mismatches are counted rather than expected one by one, so a broken conversion reports one
    // number instead of up to 1.2 million failures.
    int wrong = 0;
    for (int i = 0; i < n; ++i) {
        const unsigned widened = r[6].values[2 * i] | r[6].values[2 * i + 1] << 8;
        if (widened != big8[i]) ++wrong;
        if (F64(r[7].values, 8 * static_cast<size_t>(i)) != static_cast<double>(big32[i])) ++wrong;
    }
    EXPECT_EQ(wrong, 0);
}

TEST_F(ExportTest, LineHeadersSplitTypeAndDate) {
    struct Case {
        int number, type, flight, date;
        int32_t typeOut, year, month, day;
    };
    // The last four columns are what the header must hold: types 0 and 1 both come out as 0 and
    // type 3 as 2, while 19991231 splits into 1999, 12, 31 and a date of 0 into three zeros.
    const std::vector<Case> cases = {
        {101, 0, 11, 20120404, 0, 2012, 4, 4},
        {102, 1, 12, 0, 0, 0, 0, 0},
        {103, 3, 13, 19991231, 2, 1999, 12, 31},
    };
    MemorySource source;
    const _FieldAttribute a = Field("A", HT_INT8), b = Field("B", HT_INT16);
    source.AddField(a);
    source.AddField(b);
    for (const Case& c : cases) {
        // The date belongs to the flight and the line carries only the flight number, so each case
        // needs a flight of its own for its date to reach the header.
        source.AddFlight(c.flight, c.date);
        const int64_t line = source.AddLine(c.number, c.type, c.flight, 0, 2);
        source.Fill(line, "A", Pattern(3, c.number));
        source.Fill(line, "B", Pattern(6, c.number + 1));
    }
    // exported in the other order: the channel index is the export position
    ASSERT_TRUE(Save(source.handle(), path(), {b, a}));
    bool whole = false;
    const std::vector<Record> r = Records(gbntest::ReadFileBytes(path()), &whole);
    EXPECT_TRUE(whole);
    ASSERT_EQ(r.size(), 2u + 3 * 3 + 1);
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.number);
        // Each line takes three records after the two definitions, so the headers stand at 2, 5
        // and 8, each followed by the blocks of B and A.
        const Record& head = r[2 + 3 * i];
        ASSERT_EQ(head.type, 2);
        const int32_t expected[7] = {c.number, 0, c.typeOut, c.flight, c.year, c.month, c.day};
        for (int k = 0; k < 7; ++k) EXPECT_EQ(le::i32(head.body.data() + 4 * k), expected[k]) << k;
        EXPECT_EQ(le::i32(r[3 + 3 * i].body.data()), 0);
        EXPECT_EQ(r[3 + 3 * i].values, Pattern(6, c.number + 1));
        EXPECT_EQ(le::i32(r[4 + 3 * i].body.data()), 1);
        EXPECT_EQ(r[4 + 3 * i].values, Pattern(3, c.number));
    }
}

TEST_F(ExportTest, SourceWithoutLinesIsHeadAndEndRecord) {
    MemorySource source;
    const _FieldAttribute field = Field("MAG", HT_FLOAT64);
    source.AddField(field);
    ProgressRecorder progress;
    ASSERT_TRUE(Save(source.handle(), path(), {field}));
    const Bytes bytes = gbntest::ReadFileBytes(path());
    ASSERT_EQ(bytes.size(), MaskClock(bytes).size());
    bool whole = false;
    const std::vector<Record> r = Records(bytes, &whole);
    EXPECT_TRUE(whole);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].type, 1);
    EXPECT_EQ(r[1].type, 0);
    // The end record is a single type byte without a body, so it must be the very last byte.
    EXPECT_EQ(r[1].at, bytes.size() - 1);
    // The display is opened and closed even when there are no lines to count.
    EXPECT_EQ(progress.events, (std::vector<std::string>{"init 0 0", "end"}));
}

TEST_F(ExportTest, NoFieldsGivesBareLineHeaders) {
    MemorySource source;
    source.AddLine(7, 0, 1, 0, 9);
    ASSERT_TRUE(Save(source.handle(), path(), {}));
    bool whole = false;
    const std::vector<Record> r = Records(gbntest::ReadFileBytes(path()), &whole);
    EXPECT_TRUE(whole);
    // Without fields there are no definitions, so the line header is the first record.
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].type, 2);
    EXPECT_EQ(r[1].type, 0);
}

TEST_F(ExportTest, ProgressCountsLinesInTheProfileWindow) {
    MemorySource source;
    const _FieldAttribute field = Field("MAG", HT_FLOAT64);
    source.AddField(field);
    for (int i = 0; i < 3; ++i) source.AddLine(10 + i, 0, 1, 0, 4);
    // Only the address of this local matters: it serves as a window handle that no other object
    // shares.
    int window = 0;
    const QXWND previous = SetProfileWinHandle(&window);
    ProgressRecorder progress;
    const bool ok = Save(source.handle(), path(), {field});
    // The old handle goes back before the assertion, because a failing ASSERT_TRUE returns at once
    // and would leave the host holding the address of a dead local.
    SetProfileWinHandle(previous);
    ASSERT_TRUE(ok);
    EXPECT_EQ(progress.events, (std::vector<std::string>{"init 0 3", "set 1", "set 2", "set 3", "end"}));
    // The recorder appends to its three lists together, so one index picks the text, window and
    // owner of the same call.
    for (size_t i = 0; i < progress.events.size(); ++i) {
        EXPECT_EQ(progress.windows[i], static_cast<QXWND>(&window));
        EXPECT_EQ(progress.owners[i], source.handle());
    }
}

TEST_F(ExportTest, RefusedFieldsOrPathCreateNoFile) {
    MemorySource source;
    const _FieldAttribute field = Field("MAG", HT_FLOAT64);
    source.AddField(field);
    ProgressRecorder progress;
    // a field the source does not have
    EXPECT_FALSE(Save(source.handle(), path(), {Field("NONE", HT_FLOAT64)}));
    EXPECT_FALSE(std::filesystem::exists(path()));
    EXPECT_FALSE(Save(source.handle(), dir.Path("no/such/dir/out.gbn"), {field}));
    // The address of a local that was never registered stands for an unknown source handle.
    int unknown = 0;
    EXPECT_FALSE(Save(&unknown, path(), {field}));
    // One recorder watches all three refusals, so this also shows that none of them got as far as
    // opening a display.
    EXPECT_TRUE(progress.events.empty());
}

}  // namespace
