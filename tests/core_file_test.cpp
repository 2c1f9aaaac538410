// The format core read without a host: listing a file, loading lines,
// channels and fid ranges, and the refusals of malformed files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "gbn/core/file.h"
#include "support/gbn_builder.h"

using namespace gbn::core;
using gbntest::Bytes;
using gbntest::GbnBuilder;

namespace {

// A source over bytes the test may change after the open.
class ChangingSource : public ByteSource {
public:
    explicit ChangingSource(Bytes bytes) : data(std::move(bytes)) {}
    int64_t ReadAt(int64_t pos, void* out, int64_t count) override {
        // A read fails as a whole if its end passes failFrom, even if it starts before: with
        // failFrom at block + 30, the 29-byte header at block can still be read by itself.
        if (failFrom >= 0 && pos + count > failFrom) return -1;
        // Made anew for each read, because a resize of data between reads may move its memory or
        // change its length.
        MemorySource m(data.data(), data.size());
        return m.ReadAt(pos, out, count);
    }
    Bytes data;
    int64_t failFrom = -1;  // reads that reach this byte fail
};

// The text plus the one terminator byte, which DefaultHeaderText leaves out; expected positions in
// this file are counted from here.
const size_t kHead = GbnBuilder::DefaultHeaderText().size() + 1;

// Three channels: an old-form int16 with attributes, an array float channel
// of width 3 at 2 hits per fid, a double; three lines in two flights.
Bytes Survey() {
    GbnBuilder b;
    b.Header()
        .Def(" mag  total ", 2, 10, 1)
        .Attr("LABEL", "total field")
        .Attr("class", "mag")
        .Attr("UNITS", "nT")
        .DefArray("EM", 4, 3, 12, 4)
        .Def("magtotal", 5, 8, 2);  // takes the first channel's cleaned name
    // line 10, fids 100..103
    b.Line(10, 0, 0, 7, 2021, 3, 9)
        .Block(0, 2, 100.0, 1.0, std::vector<int16_t>{1, -2, 3, -4})
        .Block(1, 4, 100.0, 0.5, [] {
            std::vector<float> v;
            for (int i = 0; i < 24; ++i) v.push_back(0.5f * static_cast<float>(i));
            return v;
        }())
        .Block(2, 5, 100.0, 1.0, std::vector<double>{1.25, 2.5, -3.5, 1e10});
    // line 20 version 1 type 2, flight 0, fids -2..-1
    b.Line(20, 1, 2, 0, 2021, 3, 10)
        .Block(0, 2, -2.0, 1.0, std::vector<int16_t>{32767, -32768})
        .Block(1, 4, -2.0, 0.5, std::vector<float>(12, 9.0f))
        .Block(2, 5, -2.0, 1.0, std::vector<double>{7.0, 8.0});
    // line 30, flight 7 again, fids 5..5
    b.Line(30, 0, 0, 7, 2021, 3, 11)
        .Block(0, 2, 5.0, 1.0, std::vector<int16_t>{42})
        .Block(1, 4, 5.0, 0.5, std::vector<float>{1, 2, 3, 4, 5, 6})
        .Block(2, 5, 5.0, 1.0, std::vector<double>{-0.5})
        .End();
    return b.bytes();
}

}  // namespace

