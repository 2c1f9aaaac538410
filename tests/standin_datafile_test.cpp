// The host's data files: the registry, the open sequence and the data file
// a program builds in memory.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host/orvane.h"
#include "host/qxbase.h"
#include "standin_host/column_store.h"
#include "standin_host/standin.h"
#include "support/gbn_builder.h"

namespace {

using gbntest::TempDir;

// The attribute starts zeroed and the copy stops one byte short of the array, so Name is
// terminated for any length. An unknown type gets width 0, and the tests of refusals rely on being
// able to build such an attribute.
_FieldAttribute Field(const char* name, int type, int hits = 1, int channels = 1) {
    _FieldAttribute a{};
    std::strncpy(a.Name, name, sizeof a.Name - 1);
    a.DataType = static_cast<int16_t>(type);
    a.TypeBytes = static_cast<int16_t>(GetQXDataTypeBytes(type));
    a.HitsPerFid = static_cast<int16_t>(hits);
    a.Channels = static_cast<int16_t>(channels);
    a.Visible = 1;
    return a;
}

// Sets only the fids and the flight. The line number goes to WLineInd as its own argument, and the
// rows are worked out by the data file.
_LineIndex Line(int startFid, int endFid, int flight) {
    _LineIndex l{};
    l.StartFid = startFid;
    l.EndFid = endFid;
    l.Flight = flight;
    return l;
}

// A data file of this test's own class, counting how often one is destroyed.
class Counted final : public CDataFile {
public:
    // Shared by all objects of the class, so a test sets it to 0 before it counts.
    static int destroyed;
    // The host destroys a data file through this callback, which must name the object's real
    // class: Release and DeleteKDX end up in this delete.
    Counted() { m_release = [](COrvane* o) { delete static_cast<Counted*>(o); }; }
    ~Counted() { ++destroyed; }
    bool GetFileFormat() override { return false; }
    bool GetLineInfo() override { return false; }
    bool SaveAsProfile(void*, const char*, int, _FieldAttribute*, _OutProfileForm&) override { return false; }
};
int Counted::destroyed = 0;

// Gives each test an empty data file in memory and releases it at the end, together with helpers
// for field A. The file has no lines or fields until the test adds them.
class StandinMemory : public ::testing::Test {
protected:
    void SetUp() override {
        f = QXHost_CreateMemoryDataFile("survey.mem");
        ASSERT_NE(f, nullptr);
    }
    void TearDown() override {
        // A test that hands the file to the registry and deletes it there must set f to null, or
        // it would be released a second time here.
        if (f != nullptr) f->Release();
    }

    // Field A is number 0 with 2 bytes per fid; field B is number 1 with 4 * 2 hits * 3 channels =
    // 24 bytes. Tests depend on this order and on these sizes.
    void AddFields() {
        _FieldAttribute a = Field("A", HT_INT16);
        _FieldAttribute b = Field("B", HT_FLOAT32, 2, 3);
        ASSERT_EQ(f->SetFieldAttribute(a), 1);
        ASSERT_EQ(f->SetFieldAttribute(b), 1);
    }
    // Values of field A over the current line's fids, as 32-bit integers.
    std::vector<int32_t> ReadA(int startFid, int endFid) {
        // Asking for 32-bit integers makes RField convert from whatever type A is stored in, so
        // this also works after a change of the field's type. The line must have been made current
        // before.
        _FieldAttribute a = Field("A", HT_INT32);
        std::vector<int32_t> v(static_cast<size_t>(endFid - startFid + 1), -99);
        EXPECT_TRUE(f->RField(a, startFid, endFid, static_cast<int>(v.size() * 4), v.data()));
        return v;
    }
    // Looking the line up makes it the current one, which WField needs, and it stays current
    // afterwards. The number of values must match the line's fids.
    void WriteA(int64_t line, std::vector<int16_t> values) {
        _LineIndex l{};
        ASSERT_TRUE(f->RLineInd(line, l));
        _FieldAttribute a = Field("A", HT_INT16);
        ASSERT_TRUE(f->WField(a, l.StartFid, l.EndFid, static_cast<int>(values.size() * 2), values.data()));
    }
    // Moves the current line as well: a read that follows without a lookup of its own goes to this
    // line.
    std::vector<int32_t> ReadLineA(int64_t line) {
        _LineIndex l{};
        EXPECT_TRUE(f->RLineInd(line, l));
        return ReadA(l.StartFid, l.EndFid);
    }