TEST(CoreFile, ListsChannelsLinesAndFlights) {
    const Bytes bytes = Survey();
    MemorySource memory(bytes.data(), bytes.size());
    File f;
    Error e;
    ASSERT_TRUE(f.Open(memory, e)) << e.text;
    EXPECT_EQ(f.Date(), " 2012/04/04 ");
    EXPECT_EQ(f.Time(), " 08:54:17   ");
    EXPECT_EQ(f.Database(), " survey.gdb");
    EXPECT_EQ(f.dataOffset(), static_cast<int64_t>(kHead + 81 + 3 * 193 + 85 + 81));

    ASSERT_EQ(f.channels().size(), 3u);
    const Channel& mag = f.channels()[0];
    // Cleaning drops the spaces from the stored name, and the raw one is kept beside it. The clash
    // this makes with the third channel is settled below by the suffix _3.
    EXPECT_EQ(mag.rawName, " mag  total ");
    EXPECT_EQ(mag.name, "magtotal");
    EXPECT_EQ(mag.hostType, HOST_INT16);
    EXPECT_EQ(mag.valueBytes, 2);
    EXPECT_EQ(mag.arrayWidth, 1);
    EXPECT_EQ(mag.hitsPerFid, 1);
    EXPECT_TRUE(mag.def.oldForm);
    EXPECT_EQ(mag.def.showWidth, 10);
    EXPECT_EQ(mag.Label(), "total field");
    EXPECT_EQ(mag.Class(), "mag");
    EXPECT_EQ(mag.Units(), "nT");
    const Channel& em = f.channels()[1];
    EXPECT_EQ(em.name, "EM");
    EXPECT_EQ(em.hostType, HOST_FLOAT32);
    EXPECT_EQ(em.arrayWidth, 3);
    // Width 3 comes from the definition, but the hits per fid come from the block: an increment of
    // 0.5 gives 1 / 0.5 = 2, and 2 × 3 = 6 values per fid.
    EXPECT_EQ(em.hitsPerFid, 2);
    EXPECT_EQ(em.ValuesPerFid(), 6);
    EXPECT_EQ(em.Label(), "");
    EXPECT_EQ(f.channels()[2].name, "magtotal_3");
    EXPECT_EQ(f.channels()[2].hostType, HOST_FLOAT64);
    EXPECT_EQ(f.fidBytes(), 2 + 4 * 6 + 8);

    ASSERT_EQ(f.lines().size(), 3u);
    const struct {
        int32_t number, type, flight, date, start, end;
        int64_t rows, firstRow;
        int flightIndex;
    } want[] = {
        {10, 0, 7, 20210309, 100, 103, 4, 0, 0},
        {201, 3, 9999, 20210310, -2, -1, 2, 4, 1},
        {30, 0, 7, 20210311, 5, 5, 1, 6, 0},
    };
    for (int i = 0; i < 3; ++i) {
        const Line& l = f.lines()[static_cast<size_t>(i)];
        EXPECT_EQ(l.number, want[i].number) << i;
        EXPECT_EQ(l.lineType, want[i].type) << i;
        EXPECT_EQ(l.flight, want[i].flight) << i;
        EXPECT_EQ(l.date, want[i].date) << i;
        EXPECT_EQ(l.startFid, want[i].start) << i;
        EXPECT_EQ(l.endFid, want[i].end) << i;
        EXPECT_EQ(l.rows, want[i].rows) << i;
        EXPECT_EQ(l.firstRow, want[i].firstRow) << i;
        EXPECT_EQ(l.flightIndex, want[i].flightIndex) << i;
    }
    // each line: header, then per channel a block header and fids × fid bytes
    const int64_t line1 = f.dataOffset();
    EXPECT_EQ(f.lines()[0].position, line1);
    // BlockPosition gives the block's header, not its values, so channel 1 lies past the line
    // header, channel 0's header and its 4 × 2 bytes.
    EXPECT_EQ(f.BlockPosition(0, 0), line1 + 29);
    EXPECT_EQ(f.BlockPosition(0, 1), line1 + 29 + 29 + 4 * 2);
    EXPECT_EQ(f.BlockPosition(0, 2), line1 + 29 + 2 * 29 + 4 * 2 + 24 * 4);
    EXPECT_EQ(f.lines()[1].position, line1 + 29 + 3 * 29 + 4 * 34);
    EXPECT_EQ(f.lines()[2].end, static_cast<int64_t>(bytes.size()) - 1);
    EXPECT_EQ(f.rows(), 7);

    ASSERT_EQ(f.flights().size(), 2u);
    EXPECT_EQ(f.flights()[0].flight, 7);
    EXPECT_EQ(f.flights()[0].date, 20210309);
    EXPECT_EQ(f.flights()[0].startFid, 5);
    EXPECT_EQ(f.flights()[0].endFid, 103);
    EXPECT_EQ(f.flights()[0].lineCount, 2);
    EXPECT_EQ(f.flights()[1].flight, 9999);
    EXPECT_EQ(f.flights()[1].firstLine, 1);
}

TEST(CoreFile, OpenReadsHeadersNotValues) {
    // 6 lines of two channels of 40,000 doubles: 3.8 MB of values
    GbnBuilder b;
    b.Header().Def("A", 5).Def("B", 5);
    // 320,000 bytes a block, so a reader that went through the values to reach the next header
    // could not stay under the limit of 184,320 bytes below.
    const std::vector<double> values(40000, 1.0);
    for (int line = 1; line <= 6; ++line)
        b.Line(line, 0, 0, 1, 2020, 1, 1).Block(0, 5, 0.0, 1.0, values).Block(1, 5, 0.0, 1.0, values);
    b.End();
    MemorySource memory(b.bytes().data(), b.size());
    CountingSource counting(memory);
    File f;
    Error e;
    ASSERT_TRUE(f.Open(counting, e)) << e.text;
    EXPECT_EQ(f.lines().size(), 6u);
    // a few KiB around each of the 18 headers, never the values between them
    EXPECT_LT(counting.bytes(), 20 * 8 * 1024 + 2 * 10240);
    EXPECT_GT(b.size(), 3800000u);
}

TEST(CoreFile, LoadsChosenChannelsAndFidsReadingOnlyThem) {
    const Bytes bytes = Survey();
    MemorySource memory(bytes.data(), bytes.size());
    CountingSource counting(memory);
    File f;
    Error e;
    ASSERT_TRUE(f.Open(counting, e)) << e.text;

    // fids 101..102 of line 10: two int16 values and 12 floats
    std::vector<int16_t> mag(2, 0);
    std::vector<float> em(12, -1.0f);
    // The order is not that of the file: each entry names its channel and its own memory, and the
    // sizes are in bytes, 12 × 4 and 2 × 2.
    const Destination d[] = {{1, em.data(), 48, 0}, {0, mag.data(), 4, 0}};
    counting.Reset();
    LoadOptions exact;
    exact.readAhead = false;
    ASSERT_TRUE(f.Load(0, d, 2, FidRange{101, 102}, e, exact)) << e.text;
    EXPECT_EQ(mag, (std::vector<int16_t>{-2, 3}));
    EXPECT_EQ(em, (std::vector<float>{3, 3.5f, 4, 4.5f, 5, 5.5f, 6, 6.5f, 7, 7.5f, 8, 8.5f}));
    // 110 bytes: each block's header is read again, to check it against the index, and then only
    // the values of the two fids.
    EXPECT_EQ(counting.bytes(), 29 + 48 + 29 + 4);

    // a whole line, the way a host loads it
    std::vector<double> d2(2);
    const Destination whole{2, d2.data(), 16, 0};
    ASSERT_TRUE(f.Load(1, &whole, 1, AllFids, e)) << e.text;
    EXPECT_EQ(d2, (std::vector<double>{7.0, 8.0}));
    std::vector<int16_t> m2(2);
    const Destination clipped{0, m2.data(), 4, 0};
    // The range is cut to the line's own fids -2..-1, so room for two values is enough. A range
    // that misses the line altogether is refused, as LoadRefusesWrongArgumentsWithoutWriting
    // shows.
    ASSERT_TRUE(f.Load(1, &clipped, 1, FidRange{-100, 100}, e)) << e.text;
    EXPECT_EQ(m2, (std::vector<int16_t>{32767, -32768}));
}

TEST(CoreFile, LoadsConvertedValues) {
    const Bytes bytes = Survey();
    MemorySource memory(bytes.data(), bytes.size());
    File f;
    Error e;
    ASSERT_TRUE(f.Open(memory, e)) << e.text;
    std::vector<double> mag(4);
    std::vector<int32_t> dbl(4);
    std::vector<uint8_t> small(2);
    // Bytes are counted in the type asked for, not the stored one: four int16 values become 4 × 8
    // = 32 bytes, four doubles 4 × 4 = 16.
    const Destination d[] = {
        {0, mag.data(), 32, HOST_FLOAT64},
        {2, dbl.data(), 16, HOST_INT32},
    };
    for (bool readAhead : {true, false}) {
        LoadOptions o;
        o.readAhead = readAhead;
        ASSERT_TRUE(f.Load(0, d, 2, AllFids, e, o)) << e.text;
        EXPECT_EQ(mag, (std::vector<double>{1, -2, 3, -4}));
        // halves away from zero; beyond the range saturates
        EXPECT_EQ(dbl, (std::vector<int32_t>{1, 3, -4, std::numeric_limits<int32_t>::max()}));
    }
    // The int16 extremes 32767 and -32768 lie outside 0..255 and go to the nearest end, 255 and 0.
    const Destination u8{0, small.data(), 2, HOST_UINT8};
    ASSERT_TRUE(f.Load(1, &u8, 1, AllFids, e)) << e.text;
    EXPECT_EQ(small, (std::vector<uint8_t>{255, 0}));
}