    CDataFile* f = nullptr;
};

TEST_F(StandinMemory, FieldsAreAddedChangedAndRemoved) {
    AddFields();
    int n = 0;
    EXPECT_EQ(f->GetNumberOfFields(n), 2);
    EXPECT_EQ(n, 2);
    char b[] = "B", missing[] = "Q";
    EXPECT_EQ(f->GetFieldNo(b), 1);
    EXPECT_EQ(f->GetFieldNo(missing), -1);
    // Room for one character and its terminator, just enough for B.
    char name[2];
    ASSERT_TRUE(f->GetFieldName(1, name, sizeof name));
    EXPECT_STREQ(name, "B");
    EXPECT_FALSE(f->GetFieldName(2, name, sizeof name));
    _FieldAttribute got{};
    ASSERT_EQ(f->GetFieldAttributeByName(b, got), 1);
    EXPECT_EQ(got.TypeBytes, 4);
    EXPECT_EQ(got.HitsPerFid, 2);
    EXPECT_EQ(f->GetFieldAttributeByName(missing, got), 0);
    EXPECT_EQ(f->GetFieldMaxHit(), 2);
    EXPECT_EQ(f->GetFieldMaxChannel(), 3);
    // One fid across all fields: 2 bytes of A and 24 of B make 26.
    EXPECT_EQ(f->GetFieldPerFidBytes(), 2 + 4 * 2 * 3);

    // a wrong width is put right; broken attributes are refused
    _FieldAttribute c = Field("C", HT_INT64);
    c.TypeBytes = 3;
    ASSERT_EQ(f->SetFieldAttribute(c), 1);
    ASSERT_TRUE(f->GetFieldAttribute(2, got));
    EXPECT_EQ(got.TypeBytes, 8);
    // In turn an empty name, a type code without a width, no hits and no channels. None of them
    // may leave a field behind; the count of 3 further down would show it.
    for (_FieldAttribute bad : {Field("", HT_INT8), Field("X", 9), Field("X", HT_INT8, 0), Field("X", HT_INT8, 1, 0)})
        EXPECT_EQ(f->SetFieldAttribute(bad), 0);

    EXPECT_TRUE(f->SetFieldVisible(b, 0));
    EXPECT_FALSE(f->GetFieldVisible(b));
    short width = 0, decimals = 0;
    EXPECT_TRUE(f->SetFieldShowFormat(b, 12, 3));
    EXPECT_TRUE(f->GetFieldShowFormat(b, width, decimals));
    EXPECT_EQ(width, 12);
    EXPECT_EQ(decimals, 3);
    EXPECT_FALSE(f->SetFieldVisible(missing, 1));

    char comment[] = "magnetic field";
    EXPECT_EQ(f->SetFieldComment(b, comment), 1);
    EXPECT_EQ(f->SetFieldComment(missing, comment), 0);
    // Five characters fit beside the terminator, and the result is the number copied, 5, not the
    // full length of the comment.
    char text[6];
    EXPECT_EQ(f->GetFieldComment(b, text, sizeof text), 5);
    EXPECT_STREQ(text, "magne");
    char a[] = "A", renamed[] = "MAG";
    EXPECT_EQ(f->GetFieldComment(a, text, sizeof text), 0);
    EXPECT_FALSE(f->RenameField(b, a)) << "the name is taken";
    ASSERT_TRUE(f->RenameField(b, renamed));
    EXPECT_EQ(f->GetFieldNo(b), -1);
    EXPECT_EQ(f->GetFieldComment(renamed, text, sizeof text), 5) << "the comment follows the field";

    std::vector<_FieldAttribute> list(1);
    // The list has room for one of the three fields, and the call reports how many it copied. With
    // a null list and no room it reports the total instead.
    EXPECT_EQ(f->GetFieldAttributeList(list.data(), 1), 1);
    EXPECT_STREQ(list[0].Name, "A");
    EXPECT_EQ(f->GetFieldAttributeList(nullptr, 0), 3);
    ASSERT_TRUE(f->DelFieldAttribute(a));
    EXPECT_FALSE(f->DelFieldAttribute(a));
    // The renamed field was number 1 and moves down to 0 once A in front of it is gone.
    EXPECT_EQ(f->GetFieldNo(renamed), 0);
    EXPECT_EQ(f->GetNumberOfFields(n), 2);
}

TEST_F(StandinMemory, LinesFlightsAndTheWalk) {
    AddFields();
    // 2 * 4294967296 + 5 = 8589934597. A number cut to 32 bits on its way would come back as 5.
    const int64_t big = GetIntLineNo(5, 2, 0);  // above 4294967295
    _LineIndex l1 = Line(10, 14, 7), l2 = Line(0, 2, 7), l3 = Line(5, 5, 8);
    ASSERT_TRUE(f->WLineInd(100, l1, 0));
    ASSERT_TRUE(f->WLineInd(big, l2, 0));
    ASSERT_TRUE(f->WLineInd(300, l3, 0));
    int n = 0;
    EXPECT_EQ(f->GetNumberOfLines(n), 3);
    EXPECT_EQ(n, 3);
    // One row per fid: 5 for the first line, 3 for the second and 1 for the third.
    EXPECT_EQ(f->RowTotal, 9);

    // flights are made for the lines and widened to cover them
    EXPECT_EQ(f->GetNumberOfFlights(), 2);
    _FlightIndex fl{};
    // Flight 7 was first made for fids 10 to 14 and then widened by the line from 0 to 2, which
    // gives 0 to 14.
    ASSERT_TRUE(f->GetFlightInd(7, fl));
    EXPECT_EQ(fl.StartFid, 0);
    EXPECT_EQ(fl.EndFid, 14);
    EXPECT_FALSE(f->GetFlightInd(9, fl));
    // The members are flight, date, first fid and last fid. Adding a number that exists replaces
    // that flight's data, here its date, so only flight 9 raises the count to 3.
    _FlightIndex dated = {7, 20120404, 0, 14};
    EXPECT_EQ(f->AddFlight(dated), 1);
    _FlightIndex added = {9, 19991231, 1, 2};
    EXPECT_EQ(f->AddFlight(added), 1);
    EXPECT_EQ(f->GetNumberOfFlights(), 3);
    _FlightIndex list[3] = {};
    EXPECT_EQ(f->GetFlightList(list, 2), 2);
    EXPECT_EQ(list[0].Date, 20120404);
    EXPECT_EQ(list[1].Flight, 8);
    EXPECT_EQ(list[2].Flight, 0) << "copies no more than asked";

    // -1 the first line, 0 the next, the end mark past the last
    _LineIndex got{};
    std::vector<int64_t> walked;
    std::vector<int> rows;
    // The loop is ended by the mark in LineNo, not by the result: ok is checked inside, so a
    // failure before the mark is reported instead of quietly ending the walk.
    for (bool ok = f->RLineInd(-1, got); got.LineNo != -32767; ok = f->RLineInd(0, got)) {
        ASSERT_TRUE(ok);
        walked.push_back(got.LineNo);
        rows.push_back(got.StartRow);
        rows.push_back(got.EndRow);
    }
    EXPECT_EQ(walked, (std::vector<int64_t>{100, big, 300}));
    // Start and end row of each line in turn. Lines follow one another in the columns without
    // gaps: 5 rows, then 3, then 1.
    EXPECT_EQ(rows, (std::vector<int>{0, 4, 5, 7, 8, 8}));
    // Asking again past the end keeps giving false and the end mark.
    EXPECT_FALSE(f->RLineInd(0, got));
    EXPECT_EQ(got.LineNo, -32767);

    ASSERT_TRUE(f->RLineInd(big, got));
    EXPECT_EQ(got.StartFid, 0);
    EXPECT_EQ(got.EndFid, 2);
    EXPECT_EQ(got.Flight, 7);
    ASSERT_TRUE(f->RLineInd(0, got));
    EXPECT_EQ(got.LineNo, 300) << "the line found by number became the current one";
    // A failed lookup also writes the end mark, so nothing of the line found before is left in
    // got.
    EXPECT_FALSE(f->RLineInd(12345, got));
    EXPECT_EQ(got.LineNo, -32767);

    // The last fid lies before the first, so the line is refused and the count stays at 3.
    _LineIndex backwards = Line(5, 3, 1);
    EXPECT_FALSE(f->WLineInd(400, backwards, 0));
    EXPECT_EQ(f->GetNumberOfLines(n), 3);
}

TEST_F(StandinMemory, ValuesGoBackAndForthInTheirOrderAndTypes) {
    AddFields();
    _LineIndex l1 = Line(10, 14, 1), l2 = Line(20, 21, 1);
    ASSERT_TRUE(f->WLineInd(1, l1, 0));
    ASSERT_TRUE(f->WLineInd(2, l2, 0));
    _FieldAttribute a16 = Field("A", HT_INT16);
    std::vector<int16_t> tiny(5);
    // Adding lines does not make one current; only RLineInd does, and without a current line there
    // is nothing to read from.
    EXPECT_FALSE(f->RField(a16, 10, 14, 10, tiny.data())) << "no current line yet";

    WriteA(1, {1, 2, 3, 4, 5});
    EXPECT_EQ(ReadA(10, 14), (std::vector<int32_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(ReadA(12, 13), (std::vector<int32_t>{3, 4}));

    // B holds 2 hits x 3 channels per fid, the six values of a fid together
    _FieldAttribute b64 = Field("B", HT_FLOAT64, 2, 3);
    std::vector<double> in(12);
    for (size_t i = 0; i < in.size(); ++i) in[i] = 0.5 + static_cast<double>(i);
    // The line starts at fid 10, so fids 11 and 12 take the places 6 to 17 of its 30 values. The
    // rest has never been written and reads as 0.
    ASSERT_TRUE(f->WField(b64, 11, 12, static_cast<int>(in.size() * 8), in.data()));
    _FieldAttribute b32 = Field("B", HT_FLOAT32, 2, 3);
    std::vector<float> out(30, -1.0f);
    ASSERT_TRUE(f->RField(b32, 10, 14, 30 * 4, out.data()));
    for (size_t i = 0; i < out.size(); ++i) {
        const float want = i >= 6 && i < 18 ? static_cast<float>(in[i - 6]) : 0.0f;
        EXPECT_EQ(out[i], want) << "value " << i;
    }

    // refusals: a buffer too small, fids outside the line, an unknown field or type
    EXPECT_FALSE(f->RField(b32, 10, 14, 30 * 4 - 1, out.data()));
    // The claimed size of 100 bytes is ample, so only the fids can be the cause here: 9 lies
    // before the line, 15 past its end, and 13 to 12 runs backwards.
    EXPECT_FALSE(f->RField(a16, 9, 12, 100, tiny.data()));
    EXPECT_FALSE(f->RField(a16, 12, 15, 100, tiny.data()));
    EXPECT_FALSE(f->RField(a16, 13, 12, 100, tiny.data()));
    _FieldAttribute unknown = Field("Q", HT_INT16), badType = Field("A", 9);
    EXPECT_FALSE(f->RField(unknown, 10, 14, 100, tiny.data()));
    EXPECT_FALSE(f->RField(badType, 10, 14, 100, tiny.data()));
    EXPECT_FALSE(f->WField(a16, 10, 14, 9, tiny.data()));

    // as doubles, converted to the stored type on the way in
    std::vector<double> d(5);
    // The Ex calls count values, not bytes: 5 doubles for 5 fids.
    ASSERT_TRUE(f->RFieldEx(a16, 10, 14, 5, d.data()));
    EXPECT_EQ(d, (std::vector<double>{1, 2, 3, 4, 5}));
    // Stored as 16-bit integers these become 4, -3 and 32767: halves go away from zero and 1e9 is
    // cut to the largest value.
    std::vector<double> put = {3.6, -2.5, 1e9};
    ASSERT_TRUE(f->WFieldEx(a16, 11, 13, 3, put.data()));
    EXPECT_EQ(ReadA(10, 14), (std::vector<int32_t>{1, 4, -3, 32767, 5}));
    EXPECT_FALSE(f->RFieldEx(a16, 10, 14, 4, d.data()));

    // the other line has values of its own
    EXPECT_EQ(ReadLineA(2), (std::vector<int32_t>{0, 0}));
    WriteA(2, {8, 9});
    EXPECT_EQ(ReadLineA(1), (std::vector<int32_t>{1, 4, -3, 32767, 5}));
}

// Short spans are copied by a path of their own: every length and offset
// gives exactly the stored bytes, and nothing past them is touched.
TEST_F(StandinMemory, EverySpanOfStoredValuesComesBackExactly) {
    // At one byte per fid the number of fids is also the number of bytes, so each length from 1 to
    // 80 can be tried.
    _FieldAttribute c = Field("C", HT_INT8);
    ASSERT_EQ(f->SetFieldAttribute(c), 1);
    _LineIndex l = Line(100, 179, 1);
    ASSERT_TRUE(f->WLineInd(1, l, 0));
    std::vector<int8_t> stored(80);
    for (size_t i = 0; i < stored.size(); ++i) stored[i] = static_cast<int8_t>(i * 7 + 1);
    // The line must be looked up to become current before the values can be written.
    ASSERT_TRUE(f->RLineInd(1, l));
    ASSERT_TRUE(f->WField(c, 100, 179, 80, stored.data()));
    // Starts 100 to 109 with each length up to the line's end: 80 lengths from the first start,
    // down to 71 from the last.
    for (int start = 100; start < 110; ++start) {
        for (int n = 1; start + n - 1 <= 179; ++n) {
            std::vector<int8_t> out(static_cast<size_t>(n) + 1, 99);
            ASSERT_TRUE(f->RField(c, start, start + n - 1, n, out.data())) << start << " " << n;
            EXPECT_TRUE(std::equal(out.begin(), out.end() - 1, stored.begin() + (start - 100))) << start << " " << n;
            EXPECT_EQ(out.back(), 99) << start << " " << n;
        }
    }
}

// What a read worked out for a field is kept between calls; a change of
// the field's sizes or of the column store, even one made straight in the
// public members, must not be read through what was kept.
TEST_F(StandinMemory, ReadsFollowChangesOfTheFieldsSizesAndOfTheStore) {
    AddFields();
    _LineIndex l1 = Line(1, 3, 1);
    ASSERT_TRUE(f->WLineInd(1, l1, 0));
    WriteA(1, {5, 6, 7});
    _FieldAttribute a16 = Field("A", HT_INT16);
    // Twice as long as the line. A buffer may be larger than needed, and what lies behind the
    // three values read must keep its -1.
    std::vector<int16_t> out(6, -1);
    ASSERT_TRUE(f->RField(a16, 1, 3, 12, out.data()));
    EXPECT_EQ(out, (std::vector<int16_t>{5, 6, 7, -1, -1, -1}));
    // A asked for again after B, as a save does line after line: refused
    // when the buffer is a byte short or the fids leave the line
    _FieldAttribute b = Field("B", HT_FLOAT32, 2, 3);
    std::vector<float> bv(18);
    ASSERT_TRUE(f->RField(b, 1, 3, 18 * 4, bv.data()));
    EXPECT_FALSE(f->RField(a16, 1, 3, 5, out.data()));
    ASSERT_TRUE(f->RField(b, 1, 3, 18 * 4, bv.data()));
    ASSERT_TRUE(f->RField(a16, 2, 3, 4, out.data()));
    EXPECT_EQ(out[0], 6);
    EXPECT_EQ(out[1], 7);

    // twice the values per fid no longer fit the column
    f->FieldAttributes[0].HitsPerFid = 2;
    // The buffer of 12 bytes is enough for 3 fids of 2 values, but the column still has 2 bytes
    // per row where 4 would be needed. The read must be refused on the sizes as they are now, not
    // as they were at the last read.
    _FieldAttribute a16x2 = Field("A", HT_INT16, 2);
    EXPECT_FALSE(f->RField(a16x2, 1, 3, 12, out.data()));
    f->FieldAttributes[0].HitsPerFid = 1;
    ASSERT_TRUE(f->RField(a16, 1, 3, 6, out.data()));
    EXPECT_EQ(out[0], 5);

    // another store of the same shape in place of the file's own
    KelmStore other;
    // Same shape as the file's own store: two columns of 2 and 24 bytes per row and 3 rows.
    // Nothing but the store itself tells a reader that the data has changed.
    ASSERT_TRUE(other.SetColumnCount(2));
    ASSERT_TRUE(other.SetRowBytes(0, 2));
    ASSERT_TRUE(other.SetRowBytes(1, 2 * 3 * 4));
    ASSERT_TRUE(other.SetRowCount(3));
    const int16_t values[3] = {-8, -9, -10};
    std::memcpy(other.GetColumnPointer(0), values, sizeof values);
    CxString* own = f->ColumnStore;
    f->ColumnStore = &other;
    // The result is kept and the file's own store put back before anything is asserted. A failing
    // ASSERT leaves the test at once, and the file would then be released while pointing at a
    // local object.
    const bool read = f->RField(a16, 1, 3, 6, out.data());
    f->ColumnStore = own;
    ASSERT_TRUE(read);
    EXPECT_EQ(out[0], -8);
    EXPECT_EQ(out[2], -10);

    // the file's own store, grown by a line in front of the first: its
    // columns move, and the first line's values with them
    _LineIndex l0 = Line(-2, -1, 1);
    ASSERT_TRUE(f->WLineInd(0, l0, 0));
    EXPECT_EQ(ReadLineA(1), (std::vector<int32_t>{5, 6, 7}));
    ASSERT_TRUE(f->RLineInd(1, l1));
    ASSERT_TRUE(f->RField(a16, 1, 3, 6, out.data()));
    EXPECT_EQ(out[1], 6);
    // the new line's rows follow the first line's in the column: a fid past
    // the first line's end is still refused
    ASSERT_TRUE(f->RField(b, 1, 3, 18 * 4, bv.data()));
    // Fid 4 would fall on row 3, which now belongs to the new line. The buffer is large enough, so
    // the refusal has to come from the line's own end and not from the column's.
    EXPECT_FALSE(f->RField(a16, 1, 4, 12, out.data()));
}

TEST_F(StandinMemory, ChangedAndDeletedLinesKeepValuesWithTheirFids) {
    AddFields();
    _LineIndex l1 = Line(10, 14, 1), l2 = Line(20, 22, 1);
    ASSERT_TRUE(f->WLineInd(1, l1, 0));
    ASSERT_TRUE(f->WLineInd(2, l2, 0));
    WriteA(1, {1, 2, 3, 4, 5});
    WriteA(2, {21, 22, 23});

    // The steps build on each other: each starts from what the one before left. After the first,
    // fids 12 to 16 hold 3, 4, 5, 0, 0, so the second finds 3 and 4 for fids 12 and 13 and zeros
    // before them.
    struct Step {
        int startFid, endFid;
        std::vector<int32_t> line1;
    };
    const Step steps[] = {
        {12, 16, {3, 4, 5, 0, 0}},           // later start and later end
        {8, 13, {0, 0, 0, 0, 3, 4}},         // earlier start, earlier end
        {9, 11, {0, 0, 0}},                  // the fids 12 and 13 go, their values with them
        {30, 31, {0, 0}},                    // no fid in common
        {30, 30, {0}},
    };
    for (const Step& s : steps) {
        _LineIndex changed = Line(s.startFid, s.endFid, 1);
        // Writing a line number that exists changes that line. Values stay with their fid, new
        // fids start at 0, and fids that drop out lose their values for good.
        ASSERT_TRUE(f->WLineInd(1, changed, 0));
        EXPECT_EQ(ReadLineA(1), s.line1) << s.startFid << ".." << s.endFid;
        EXPECT_EQ(ReadLineA(2), (std::vector<int32_t>{21, 22, 23}));
        _LineIndex l{};
        ASSERT_TRUE(f->RLineInd(2, l));
        EXPECT_EQ(l.StartRow, s.endFid - s.startFid + 1);
        EXPECT_EQ(f->RowTotal, s.endFid - s.startFid + 1 + 3);
    }
    _FlightIndex fl{};
    ASSERT_TRUE(f->GetFlightInd(1, fl));
    EXPECT_EQ(fl.StartFid, 8);
    EXPECT_EQ(fl.EndFid, 31);

    ASSERT_TRUE(f->DeleteLine(1));
    EXPECT_FALSE(f->DeleteLine(1));
    EXPECT_EQ(f->RowTotal, 3);
    EXPECT_EQ(ReadLineA(2), (std::vector<int32_t>{21, 22, 23}));
    _LineIndex l{};
    ASSERT_TRUE(f->RLineInd(-1, l));
    EXPECT_EQ(l.LineNo, 2);
    EXPECT_EQ(l.StartRow, 0);
    // deleting the current line: the walk goes on with the one after it
    _LineIndex l3 = Line(1, 1, 2);
    ASSERT_TRUE(f->WLineInd(3, l3, 0));
    ASSERT_TRUE(f->RLineInd(2, l));
    ASSERT_TRUE(f->DeleteLine(2));
    ASSERT_TRUE(f->RLineInd(0, l));
    EXPECT_EQ(l.LineNo, 3);
}

// Lines are found by number without a search; whatever changed the index
// (lines added past a growth of the array, one deleted, the array filled
// anew as a format fills it at its open), each number finds its own line,
// and its values stay with it.
TEST_F(StandinMemory, LinesAreFoundByNumberAfterEveryChangeOfTheIndex) {
    AddFields();
    // Enough lines to make the array grow; the checks at 255, 256 and 257 look at both sides of
    // the 256th entry.
    const int lines = 600;
    // Numbers are 3 apart, so number(5) + 1 = 1016 lies between two lines and must not be found.
    auto number = [](int k) { return int64_t{1000} + 3 * k; };
    auto start = [](int k) { return 10 * k; };
    for (int k = 0; k < lines; ++k) {
        _LineIndex l = Line(start(k), start(k) + 1, 1 + k % 3);
        ASSERT_TRUE(f->WLineInd(number(k), l, 0)) << k;
        WriteA(number(k), {static_cast<int16_t>(k), static_cast<int16_t>(-k)});
    }
    // Checks the entry and its values together: the lookup makes the line current, and ReadA then
    // reads from it. k and -k identify the line they were written to.
    auto expectLine = [&](int k) {
        _LineIndex l{};
        ASSERT_TRUE(f->RLineInd(number(k), l)) << k;
        EXPECT_EQ(l.LineNo, number(k));
        EXPECT_EQ(l.StartFid, start(k)) << k;
        EXPECT_EQ(ReadA(l.StartFid, l.EndFid), (std::vector<int32_t>{k, -k})) << k;
    };
    for (int k : {0, 1, 255, 256, 257, 300, 599}) expectLine(k);
    _LineIndex none{};
    EXPECT_FALSE(f->RLineInd(number(lines), none));
    EXPECT_FALSE(f->RLineInd(number(5) + 1, none));

    ASSERT_TRUE(f->DeleteLine(number(10)));
    EXPECT_FALSE(f->RLineInd(number(10), none));
    for (int k : {9, 11, 599}) expectLine(k);
    // the number comes back as a new last line
    _LineIndex again = Line(start(10), start(10) + 1, 1);
    ASSERT_TRUE(f->WLineInd(number(10), again, 0));
    EXPECT_EQ(f->LineEntries[f->LineCount - 1]->LineNo, number(10));
    WriteA(number(10), {10, -10});
    for (int k : {10, 11, 599}) expectLine(k);

    // a new array of the same entries in the other order
    _LineEntry** reversed = static_cast<_LineEntry**>(std::malloc(sizeof(_LineEntry*) * f->LineCapacity));
    ASSERT_NE(reversed, nullptr);
    // Only the array of pointers is new; the entries are the same objects. It is allocated with
    // the old capacity so that LineCapacity still holds for it, and it comes from malloc to match
    // the free of the old one.
    for (int i = 0; i < f->LineCount; ++i) reversed[i] = f->LineEntries[f->LineCount - 1 - i];
    std::free(f->LineEntries);
    f->LineEntries = reversed;
    // The array was changed through the public members, so no method had a chance to note it. The
    // lookups must notice the new order by themselves.
    for (int k : {0, 10, 256, 599}) expectLine(k);
}

// Fields are found by name without a search; after fields are added past
// every growth of the arrays, renamed, deleted, and the array filled anew as
// a format fills it at its open, each name finds its own field and column.
TEST_F(StandinMemory, FieldsAreFoundByNameAfterEveryChangeOfTheList) {
    const int fields = 300;
    auto name = [](int k) { return "F" + std::to_string(k); };
    for (int k = 0; k < fields; ++k) {
        // Hits per fid cycle through 1, 2 and 3, so a lookup that lands on the neighbouring field
        // is caught by its hits.
        _FieldAttribute a = Field(name(k).c_str(), k % 2 ? HT_INT16 : HT_FLOAT64, 1 + k % 3);
        ASSERT_EQ(f->SetFieldAttribute(a), 1) << k;
    }
    // the longest name, 31 bytes, is found by those and by no more
    std::string wide(sizeof(_FieldAttribute::Name) - 1, 'W'), wider = wide + "W";
    _FieldAttribute full = Field(wide.c_str(), HT_INT8);
    ASSERT_EQ(f->SetFieldAttribute(full), 1);
    EXPECT_EQ(f->GetFieldNo(&wide[0]), fields);
    // With 32 characters the name is too long for the attribute. It must not be cut to 31 and then
    // match the field above.
    EXPECT_EQ(f->GetFieldNo(&wider[0]), -1);
    auto expectField = [&](const std::string& n, int index, int hits) {
        // The calls take a pointer to writable characters, hence the copy.
        std::string key = n;
        EXPECT_EQ(f->GetFieldNo(&key[0]), index) << n;
        _FieldAttribute got{};
        ASSERT_EQ(f->GetFieldAttributeByName(&key[0], got), 1) << n;
        EXPECT_EQ(got.HitsPerFid, hits) << n;
    };
    for (int k : {0, 1, 63, 64, 65, 199, 299}) expectField(name(k), k, 1 + k % 3);
    // F300 was never added, F2 is also the start of F20 and F200, and F10x goes on where F10 ends.
    // Only whole names may match.
    std::string missing = "F300", prefix = "F2", longer = "F10x";
    EXPECT_EQ(f->GetFieldNo(&missing[0]), -1);
    EXPECT_EQ(f->GetFieldNo(&prefix[0]), 2);
    EXPECT_EQ(f->GetFieldNo(&longer[0]), -1);

    std::string from = name(5), to = "R5";
    ASSERT_TRUE(f->RenameField(&from[0], &to[0]));
    EXPECT_EQ(f->GetFieldNo(&from[0]), -1);
    // Renaming keeps the field's place and its attributes: number 5 with 1 + 5 % 3 = 3 hits.
    expectField("R5", 5, 3);
    std::string gone = name(7);
    ASSERT_TRUE(f->DelFieldAttribute(&gone[0]));
    EXPECT_EQ(f->GetFieldNo(&gone[0]), -1);
    // Fields in front of the deleted number 7 keep their places, and those behind it move down by
    // one.
    expectField(name(6), 6, 1);
    expectField(name(8), 7, 3);
    expectField(name(299), 298, 3);
    // a name again after its field went: a new last field
    _FieldAttribute back = Field(gone.c_str(), HT_INT32, 2);
    ASSERT_EQ(f->SetFieldAttribute(back), 1);
    expectField(gone, f->FieldCount - 1, 2);
    // The store must have one column per field after all the additions and the removal, or a field
    // would read another one's column.
    EXPECT_EQ(f->ColumnStore == nullptr ? -1 : StoreOf(f->ColumnStore)->GetColumnCount(), f->FieldCount);

    // the list filled anew, in the other order, as a format fills it
    const int n = f->FieldCount;
    _FieldAttribute* reversed = static_cast<_FieldAttribute*>(std::malloc(sizeof(_FieldAttribute) * n));
    ASSERT_NE(reversed, nullptr);
    // Here the attributes themselves are copied, and the store's columns keep their old order.
    // What follows therefore looks at places and attributes only, not at values.
    for (int i = 0; i < n; ++i) reversed[i] = f->FieldAttributes[n - 1 - i];
    std::free(f->FieldAttributes);
    f->FieldAttributes = reversed;
    expectField(name(0), n - 1, 1);
    expectField("R5", n - 1 - 5, 3);
    expectField(gone, 0, 2);
}

TEST_F(StandinMemory, ATypeChangeConvertsTheColumnAndAShapeChangeWaitsForNoRows) {
    AddFields();
    _FieldAttribute b = Field("B", HT_FLOAT32, 2, 3);
    b.Channels = 1;
    ASSERT_EQ(f->SetFieldAttribute(b), 1) << "without rows the shape may change";
    _LineIndex l1 = Line(1, 3, 1);
    ASSERT_TRUE(f->WLineInd(1, l1, 0));
    WriteA(1, {-7, 300, 32767});
    _FieldAttribute a = Field("A", HT_FLOAT64);
    // The file has rows by now, so this converts the stored column. The way back to 8 bits cuts
    // 300 and 32767 to 127.
    ASSERT_EQ(f->SetFieldAttribute(a), 1);
    std::vector<double> d(3);
    ASSERT_TRUE(f->RFieldEx(a, 1, 3, 3, d.data()));
    EXPECT_EQ(d, (std::vector<double>{-7, 300, 32767}));
    _FieldAttribute back = Field("A", HT_INT8);
    ASSERT_EQ(f->SetFieldAttribute(back), 1);
    EXPECT_EQ(ReadLineA(1), (std::vector<int32_t>{-7, 127, 127}));
    _FieldAttribute wider = Field("A", HT_INT8, 2);
    // Two hits instead of one would need twice the bytes in each row. With rows present such a
    // change of shape is refused.
    EXPECT_EQ(f->SetFieldAttribute(wider), 0);
    // a field added to a file with rows gets a zeroed column of every row
    _FieldAttribute c = Field("C", HT_UINT32);
    ASSERT_EQ(f->SetFieldAttribute(c), 1);
    // Filled with 9 beforehand, so the zeros must come from the new column.
    std::vector<uint32_t> cv(3, 9);
    ASSERT_TRUE(f->RField(c, 1, 3, 12, cv.data()));
    EXPECT_EQ(cv, (std::vector<uint32_t>{0, 0, 0}));
    // removing a field leaves the values of the others
    char name[] = "B";
    ASSERT_TRUE(f->DelFieldAttribute(name));
    EXPECT_EQ(ReadLineA(1), (std::vector<int32_t>{-7, 127, 127}));
}

TEST_F(StandinMemory, FieldsForExportAreCheckedAgainstTheSource) {
    AddFields();
    void* handle = QXHost_NewDataFileHandle();
    // From here on the registry holds f. The test ends by deleting it there and setting f to null,
    // which keeps TearDown from releasing it again.
    ASSERT_TRUE(InitKDXMS(handle, f));
    CDataFile* writer = QXHost_CreateMemoryDataFile(nullptr);
    ASSERT_NE(writer, nullptr);
    struct Case {
        const char* what;
        std::vector<_FieldAttribute> fields;
        bool ok;
    };
    // Field sets the width that fits the type; 4 bytes for a 16-bit type has to be refused here,
    // while SetFieldAttribute puts a wrong width right.
    _FieldAttribute wrongWidth = Field("A", HT_INT16);
    wrongWidth.TypeBytes = 4;
    // An export may ask for another type, since values are converted on reading, but hits and
    // channels must equal the source's. An empty list is valid.
    const Case cases[] = {
        {"both fields", {Field("A", HT_INT16), Field("B", HT_FLOAT32, 2, 3)}, true},
        {"a type the source converts to", {Field("A", HT_FLOAT64)}, true},
        {"no field at all", {}, true},
        {"a field the source lacks", {Field("A", HT_INT16), Field("Z", HT_INT16)}, false},
        {"other hits", {Field("B", HT_FLOAT32, 1, 3)}, false},
        {"other channels", {Field("B", HT_FLOAT32, 2, 2)}, false},
        {"an unknown type", {Field("A", 9)}, false},
        {"a width that does not match the type", {wrongWidth}, false},
    };
    for (const Case& c : cases) {
        // The method takes a pointer to changeable attributes, so each case hands over a copy.
        std::vector<_FieldAttribute> fields = c.fields;
        EXPECT_EQ(writer->IsOutFieldValidity(handle, static_cast<int>(fields.size()), fields.data()), c.ok) << c.what;
    }
    _FieldAttribute one = Field("A", HT_INT16);
    EXPECT_FALSE(writer->IsOutFieldValidity(handle, -1, &one));
    EXPECT_FALSE(writer->IsOutFieldValidity(handle, 1, nullptr));
    EXPECT_FALSE(writer->IsOutFieldValidity(QXHost_NewDataFileHandle(), 1, &one)) << "an unknown source";
    writer->Release();
    ASSERT_TRUE(DeleteKDX(f));
    f = nullptr;
}

TEST(StandinFilters, FiltersAreCopiedAndTheFlagKept) {
    CDataFile* f = QXHost_CreateMemoryDataFile("x");
    ASSERT_NE(f, nullptr);
    char line[] = "L100", area[] = "north";
    EXPECT_EQ(f->SetLineFilter2(line, nullptr, nullptr, area), 1);
    // The caller's text is changed after the call; that L100 is still there shows that the file
    // keeps a copy of its own.
    line[0] = 'X';
    EXPECT_STREQ(QXHost_LineFilterText(f, 0), "L100");
    EXPECT_EQ(QXHost_LineFilterText(f, 1), nullptr);
    EXPECT_EQ(QXHost_LineFilterText(f, 2), nullptr);
    EXPECT_STREQ(QXHost_LineFilterText(f, 3), "north");
    char group[] = "7";
    // A null argument clears its filter: the two texts set before are gone, not kept.
    EXPECT_EQ(f->SetLineFilter2(nullptr, group, nullptr, nullptr), 1);
    EXPECT_EQ(QXHost_LineFilterText(f, 0), nullptr) << "each call sets all four";
    EXPECT_STREQ(QXHost_LineFilterText(f, 1), "7");
    EXPECT_EQ(QXHost_IndOperate(f), 0);
    f->SetIndOperate(1);
    EXPECT_EQ(QXHost_IndOperate(f), 1);
    f->Release();
}

// ---- the registry ----

TEST(StandinRegistry, HandlesRegisterAndReleaseExactlyOnce) {
    // The registry is shared by the whole process, so counts are compared with the state at the
    // start and not with 0.
    const int before = QXHost_RegisteredCount();
    void* h1 = QXHost_NewDataFileHandle();
    void* h2 = QXHost_NewDataFileHandle();
    EXPECT_NE(h1, nullptr);
    EXPECT_NE(h1, h2);
    Counted::destroyed = 0;
    Counted* a = new Counted;
    Counted* b = new Counted;
    EXPECT_FALSE(InitKDXMS(nullptr, a));
    EXPECT_FALSE(InitKDXMS(h1, nullptr));
    ASSERT_TRUE(InitKDXMS(h1, a));
    // A refused registration leaves the object with the caller: b is registered under the other
    // handle two steps later.
    EXPECT_FALSE(InitKDXMS(h1, b)) << "the handle is taken";
    EXPECT_FALSE(InitKDXMS(h2, a)) << "the object is registered already";
    ASSERT_TRUE(InitKDXMS(h2, b));
    EXPECT_EQ(QXHost_RegisteredCount(), before + 2);
    EXPECT_EQ(GetCurrentKDX(h1), a);
    EXPECT_EQ(GetCurrentKDX(h2), b);
    EXPECT_EQ(GetCurrentKDX(nullptr), nullptr);
    EXPECT_EQ(GetCurrentKDX(QXHost_NewDataFileHandle()), nullptr);

    // Deleting destroys the object at once, through its release callback, and frees its handle.
    // The other registration is not affected.
    ASSERT_TRUE(DeleteKDX(a));
    EXPECT_EQ(Counted::destroyed, 1);
    EXPECT_EQ(GetCurrentKDX(h1), nullptr);
    EXPECT_EQ(GetCurrentKDX(h2), b);
    EXPECT_FALSE(DeleteKDX(nullptr));
    ASSERT_TRUE(DeleteKDX(b));
    EXPECT_EQ(Counted::destroyed, 2);
    EXPECT_EQ(QXHost_RegisteredCount(), before);

    const QXWND earlier = GetProfileWinHandle();
    // The setter returns the handle that was set before. 0x44 is a mere marker and is never used
    // as a window.
    EXPECT_EQ(SetProfileWinHandle(reinterpret_cast<QXWND>(0x44)), earlier);
    EXPECT_EQ(SetProfileWinHandle(nullptr), reinterpret_cast<QXWND>(0x44));
    EXPECT_EQ(GetProfileWinHandle(), nullptr);
}

TEST(StandinRegistry, TwoSpellingsOfOnePathAreOneFile) {
    namespace fs = std::filesystem;
    TempDir dir;
    const std::string path = dir.Write("data.bin", gbntest::Bytes{1, 2, 3});
    fs::create_directory(dir.Path("sub"));
    std::error_code ec;
    // Creating a link can fail where the system or the user's rights do not allow it. The error
    // goes into ec instead of being thrown, and the check of the link is then left out.
    fs::create_symlink(path, dir.Path("link.bin"), ec);
    const bool linked = !ec;

    CDataFile* held = QXHost_CreateMemoryDataFile(path.c_str());
    // The directory gone does not exist, so the system cannot resolve this path; the file's name
    // can only be compared as text.
    CDataFile* ghost = QXHost_CreateMemoryDataFile(dir.Path("gone/../ghost.gbn").c_str());
    ASSERT_NE(held, nullptr);
    ASSERT_NE(ghost, nullptr);
    // The open file is stored in the data file itself, which from then on has to close it. The
    // count is taken afterwards, so the release must bring it to files - 1.
    ASSERT_TRUE(QX_OpenFile(&held->FileHandle, path.c_str(), 1));
    const int files = QXHost_OpenFileCount();
    ASSERT_TRUE(InitKDXMS(QXHost_NewDataFileHandle(), held));
    ASSERT_TRUE(InitKDXMS(QXHost_NewDataFileHandle(), ghost));

    EXPECT_TRUE(HaveOpenedKDX(path.c_str()));
    EXPECT_TRUE(HaveOpenedKDX(dir.Path("sub/../data.bin").c_str()));
    EXPECT_TRUE(HaveOpenedKDX(dir.Path("./sub/.././data.bin").c_str()));
    if (linked) {
        EXPECT_TRUE(HaveOpenedKDX(dir.Path("link.bin").c_str()));
    }
    EXPECT_FALSE(HaveOpenedKDX(dir.Path("other.bin").c_str()));
    EXPECT_FALSE(HaveOpenedKDX(""));
    EXPECT_FALSE(HaveOpenedKDX(nullptr));
    // a path with no file behind it compares by its normal form
    EXPECT_TRUE(HaveOpenedKDX(dir.Path("ghost.gbn").c_str()));
    EXPECT_FALSE(HaveOpenedKDX(dir.Path("ghost2.gbn").c_str()));

    EXPECT_EQ(GetFileHandle(dir.Path("sub/../data.bin").c_str()), held->FileHandle);
    // The ghost is registered but has no file open, so there is no handle to return. The other
    // path is not registered at all.
    EXPECT_EQ(GetFileHandle(dir.Path("ghost.gbn").c_str()), nullptr);
    EXPECT_EQ(GetFileHandle(dir.Path("other.bin").c_str()), nullptr);

    // the release closes the file the data file held
    ASSERT_TRUE(DeleteKDX(held));
    EXPECT_EQ(QXHost_OpenFileCount(), files - 1);
    EXPECT_FALSE(HaveOpenedKDX(path.c_str()));
    ASSERT_TRUE(DeleteKDX(ghost));
}

// ---- the open sequence ----

// A format with two channels that logs what the host did before each step.
class TinyFormat final : public CDataFile {
public:
    // The first two flags make a step of the open fail on request; the third installs a field
    // builder of the format's own in place of the host's.
    explicit TinyFormat(bool formatOk = true, bool linesOk = true, bool ownFields = false)
        : m_formatOk(formatOk), m_linesOk(linesOk) {
        m_release = [](COrvane* o) { delete static_cast<TinyFormat*>(o); };
        if (ownFields) m_buildFields = [](CDataFile* f) { static_cast<TinyFormat*>(f)->BuildOne(); };
    }
    bool GetFileFormat() override {
        // Logs whether the host had already opened the file when it asked for the format.
        log.push_back(FileHandle != nullptr ? "format with file" : "format without file");
        if (!m_formatOk) return false;
        _SDataFile& fs = FileStruct;
        // calloc leaves the entries zeroed, so members that are not set below read as 0.
        fs.ScanFields = static_cast<_FieldFormat*>(std::calloc(2, sizeof(_FieldFormat)));
        fs.ScanFieldCount = 2;
        // A needs 2 bytes per fid and B needs 8 * 2 * 3 = 48. The log written by the lines step
        // shows the 48 as the row width of column 1.
        const struct { const char* name; int type, hits, channels; } ch[2] = {{"A", HT_INT16, 1, 1}, {"B", HT_FLOAT64, 2, 3}};
        for (int i = 0; i < 2; ++i) {
            _FieldFormat& s = fs.ScanFields[i];
            std::strcpy(s.Name, ch[i].name);
            s.DataType = static_cast<int16_t>(ch[i].type);
            s.HitsPerFid = static_cast<int16_t>(ch[i].hits);
            s.Channels = static_cast<int16_t>(ch[i].channels);
            s.StartPos = new int[1]{i + 1};
            s.EndPos = new int[1]{i + 1};
        }
        fs.LineHeadFields = static_cast<_FieldFormat*>(std::calloc(1, sizeof(_FieldFormat)));
        fs.LineHeadFieldCount = 1;
        fs.LineHeadFields[0].StartPos = new int[1]{0};
        fs.LineHeadFields[0].EndPos = new int[1]{3};
        ChannelCount = 2;
        return true;
    }
    bool GetLineInfo() override {
        // Records what the host has built by the time lines are asked for. -1 stands for no store
        // at all, and a store with a single column reports 0 bytes for column 1.
        log.push_back("lines, " + std::to_string(FieldCount) + " fields, store of " +
                      std::to_string(ColumnStore ? StoreOf(ColumnStore)->GetColumnCount() : -1) + " columns, rows of " +
                      std::to_string(ColumnStore ? StoreOf(ColumnStore)->GetRowBytes(1) : -1) + " bytes");
        if (!m_linesOk) return false;
        // one line of four fids, as a format fills it
        LineEntries = static_cast<_LineEntry**>(std::calloc(256, sizeof(_LineEntry*)));
        LineCapacity = 256;
        // Value-initialised, so the first fid and the first row are 0. With both ends set to 3 the
        // line covers four fids in rows 0 to 3.
        LineEntries[0] = new _LineEntry();
        LineEntries[0]->LineNo = 10;
        LineEntries[0]->EndFid = 3;
        LineEntries[0]->EndRow = 3;
        LineCount = LineTotal = 1;
        Flights = static_cast<_FlightIndex**>(std::calloc(128, sizeof(_FlightIndex*)));
        FlightCapacity = 128;
        Flights[0] = new _FlightIndex{0, 20200101, 0, 3};
        FlightCount = 1;
        // The host has made the columns and their widths before this step, but only the lines tell
        // how many rows there are. StoreOf would have nothing to work on if no store had been
        // built yet.
        StoreOf(ColumnStore)->SetRowCount(4);
        RowTotal = 4;
        return true;
    }
    bool SaveAsProfile(void*, const char*, int, _FieldAttribute*, _OutProfileForm&) override { return false; }
    void BuildOne() {
        FieldCount = 1;
        FieldAttributes = static_cast<_FieldAttribute*>(std::calloc(1, sizeof(_FieldAttribute)));
        // Two channels of 4 bytes give rows of 8 bytes, which the test reads back from the store.
        FieldAttributes[0] = Field("OWN", HT_INT32, 1, 2);
    }
    std::vector<std::string> log;

private:
    bool m_formatOk, m_linesOk;
};

TEST(StandinOpen, TheHostBuildsFieldsAndStoreBetweenFormatAndLines) {
    TempDir dir;
    const std::string path = dir.Write("tiny.dat", gbntest::Bytes{0});
    const int files = QXHost_OpenFileCount();
    _FieldTemplate tpl{};
    std::strcpy(tpl.SourceName, "B");
    // Set before the object is constructed and cleared right after, so what the object still holds
    // must be a copy it took in its constructor.
    QXHost_SetFieldTemplates(&tpl, 1);
    QXHost_SetExtraFieldCount(2);
    TinyFormat* t = new TinyFormat;
    QXHost_SetFieldTemplates(nullptr, 0);
    QXHost_SetExtraFieldCount(0);
    // the host-wide settings were taken at construction, before any open
    EXPECT_EQ(t->TemplateCount, 1);
    ASSERT_NE(t->FieldTemplates, nullptr);
    EXPECT_STREQ(t->FieldTemplates[0].SourceName, "B");
    EXPECT_EQ(t->ExtraFieldCount, 2);

    void* handle = nullptr;
    // Naming the class calls the host's own open sequence directly, without going through a
    // virtual override.
    ASSERT_EQ(t->CDataFile::OpenGDB(handle, path.c_str(), 0), 1);
    EXPECT_NE(handle, nullptr);
    // The order in the log is the point: file opened, format read, fields and store built, lines
    // read. Four fields are the two channels and the two extra slots.
    EXPECT_EQ(t->log, (std::vector<std::string>{"format with file", "lines, 4 fields, store of 4 columns, rows of 48 bytes"}));
    EXPECT_EQ(QXHost_OpenFileCount(), files + 1);
    _FieldAttribute b{};
    char name[] = "B";
    ASSERT_EQ(t->GetFieldAttributeByName(name, b), 1);
    EXPECT_EQ(b.TypeBytes, 8);
    EXPECT_EQ(b.Visible, 1);
    int n = 0;
    EXPECT_EQ(t->GetNumberOfFields(n), 2) << "the extra slots are free until a field is set";
    char got[64];
    ASSERT_TRUE(t->GetFileName(got, sizeof got));
    // The buffer has 64 bytes, so a longer path is cut to 63 characters and terminated.
    EXPECT_EQ(std::string(got), path.substr(0, 63));

    // the data model is the members the format filled
    _LineIndex l{};
    ASSERT_TRUE(t->RLineInd(-1, l));
    EXPECT_EQ(l.LineNo, 10);
    _FieldAttribute a = Field("A", HT_INT16);
    std::vector<int16_t> v = {4, 3, 2, 1};
    // Possible because the walk above made the format's line current: four fids of 2 bytes each
    // are 8 bytes.
    ASSERT_TRUE(t->WField(a, 0, 3, 8, v.data()));
    _FieldAttribute added = Field("NEW", HT_INT8);
    ASSERT_EQ(t->SetFieldAttribute(added), 1);
    EXPECT_EQ(t->FieldCount, 4) << "a new field takes a free slot";

    // Closing gives the file back but keeps the object. A second close succeeds without doing
    // anything, and the release afterwards must not lower the count again.
    ASSERT_TRUE(t->CloseGDB());
    EXPECT_EQ(QXHost_OpenFileCount(), files);
    EXPECT_EQ(t->FileHandle, nullptr);
    EXPECT_TRUE(t->CloseGDB());
    t->Release();
    EXPECT_EQ(QXHost_OpenFileCount(), files);

    // a format's own builder replaces the host's
    TinyFormat* own = new TinyFormat(true, true, true);
    ASSERT_EQ(own->CDataFile::OpenGDB(handle, path.c_str(), 0), 1);
    // Only the one field of the format's own builder is there, without the host's channels, and
    // the store follows it with one column.
    EXPECT_EQ(own->log.back(), "lines, 1 fields, store of 1 columns, rows of 0 bytes");
    EXPECT_EQ(StoreOf(own->ColumnStore)->GetRowBytes(0), 8);
    own->Release();
    EXPECT_EQ(QXHost_OpenFileCount(), files);
}

TEST(StandinOpen, EachFailingStepFailsTheOpen) {
    TempDir dir;
    const std::string path = dir.Write("tiny.dat", gbntest::Bytes{0});
    const int files = QXHost_OpenFileCount();
    struct Case {
        const char* what;
        bool formatOk, linesOk;
        std::string file;
        // The number of log entries expected. 0 means that the format was not even asked, 1 that
        // the open stopped before the lines.
        size_t steps;
    };
    const Case cases[] = {
        {"no such file", true, true, dir.Path("missing.dat"), 0},
        {"the format refuses", false, true, path, 1},
        {"the lines fail", true, false, path, 2},
    };
    for (const Case& c : cases) {
        TinyFormat* t = new TinyFormat(c.formatOk, c.linesOk);
        // A marker value: a failed open must leave the caller's handle as it was.
        void* handle = reinterpret_cast<void*>(0x77);
        EXPECT_EQ(t->CDataFile::OpenGDB(handle, c.file.c_str(), 0), 0) << c.what;
        EXPECT_EQ(handle, reinterpret_cast<void*>(0x77)) << c.what;
        EXPECT_EQ(t->log.size(), c.steps) << c.what;
        t->Release();
        // Counted after the release, so a file opened before the failing step has to be closed by
        // then.
        EXPECT_EQ(QXHost_OpenFileCount(), files) << c.what;
    }
}

}  // namespace