TEST(CoreFile, LoadRefusesWrongArgumentsWithoutWriting) {
    const Bytes bytes = Survey();
    MemorySource memory(bytes.data(), bytes.size());
    File f;
    Error e;
    ASSERT_TRUE(f.Open(memory, e)) << e.text;
    std::vector<int16_t> room(4, 99);
    // Each case is a good call but for one thing. Four fids of int16 need 8 bytes, so 6 is too
    // little; the range 200..300 misses fids 100..103 altogether.
    const struct {
        const char* what;
        int line;
        Destination d;
        FidRange range;
    } cases[] = {
        {"line past the end", 3, {0, room.data(), 8, 0}, AllFids},
        {"negative line", -1, {0, room.data(), 8, 0}, AllFids},
        {"channel past the table", 0, {3, room.data(), 8, 0}, AllFids},
        {"room for 3 of 4 values", 0, {0, room.data(), 6, 0}, AllFids},
        {"no memory given", 0, {0, nullptr, 8, 0}, AllFids},
        {"unknown type", 0, {0, room.data(), 8, 9}, AllFids},
        {"fids outside the line", 0, {0, room.data(), 8, 0}, FidRange{200, 300}},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(f.Load(c.line, &c.d, 1, c.range, e)) << c.what;
        EXPECT_EQ(e.code, ERR_ARGUMENT) << c.what;
        EXPECT_NE(e.text[0], 0) << c.what;
        EXPECT_EQ(room, std::vector<int16_t>(4, 99)) << c.what;
    }
}

TEST(CoreFile, LoadReportsAFileThatChangedOrCannotBeRead) {
    ChangingSource source(Survey());
    File f;
    Error e;
    ASSERT_TRUE(f.Open(source, e)) << e.text;
    // Line index 2 has a single fid, so its EM block is a 29-byte header and 6 × 4 = 24 bytes of
    // values, as the room and the cuts below assume.
    const int64_t block = f.BlockPosition(2, 1);
    std::vector<float> em(6);
    const Destination d{1, em.data(), 24, 0};
    for (bool readAhead : {true, false}) {
        LoadOptions o;
        o.readAhead = readAhead;
        ChangingSource changed(source.data);
        File g;
        // The open comes before the damage, so the index is good and only the check that Load
        // makes of the block can notice.
        ASSERT_TRUE(g.Open(changed, e));
        changed.data[static_cast<size_t>(block) + 1] = 0;  // the block now claims channel 0
        EXPECT_FALSE(g.Load(2, &d, 1, AllFids, e, o));
        EXPECT_EQ(e.code, ERR_NOT_GBN);
        EXPECT_EQ(e.position, block);
        EXPECT_EQ(e.channel, 1);

        ChangingSource cut(source.data);
        File h;
        ASSERT_TRUE(h.Open(cut, e));
        // Leaves the header whole and 10 of its 24 value bytes: the block is the right one, so the
        // code is ERR_DATA_CUT_SHORT and not ERR_NOT_GBN.
        cut.data.resize(static_cast<size_t>(block) + 29 + 10);
        EXPECT_FALSE(h.Load(2, &d, 1, AllFids, e, o));
        EXPECT_EQ(e.code, ERR_DATA_CUT_SHORT);
        EXPECT_EQ(e.position, block);
        EXPECT_EQ(e.line, 2);

        ChangingSource failing(source.data);
        File k;
        ASSERT_TRUE(k.Open(failing, e));
        // The header ends at block + 29 and could be read by itself, the values cannot. A source
        // that fails is reported with the same code as one that ends.
        failing.failFrom = block + 30;
        EXPECT_FALSE(k.Load(2, &d, 1, AllFids, e, o));
        EXPECT_EQ(e.code, ERR_DATA_CUT_SHORT);
    }
}

TEST(CoreFile, MalformedFilesAreRefusedWithCodeAndPosition) {
    const int64_t H = static_cast<int64_t>(kHead);
    auto head = [] {
        GbnBuilder b;
        b.Header();
        return b;
    };
    // two channels: int32, and float of width 2; a line of 2 fids is 29 + 37 + 45 bytes
    auto good = [](GbnBuilder& b) -> GbnBuilder& { return b.Def("A", 3).DefArray("B", 4, 2); };
    auto line = [](GbnBuilder& b, int32_t number = 1) -> GbnBuilder& {
        return b.Line(number, 0, 0, 1, 2020, 1, 1)
            .Block(0, 3, 10, 1.0, std::vector<int32_t>{1, 2})
            .Block(1, 4, 10, 1.0, std::vector<float>{1, 2, 3, 4});
    };
    const int64_t T = H + 81 + 85;  // the first line header
    const int64_t L = 29 + 37 + 45;  // one good line
    struct Case {
        const char* what;
        Bytes bytes;
        int code;
        // The refused record's first byte, or the place where one was expected. Faults of a line
        // as a whole, such as blocks that do not cover the same fids, point to its line header; a
        // zero in the text header points to the zero itself, and an empty file has -1.
        int64_t position;
        int line;
    };
    // ERR_DATA_CUT_SHORT is for a block whose count promises more values than the file holds, such
    // as 1,000,000 int32 values over 8 bytes; a file that stops where a record should begin is
    // ERR_NOT_GBN. In the 32-bit case it is the joined number that is too large: 300,000,000 × 10
    // + 1 = 3,000,000,001, past 2,147,483,647.
    std::vector<Case> cases;
    auto add = [&](const char* what, GbnBuilder& b, int code, int64_t position, int lineIndex = -1) {
        cases.push_back({what, b.bytes(), code, position, lineIndex});
    };
    auto raw = [&](const char* what, const std::string& text, int code, int64_t position) {
        cases.push_back({what, Bytes(text.begin(), text.end()), code, position, -1});
    };
    raw("empty file", "", ERR_NOT_GBN, -1);
    raw("other content", "GBN? no\x1a", ERR_NOT_GBN, 0);
    raw("mixed-case signature", "Oasis Binary Data\x1a", ERR_NOT_GBN, 0);
    // The text fills the first 10,240 bytes, 17 + 10,223, so the terminator comes one byte too
    // late to be accepted.
    raw("terminator past 10,240", "OASIS BINARY DATA" + std::string(10240 - 17, ' ') + "\x1a", ERR_NOT_GBN, 0);
    raw("zero byte before the terminator", std::string("OASIS BINARY DATA  \0\x1a", 21), ERR_NOT_GBN, 19);
    { GbnBuilder b = head(); add("ends after the header", b, ERR_NOT_GBN, H); }
    { GbnBuilder b = head(); b.Attr("LABEL", "x").Def("A", 3); add("attribute before any definition", b, ERR_ATTRIBUTE_FIRST, H); }
    { GbnBuilder b = head(); good(b).End(); add("end record in the channel table", b, ERR_NOT_GBN, T); }
    { GbnBuilder b = head(); b.Def("A", 3).Def("B", 6); line(b); add("data type code 6", b, ERR_NOT_GBN, H + 81); }
    { GbnBuilder b = head(); b.Def("A", 3).DefArray("B", 4, 0); line(b); add("array width 0", b, ERR_NOT_GBN, H + 81); }
    { GbnBuilder b = head(); b.Def("A", 3).Raw({5, 'L'}); add("attribute cut short", b, ERR_NOT_GBN, H + 81); }
    { GbnBuilder b = head(); good(b).Block(0, 3, 0, 1, std::vector<int32_t>{1}); add("data block right after the table", b, ERR_NOT_GBN, T, 0); }
    { GbnBuilder b = head(); good(b).Raw({2, 1, 0, 0}); add("line header cut short", b, ERR_NOT_GBN, T, 0); }
    { GbnBuilder b = head(); good(b); line(b); add("ends after the first line", b, ERR_NOT_GBN, T + L, 0); }
    { GbnBuilder b = head(); good(b); line(b).Byte(7); add("unknown record inside the first line", b, ERR_NOT_GBN, T + L, 0); }
    { GbnBuilder b = head(); good(b).Line(1, 0, 0, 1, 2020, 1, 1).Block(2, 3, 0, 1, std::vector<int32_t>{1}).End(); add("channel index past the table", b, ERR_NOT_GBN, T + 29, 0); }
    { GbnBuilder b = head(); good(b); line(b); line(b, 2).Byte(8); add("unknown record inside a later line", b, ERR_NOT_GBN, T + 2 * L, 1); }
    { GbnBuilder b = head(); good(b); line(b); b.Line(2, 0, 0, 1, 2020, 1, 1).Block(1, 4, 10, 1.0, std::vector<float>{1, 2, 3, 4}).End(); add("blocks out of channel order", b, ERR_NOT_GBN, T + L + 29, 1); }
    { GbnBuilder b = head(); good(b); line(b); b.Line(2, 0, 0, 1, 2020, 1, 1).Block(0, 3, 0, 1, std::vector<int32_t>{1, 2}).Block(1, 4, 0, 1, std::vector<float>{1, 2}).End(); add("a block that does not cover the line's fids", b, ERR_NOT_GBN, T + L, 1); }
    { GbnBuilder b = head(); good(b); line(b); b.Line(2, 0, 0, 1, 2020, 1, 1).Block(0, 3, 0, 0.0, std::vector<int32_t>{1, 2}).End(); add("zero increment in a later line", b, ERR_NOT_GBN, T + L + 29, 1); }
    { GbnBuilder b = head(); good(b); line(b); b.Line(2, 0, 0, 1, 2020, 1, 1).Block(0, 3, 10, 1, std::vector<int32_t>{1, 2}).Block(1, 4, 10, 0.0, std::vector<float>{1, 2, 3, 4}).End(); add("zero increment of the second channel in a later line", b, ERR_NOT_GBN, T + L + 29 + 37, 1); }
    { GbnBuilder b = head(); good(b); line(b); b.Line(2, 0, 0, 1, 2020, 1, 1).Block(0, 3, 0, 1, 2, Bytes(5, 0)); add("values cut short", b, ERR_DATA_CUT_SHORT, T + L + 29, 1); }
    { GbnBuilder b = head(); good(b).Line(1, 0, 0, 1, 2020, 1, 1).Block(0, 3, 0, 1, 1000000, Bytes(8, 0)).End(); add("a count the file cannot hold", b, ERR_DATA_CUT_SHORT, T + 29, 0); }
    { GbnBuilder b = head(); good(b).Line(300000000, 1, 0, 1, 2020, 1, 1).Block(0, 3, 0, 1, std::vector<int32_t>{1}).Block(1, 4, 0, 1, std::vector<float>{1, 2}).End(); add("line number past 32 bits", b, ERR_NOT_GBN, T, 0); }
    { GbnBuilder b = head(); b.Def("A", 3).Line(1, 0, 0, 1, 2020, 1, 1).Block(0, 3, 1e10, 1, std::vector<int32_t>{1, 2}).End(); add("start fid out of range", b, ERR_NOT_GBN, H + 81 + 29, 0); }
    { GbnBuilder b = head(); good(b); line(b).Byte(4); add("a definition after the first line", b, ERR_NOT_GBN, T + L, 0); }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemorySource memory(c.bytes.data(), c.bytes.size());
        File f;
        Error e;
        EXPECT_FALSE(f.Open(memory, e));
        EXPECT_EQ(e.code, c.code) << e.text;
        EXPECT_EQ(e.position, c.position) << e.text;
        EXPECT_EQ(e.line, c.line) << e.text;
        EXPECT_NE(e.text[0], 0);
    }
}

TEST(CoreFile, AReadThatFailsIsNotTheEndOfTheLines) {
    ChangingSource source(Survey());
    File f;
    Error e;
    ASSERT_TRUE(f.ReadHead(source, e) && f.ReadRecordFormat(e)) << e.text;
    // The first line's 252 bytes on from the data offset. The failure starts 10 bytes into the
    // next line header, where a walk that took a failed read for the end would stop content with
    // one line.
    const int64_t second = f.dataOffset() + 29 + 3 * 29 + 4 * 34;
    source.failFrom = second + 10;
    EXPECT_FALSE(f.IndexLines(e));
    EXPECT_EQ(e.code, ERR_NOT_GBN);
    EXPECT_GE(e.position, f.dataOffset());
    // The same File goes on after the refusal: the head and formats need no second reading, and a
    // count of exactly 3 shows that nothing of the failed walk is left in the list.
    source.failFrom = -1;
    EXPECT_TRUE(f.IndexLines(e)) << e.text;
    EXPECT_EQ(f.lines().size(), 3u);
}

TEST(CoreFile, MaxRowsRefusesTooManyFids) {
    const Bytes bytes = Survey();
    MemorySource memory(bytes.data(), bytes.size());
    File f;
    Error e;
    OpenOptions o;
    // The limit is on the sum over lines, 4 + 2 + 1 = 7: a limit of 6 is passed at line index 2,
    // and 7 itself is still allowed.
    o.maxRows = 6;
    EXPECT_FALSE(f.Open(memory, e, o));
    EXPECT_EQ(e.code, ERR_NOT_GBN);
    EXPECT_EQ(e.line, 2);
    o.maxRows = 7;
    EXPECT_TRUE(f.Open(memory, e, o)) << e.text;
}

TEST(CoreFile, EveryReadPathGivesTheStoredValues) {
    // runs around the loader's seams, as fid ranges at the end of a long
    // line: within the window, its whole size, past it, all of the block;
    // a short line read whole with its headers; a conversion of two pieces
    const int sizes[] = {3, 16000, 16384, 70000, 600000};
    GbnBuilder b;
    b.Header();
    // One channel for each entry of sizes, which is read at the channel's index below; W comes
    // sixth, for the conversion.
    for (size_t c = 0; c < 5; ++c) b.Def("C" + std::to_string(c), 3);
    b.Def("W", 2);
    auto value = [](int channel, int i) {
        // Widened before the product, as 599,999 × 7919 is about 4.75 billion, past 32 bits. The
        // result stays within -1,000,000,000..999,999,999, and the channel's term makes the same
        // row differ between channels, so values from a wrong block show.
        return static_cast<int32_t>((static_cast<int64_t>(i) * 7919 + channel * 104729) % 2000000000 - 1000000000);
    };
    // i * 37 alone repeats after 65,536 values; the i / 1024 term has added 64 by then, so a piece
    // taken from the wrong place is noticed.
    auto wide = [](int i) { return static_cast<int16_t>((i * 37 + i / 1024) % 65536 - 32768); };
    for (int line = 0; line < 2; ++line) {
        b.Line(line + 1, 0, 0, 1, 2020, 1, 1);
        const int fids = line == 0 ? 600000 : 3;
        for (int c = 0; c < 5; ++c) {
            std::vector<int32_t> v;
            for (int i = 0; i < fids; ++i) v.push_back(value(c, i));
            b.Block(c, 3, 0, 1.0, v);
        }
        std::vector<int16_t> w;
        for (int i = 0; i < fids; ++i) w.push_back(wide(i));
        b.Block(5, 2, 0, 1.0, w);
    }
    b.End();
    MemorySource memory(b.bytes().data(), b.size());
    File f;
    Error e;
    ASSERT_TRUE(f.Open(memory, e)) << e.text;
    for (bool readAhead : {true, false}) {
        LoadOptions o;
        o.readAhead = readAhead;
        for (int line = 0; line < 2; ++line) {
            for (int c = 0; c < 5; ++c) {
                const int64_t n = line == 0 ? sizes[c] : 3;
                // Fids start at 0, so a row's number is its fid, and the range ends with the
                // line's last: 16,000 values are fids 584,000..599,999.
                const int64_t first = line == 0 ? 600000 - n : 0;
                std::vector<int32_t> got(static_cast<size_t>(n), 0);
                const Destination d{c, got.data(), n * 4, 0};
                ASSERT_TRUE(f.Load(line, &d, 1, FidRange{first, first + n - 1}, e, o)) << e.text;
                for (int64_t i = 0; i < n; ++i)
                    ASSERT_EQ(got[static_cast<size_t>(i)], value(c, static_cast<int>(first + i)))
                        << "line " << line << " channel " << c << " value " << i << " read ahead " << readAhead;
            }
            const int64_t n = f.lines()[static_cast<size_t>(line)].rows;
            std::vector<double> got(static_cast<size_t>(n), 0);
            const Destination d{5, got.data(), n * 8, HOST_FLOAT64};
            ASSERT_TRUE(f.Load(line, &d, 1, AllFids, e, o)) << e.text;
            for (int64_t i = 0; i < n; ++i)
                ASSERT_EQ(got[static_cast<size_t>(i)], wide(static_cast<int>(i))) << "value " << i;
        }
    }
}

TEST(CoreFile, SmallBlocksOfEverySizeReadBackWithoutSpilling) {
    // lines of 0 to 70 fids: blocks of every size the loader moves without
    // a call, and past it, each into room one guard longer than it needs
    const int kLines = 71;
    auto a = [](int line, int i) { return static_cast<int8_t>((line * 31 + i * 7) % 251 - 125); };
    auto w = [](int line, int i) { return static_cast<int16_t>(line * 1000 + i * 3 - 20000); };
    GbnBuilder b;
    b.Header();
    b.Def("A", 0).Def("W", 2);
    for (int line = 0; line < kLines; ++line) {
        b.Line(line + 1, 0, 0, 1, 2020, 1, 1);
        std::vector<int8_t> av;
        std::vector<int16_t> wv;
        for (int i = 0; i < line; ++i) {
            av.push_back(a(line, i));
            wv.push_back(w(line, i));
        }
        b.Block(0, 0, 10, 1.0, av).Block(1, 2, 10, 1.0, wv);
    }
    b.End();
    MemorySource memory(b.bytes().data(), b.size());
    File f;
    Error e;
    ASSERT_TRUE(f.Open(memory, e)) << e.text;
    ASSERT_EQ(f.lines().size(), static_cast<size_t>(kLines));
    const unsigned char guard = 0xA5;
    for (int line = 1; line < kLines; ++line) {
        std::vector<unsigned char> av(static_cast<size_t>(line) + 1, guard), wv(2 * static_cast<size_t>(line) + 2, guard);
        // The stated room leaves the guard out, so a copy that moves more bytes than the block has
        // overwrites it.
        const Destination d[2] = {{0, av.data(), line, 0}, {1, wv.data(), 2 * line, 0}};
        ASSERT_TRUE(f.Load(line, d, 2, AllFids, e)) << e.text;
        for (int i = 0; i < line; ++i) {
            ASSERT_EQ(static_cast<int8_t>(av[static_cast<size_t>(i)]), a(line, i)) << "line " << line << " value " << i;
            int16_t v;
            std::memcpy(&v, wv.data() + 2 * i, 2);
            ASSERT_EQ(v, w(line, i)) << "line " << line << " value " << i;
        }
        EXPECT_EQ(av.back(), guard) << "line " << line;
        EXPECT_EQ(wv[wv.size() - 1], guard) << "line " << line;
        EXPECT_EQ(wv[wv.size() - 2], guard) << "line " << line;
    }
}

TEST(CoreFile, ReadsAFileOnDisk) {
    // Declared first, so it is destroyed after source, which has a file in it open.
    gbntest::TempDir dir;
    FileSource source;
    ASSERT_TRUE(source.Open(dir.Write("survey.gbn", Survey())));
    File file;
    Error error;
    ASSERT_TRUE(file.Open(source, error)) << error.text;
    std::vector<double> mag(static_cast<size_t>(file.ValueCount(0, 2)));
    const Destination d{2, mag.data(), static_cast<int64_t>(mag.size()) * 8, HOST_FLOAT64};
    ASSERT_TRUE(file.Load(0, &d, 1, AllFids, error)) << error.text;
    EXPECT_EQ(mag, (std::vector<double>{1.25, 2.5, -3.5, 1e10}));
}
