// Opening GBN files through the plug-in's entry points: a full survey read
// back value for value, and every malformed file refused with its code.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "entry/entry_points.h"
#include "gbn/core/class_table.h"
#include "gbn/gbn_file.h"
#include "host/orvane.h"
#include "host/qxbase.h"
#include "standin_host/standin.h"
#include "support/gbn_builder.h"
#include "support/host_fixture.h"
#include "support/malformed_files.h"
#include "support/opened.h"
#include "robust_model.h"

using gbntest::Bytes;
using gbntest::GbnBuilder;
using gbntest::TempDir;

// Forwards to two CGBNFile steps so that tests can run them again on a file that is already open.
// LinesIndexedAgainOnceOpenGiveTheSameData repeats the line index, and TemplatesAndClassCodes
// rebuilds the field attributes after changing the scan formats they are made from.
struct GbnFileTest {
    static void CreateFieldAttibute(CGBNFile& f) { f.CreateFieldAttibute(); }
    static bool GetLineInfo(CGBNFile& f) { return f.GetLineInfo(); }
};

namespace {

// A value of GBN type `type` as its little-endian bytes.
void PutValue(Bytes& out, int type, double v) {
    // The double is cast to the file type before its bytes are taken, so the caller must pass a
    // value that the type can hold; ValueAt keeps to 0 to 119 for this reason. A type outside 0 to
    // 4 is written as an 8-byte double, which is how type 5 gets here.
    switch (type) {
    case 0: out.push_back(static_cast<unsigned char>(static_cast<int8_t>(v))); break;
    case 1: { auto b = gbntest::ValuesLE(std::vector<uint16_t>{static_cast<uint16_t>(v)}); out.insert(out.end(), b.begin(), b.end()); break; }
    case 2: { auto b = gbntest::ValuesLE(std::vector<int16_t>{static_cast<int16_t>(v)}); out.insert(out.end(), b.begin(), b.end()); break; }
    case 3: { auto b = gbntest::ValuesLE(std::vector<int32_t>{static_cast<int32_t>(v)}); out.insert(out.end(), b.begin(), b.end()); break; }
    case 4: { auto b = gbntest::ValuesLE(std::vector<float>{static_cast<float>(v)}); out.insert(out.end(), b.begin(), b.end()); break; }
    default: { auto b = gbntest::ValuesLE(std::vector<double>{v}); out.insert(out.end(), b.begin(), b.end()); break; }
    }
}

// One host value at `p` as a double.
double HostValue(int type, const unsigned char* p) {
    // The bytes are copied into a local rather than read through a cast pointer, because a value
    // may stand at any address in a byte buffer. An unexpected type records a failure and returns
    // 0, so the caller's comparison goes on.
    switch (type) {
    case HT_INT8: { int8_t v; std::memcpy(&v, p, 1); return v; }
    case HT_UINT8: return p[0];
    case HT_INT16: { int16_t v; std::memcpy(&v, p, 2); return v; }
    case HT_UINT16: { uint16_t v; std::memcpy(&v, p, 2); return v; }
    case HT_INT32: { int32_t v; std::memcpy(&v, p, 4); return v; }
    case HT_UINT32: { uint32_t v; std::memcpy(&v, p, 4); return v; }
    case HT_FLOAT32: { float v; std::memcpy(&v, p, 4); return v; }
    case HT_FLOAT64: { double v; std::memcpy(&v, p, 8); return v; }
    default: ADD_FAILURE() << "unexpected host type " << type; return 0;
    }
}

// One row describes a channel both to the writer and to the checks. A line holds fids * hits *
// width values of it. The rows with oldForm set must keep width 1, since BuildSurvey passes no
// width to Def.
struct Channel {
    std::string name;  // as written, blanks and all
    int gbnType;
    int width;      // array width
    int hits;       // samples per fid
    bool oldForm;   // type-1 definition
};

// What BuildSurvey writes for a line and what the test expects back, though not always in the same
// form: a version other than 0 is joined to the line number, and flight 0 comes back as 9999.
struct LineSpec {
    int32_t line, version, type, flight, year, month, day;
    int32_t startFid, fids;
};

// Deterministic values that every GBN type holds exactly.
double ValueAt(size_t channel, size_t line, size_t i) {
    const double v = static_cast<double>((channel * 37 + line * 11 + i * 3) % 120);
    return v;
}

double IncrementFor(int hits) { return hits == 1 ? 1.0 : 1.0 / hits; }

using gbntest::Opened;

using ReaderTest = gbntest::CleanHostTest;

// The survey of the full-open test: both definition forms, every GBN type,
// hits per fid 1, 2, 4 and 10, an array channel, a converted channel.
const std::vector<Channel> kChannels = {
    {" MAG  TOTAL ", 5, 1, 1, true},  // blanks go
    {"ALT", 4, 1, 2, false},
    {"EM", 3, 3, 4, false},  // array channel
    {"COUNT", 1, 1, 10, true},
    {"TINY", 0, 1, 1, true},
    {"CONV", 2, 1, 1, true},  // a template turns it into 32-bit floats
    {"ARR16", 2, 2, 1, false},  // an array: a template type does not apply
};

// Flight 5 comes back in the fourth line after flight 7, with a lower fid range, so flights must
// be gathered across lines that do not follow each other. The fids add up to 68 rows. Versions and
// types are zero in some lines and set in others, to take both branches of the line number rule.
const std::vector<LineSpec> kLines = {
    {12, 3, 0, 5, 2008, 7, 15, 100, 20},
    {13, 0, 4, 5, 2008, 7, 16, 50, 10},
    {14, 1, 1, 7, 2009, 1, 2, 300, 5},
    {15, 0, 0, 5, 2010, 2, 3, 10, 30},
    {16, 0, 2, 0, 2011, 3, 4, 7, 3},
};

// Writes the definitions first and then, for each line, one block per channel in the order of
// kChannels, so a block's channel number is also the index into that table, into the expected
// names and into the attributes read back.
Bytes BuildSurvey() {
    GbnBuilder b;
    b.Header();
    for (const Channel& c : kChannels) {
        // The two forms get different display settings, 12 and 3 against 8 and 1, so the test can
        // tell that each form's own were read. The 77 is expected back in DefReserved from both.
        if (c.oldForm)
            b.Def(c.name, c.gbnType, 12, 3, 77);
        else
            b.DefArray(c.name, c.gbnType, c.width, 8, 1, 77);
        // The keyword is in mixed case and its value in lower case. The class must still be found
        // as code 0x30, and the stored value must come back as "ALT".
        if (c.name == "ALT") {
            b.Attr("label", "radar altitude");
            b.Attr("ClAsS", "alt");
        }
        if (c.name == "EM") b.Attr("CLASS", "hem");
    }
    for (size_t l = 0; l < kLines.size(); ++l) {
        const LineSpec& s = kLines[l];
        b.Line(s.line, s.version, s.type, s.flight, s.year, s.month, s.day);
        for (size_t c = 0; c < kChannels.size(); ++c) {
            const Channel& ch = kChannels[c];
            // The count covers every array element of every hit: EM in the first line has 20 fids
            // * 4 hits * 3 elements = 240 values.
            const size_t n = static_cast<size_t>(s.fids) * ch.hits * ch.width;
            Bytes values;
            for (size_t i = 0; i < n; ++i) PutValue(values, ch.gbnType, ValueAt(c, l, i));
            // The quarter added to the start must be cut off by the reader: 100.25 is expected
            // back as StartFid 100.
            b.Block(static_cast<int32_t>(c), ch.gbnType, s.startFid + 0.25, IncrementFor(ch.hits),
                    static_cast<int32_t>(n), values);
        }
    }
    b.End();
    return b.bytes();
}

TEST_F(ReaderTest, FullSurveyOpensAndEveryValueReadsBack) {
    // The source name is in lower case while the channel is "CONV", so the match must ignore case.
    // The template changes the type the host sees from 16-bit integer to 32-bit float; the file's
    // values stay 16-bit.
    _FieldTemplate tpl{};
    std::strcpy(tpl.SourceName, "conv");
    std::strcpy(tpl.Attribute.Name, "CONV");
    tpl.Attribute.DataType = HT_FLOAT32;
    tpl.Attribute.TypeBytes = 4;
    tpl.Attribute.Visible = 1;
    // This template matches its channel by name but asks for a 64-bit float on an array of two.
    // The expected type stays HT_INT16.
    _FieldTemplate arr{};
    std::strcpy(arr.SourceName, "ARR16");
    std::strcpy(arr.Attribute.Name, "ARR16");
    arr.Attribute.DataType = HT_FLOAT64;
    arr.Attribute.TypeBytes = 8;
    const _FieldTemplate templates[] = {tpl, arr};
    // The templates have to be in place before the open, because the attributes checked below are
    // already made when it returns.
    QXHost_SetFieldTemplates(templates, 2);

    const std::string path = dir.Write("survey.gbn", BuildSurvey());
    Opened o(path);
    ASSERT_TRUE(o.ok) << QXHost_LastErrorText();
    CGBNFile* f = o.file();
    ASSERT_NE(f, nullptr);

    // Exactly 12 characters are compared, so the blanks around the date and the time count as
    // well.
    EXPECT_EQ(std::string(f->DateText, 12), " 2012/04/04 ");
    EXPECT_EQ(std::string(f->TimeText, 12), " 08:54:17   ");
    EXPECT_STREQ(f->DatabaseText, " survey.gdb");
    EXPECT_EQ(f->FileStruct.ProfileType, 50);
    EXPECT_STREQ(f->FileStruct.FormatName, "OASIS BINARY DATA");

    int fieldCount = 0;
    EXPECT_EQ(GetNumberOfFields(o.handle, &fieldCount), static_cast<int>(kChannels.size()));
    // The expected types stand in channel order. CONV and ARR16 are both type 2 in the file; only
    // CONV, the one that is not an array, is turned into a float by its template.
    const short hostTypes[] = {HT_FLOAT64, HT_FLOAT32, HT_INT32, HT_UINT16, HT_INT8, HT_FLOAT32, HT_INT16};
    const char* names[] = {"MAGTOTAL", "ALT", "EM", "COUNT", "TINY", "CONV", "ARR16"};
    std::vector<_FieldAttribute> attrs(kChannels.size());
    for (size_t c = 0; c < kChannels.size(); ++c) {
        SCOPED_TRACE(names[c]);
        ASSERT_TRUE(GetFieldAttribute(o.handle, static_cast<int>(c), &attrs[c]));
        EXPECT_STREQ(attrs[c].Name, names[c]);
        EXPECT_EQ(attrs[c].DataType, hostTypes[c]);
        EXPECT_EQ(attrs[c].TypeBytes, GetQXDataTypeBytes(hostTypes[c]));
        EXPECT_EQ(attrs[c].HitsPerFid, kChannels[c].hits);
        EXPECT_EQ(attrs[c].Channels, kChannels[c].width);
        EXPECT_EQ(attrs[c].FieldSource, 5);
        EXPECT_EQ(attrs[c].ShowWidth, kChannels[c].oldForm ? 12 : 8);
        EXPECT_EQ(attrs[c].ShowDecimals, kChannels[c].oldForm ? 3 : 1);
        EXPECT_EQ(f->GBNFields[c]->DefReserved, 77);
    }
    EXPECT_EQ(attrs[1].ClassCode, 0x30);
    EXPECT_EQ(attrs[2].ClassCode, 0x71);
    EXPECT_EQ(f->FileStruct.ScanFields[2].ClassCode, 0x71);
    EXPECT_STREQ(f->GBNFields[1]->AttrValues[0], "radar altitude");
    char altName[] = "ALT";
    char comment[200] = {};
    EXPECT_GT(GetFieldComment(o.handle, altName, comment, sizeof comment), 0);
    EXPECT_STREQ(comment, "radar altitude");
    EXPECT_STREQ(f->GBNFields[1]->AttrValues[1], "ALT");
    // Each maximum is taken over all the channels, and they come from different ones here: 10 hits
    // from COUNT and 3 elements from EM.
    EXPECT_EQ(f->MaxHits, 10);
    EXPECT_EQ(f->MaxChannels, 3);
    // The terms follow the channel order and add up to 8 + 8 + 48 + 20 + 1 + 2 + 4 = 91. CONV
    // counts with its 2 bytes in the file, not the 4 of the float it is shown as.
    EXPECT_EQ(f->FileStruct.FidBytes, 8 * 1 + 4 * 2 + 4 * 3 * 4 + 2 * 10 + 1 + 2 + 2 * 2);

    // lines, in file order, one row per fid
    ASSERT_EQ(f->LineCount, static_cast<int>(kLines.size()));
    EXPECT_EQ(f->LineTotal, f->LineCount);
    int32_t row = 0;
    for (size_t l = 0; l < kLines.size(); ++l) {
        SCOPED_TRACE("line " + std::to_string(l));
        const LineSpec& s = kLines[l];
        const _LineEntry& e = *f->LineEntries[l];
        const int32_t number = s.version ? s.line * 10 + s.version : s.line;
        EXPECT_EQ(e.LineNo, GetIntLineNo(number, s.type ? s.type + 1 : 0, 0));
        EXPECT_EQ(e.Flight, s.flight ? s.flight : 9999);
        EXPECT_EQ(e.StartFid, s.startFid);
        EXPECT_EQ(e.EndFid, s.startFid + s.fids - 1);
        // Rows run on across lines without a gap: the first line takes rows 0 to 19 and the second
        // 20 to 29. The running sum must end at RowTotal.
        EXPECT_EQ(e.StartRow, row);
        EXPECT_EQ(e.EndRow, row + s.fids - 1);
        EXPECT_EQ(e.HeadBytes, 29);
        EXPECT_EQ(e.SavedStartFid, e.StartFid);
        EXPECT_EQ(e.SavedEndRow, e.EndRow);
        row += s.fids;
    }
    EXPECT_EQ(f->RowTotal, row);
    EXPECT_EQ(f->LineEntries[0]->FileOffset, f->FileStruct.DataOffset);
    // Lines follow each other directly in the file, so the next one begins after this one's 29
    // head bytes and its data. DataBytes therefore leaves out the head.
    EXPECT_EQ(f->LineEntries[1]->FileOffset, f->LineEntries[0]->FileOffset + 29 + f->LineEntries[0]->DataBytes);

    // flights 5, 5, 7, 5 and 0: three flights, 0 read as 9999
    ASSERT_EQ(f->FlightCount, 3);
    // Flight 5 joins three lines with fids 100 to 119, 50 to 59 and 10 to 39. Its range is the
    // lowest start and the highest end, 10 to 119, and its date is that of its first line, not of
    // the 2010 one.
    EXPECT_EQ(f->Flights[0]->Flight, 5);
    EXPECT_EQ(f->Flights[0]->Date, 20080715);
    EXPECT_EQ(f->Flights[0]->StartFid, 10);
    EXPECT_EQ(f->Flights[0]->EndFid, 119);
    EXPECT_EQ(f->Flights[1]->Flight, 7);
    EXPECT_EQ(f->Flights[1]->Date, 20090102);
    EXPECT_EQ(f->Flights[2]->Flight, 9999);
    EXPECT_EQ(f->Flights[2]->StartFid, 7);
    EXPECT_EQ(f->Flights[2]->EndFid, 9);
    _FlightIndex flight{};
    EXPECT_TRUE(GetFlightInd(o.handle, 7, &flight));
    EXPECT_EQ(flight.Date, 20090102);

    // every value through the host's RField, line by line
    _LineIndex li{};
    size_t l = 0;
    // A call with -1 takes the first line and calls with 0 step on from there. The call that finds
    // no further line returns false and leaves -32767 in LineNo, which is checked after the loop.
    for (bool more = RLineInd(o.handle, -1, &li); more; more = RLineInd(o.handle, 0, &li), ++l) {
        ASSERT_LT(l, kLines.size());
        EXPECT_EQ(li.StartFid, kLines[l].startFid);
        for (size_t c = 0; c < kChannels.size(); ++c) {
            const _FieldAttribute& a = attrs[c];
            const size_t n = static_cast<size_t>(kLines[l].fids) * a.HitsPerFid * a.Channels;
            std::vector<unsigned char> buf(n * a.TypeBytes + 8);
            // RField gets a copy, so that the attributes read earlier stay as they were for the
            // remaining lines, whatever the call does to its argument.
            _FieldAttribute ask = a;
            ASSERT_TRUE(RField(o.handle, &ask, li.StartFid, li.EndFid, static_cast<int>(buf.size()), buf.data()))
                << "line " << l << " channel " << c;
            // Exact comparison of doubles holds here because the values are small whole numbers,
            // which the conversion of CONV to 32-bit floats does not change.
            for (size_t i = 0; i < n; ++i)
                ASSERT_EQ(HostValue(a.DataType, buf.data() + i * a.TypeBytes), ValueAt(c, l, i))
                    << "line " << l << " channel " << c << " value " << i;
        }
    }
    EXPECT_EQ(l, kLines.size());
    EXPECT_EQ(li.LineNo, -32767);
    EXPECT_EQ(QXHost_ErrorCount(), 0);
}

TEST_F(ReaderTest, WriterReciprocalIncrementsKeepEveryFid) {
    // 1/3 times 21 is just below 7 in doubles; the line still has 7 fids
    GbnBuilder b;
    b.Header().Def("X", 3);
    b.Line(1, 0, 0, 1, 2020, 1, 1);
    std::vector<int32_t> v(21);
    for (int i = 0; i < 21; ++i) v[i] = i;
    // An increment of a third means 3 hits per fid, so 21 values make 7 fids, from 40 to 46.
    b.Block(0, 3, 40.0, 1.0 / 3, v).End();
    Opened o(dir.Write("thirds.gbn", b.bytes()));
    ASSERT_TRUE(o.ok) << QXHost_LastErrorText();
    EXPECT_EQ(o.file()->LineEntries[0]->StartFid, 40);
    EXPECT_EQ(o.file()->LineEntries[0]->EndFid, 46);
    EXPECT_EQ(o.file()->FileStruct.ScanFields[0].HitsPerFid, 3);
}

// Checks how a start, an increment, an array width and a value count become a fid range, with one
// block per file. A fractional start is cut towards zero: 12.7 gives 12, and -0.5 gives 0 and is
// still usable.
TEST_F(ReaderTest, FidRangesFromTheFirstUsableBlock) {
    struct Case {
        double start, inc;
        int width, count;
        int32_t startFid, endFid;
    };
    const Case cases[] = {
        {100.0, 0.1, 1, 1000, 100, 199}, {100.0, 1.0, 1, 50, 100, 149}, {100.0, 2.0, 1, 50, 100, 149},
        {5.0, 1.0, 3, 30, 5, 14},        {12.7, 1.0, 1, 4, 12, 15},     {-0.5, 1.0, 1, 4, 0, 3},
        {0.0, 0.3, 1, 30, 0, 9},  // 0.3 gives 3 hits, cut; 30 values are 10 whole fids of them
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + " " + std::to_string(c.inc));
        GbnBuilder b;
        b.Header();
        if (c.width == 1)
            b.Def("A", 0);
        else
            b.DefArray("A", 0, c.width);
        b.Line(1, 0, 0, 1, 2020, 1, 1);
        // An increment of 1 or more counts as one hit, so 50 values at step 2.0 still span 50
        // fids, 100 to 149. Below 1 the reciprocal is cut to a whole number.
        const int hits = c.inc >= 1.0 ? 1 : static_cast<int>(1.0 / c.inc);
        // The values needed to fill the expected range: start 100 and increment 0.1 give 100 fids
        // * 10 hits * 1 element = 1000. With width 3, fids 5 to 14 need 10 * 1 * 3 = 30.
        const int need = (c.endFid - c.startFid + 1) * hits * c.width;
        if (need != c.count) {
            // such a block does not cover whole fids: the file is refused
            b.Block(0, 0, c.start, c.inc, std::vector<int8_t>(static_cast<size_t>(c.count), 1)).End();
            Opened o(dir.Write("span.gbn", b.bytes()));
            EXPECT_FALSE(o.ok);
            EXPECT_EQ(QXHost_LastErrorCode(), 1000203);
            continue;
        }
        b.Block(0, 0, c.start, c.inc, std::vector<int8_t>(static_cast<size_t>(c.count), 1)).End();
        Opened o(dir.Write("span.gbn", b.bytes()));
        ASSERT_TRUE(o.ok) << QXHost_LastErrorText();
        EXPECT_EQ(o.file()->LineEntries[0]->StartFid, c.startFid);
        EXPECT_EQ(o.file()->LineEntries[0]->EndFid, c.endFid);
    }
}

// A start of -3.0 cannot give the range, unlike the -0.5 above, which cuts to 0. The second block
// starts at 20 and has 4 values, so the line runs from 20 to 23.
TEST_F(ReaderTest, NegativeFirstBlockTakesTheRangeFromTheNext) {
    GbnBuilder b;
    b.Header().Def("A", 3).Def("B", 3);
    b.Line(1, 0, 0, 1, 2020, 1, 1);
    b.Block(0, 3, -3.0, 1.0, std::vector<int32_t>{1, 2, 3, 4});
    b.Block(1, 3, 20.0, 1.0, std::vector<int32_t>{5, 6, 7, 8}).End();
    Opened o(dir.Write("neg.gbn", b.bytes()));
    ASSERT_TRUE(o.ok) << QXHost_LastErrorText();
    EXPECT_EQ(o.file()->LineEntries[0]->StartFid, 20);
    EXPECT_EQ(o.file()->LineEntries[0]->EndFid, 23);
}

TEST_F(ReaderTest, HeaderEdgesThatOpen) {
    // Adds one channel and one line with a single value, but no end record, so that each case
    // below can decide how its file ends.
    auto oneLine = [](GbnBuilder& b) {
        b.Def("A", 0).Line(1, 0, 0, 1, 2020, 1, 1).Block(0, 0, 0.0, 1.0, std::vector<int8_t>{7});
    };
    {
        // terminator at the last byte of the first 10,240
        GbnBuilder b;
        std::string text = "OASIS BINARY DATA\r\n";
        // The text is filled up to 10,239 characters, and the terminator makes 10,240. The size is
        // asserted because one byte more or less would no longer test this edge.
        text += std::string(10239 - text.size(), 'x');
        b.Header(text);
        ASSERT_EQ(b.size(), 10240u);
        oneLine(b);
        b.End();
        Opened o(dir.Write("edge.gbn", b.bytes()));
        EXPECT_TRUE(o.ok) << QXHost_LastErrorText();
        if (o.ok) {
            EXPECT_EQ(o.file()->FileStruct.DataOffset, 10240 + 81);  // the definition stands at 10,240
        }
    }
    {
        // no labels at all; the file ends after a complete last line without an end record
        GbnBuilder b;
        b.Header("OASIS BINARY DATA");
        oneLine(b);
        b.End();
        // A complete line is written after the end record. It must not be indexed, so the count
        // below stays at 1.
        b.Line(2, 0, 0, 1, 2020, 1, 1).Block(0, 0, 3.0, 1.0, std::vector<int8_t>{9});
        Opened o(dir.Write("bare.gbn", b.bytes()));
        ASSERT_TRUE(o.ok) << QXHost_LastErrorText();
        EXPECT_EQ(o.file()->LineCount, 1);  // the end record ends the lines
        EXPECT_EQ(o.file()->TimeText[0], 0);
    }
    {
        GbnBuilder b;
        b.Header("OASIS BINARY DATA\r\n");
        oneLine(b);
        // No end record is written here. The file simply stops after a whole line, and both lines
        // count.
        b.Line(2, 0, 0, 1, 2020, 1, 1).Block(0, 0, 3.0, 1.0, std::vector<int8_t>{9});
        Opened o(dir.Write("noend.gbn", b.bytes()));
        ASSERT_TRUE(o.ok) << QXHost_LastErrorText();
        EXPECT_EQ(o.file()->LineCount, 2);
    }
    {
        // a NaN increment counts as one sample per fid
        GbnBuilder b;
        b.Header().Def("A", 0).Line(1, 0, 0, 1, 2020, 1, 1);
        // With one hit per fid the two values cover fids 4 and 5.
        b.Block(0, 0, 4.0, std::numeric_limits<double>::quiet_NaN(), std::vector<int8_t>{1, 2}).End();
        Opened o(dir.Write("nan.gbn", b.bytes()));
        ASSERT_TRUE(o.ok) << QXHost_LastErrorText();
        EXPECT_EQ(o.file()->FileStruct.ScanFields[0].HitsPerFid, 1);
        EXPECT_EQ(o.file()->LineEntries[0]->EndFid, 5);
    }
}

TEST_F(ReaderTest, AttributeKeywordsAndSlots) {
    // The body is 192 bytes, 64 for the keyword and 128 for the value. The value is sought 64
    // bytes after the place where the keyword is found.
    Bytes late(192, 0);
    // keyword at body position 100: its value would run 100 bytes past the body
    const std::string lead = std::string(100, 'z');
    std::memcpy(late.data(), lead.data(), lead.size());
    std::memcpy(late.data() + 100, "_pj_x", 5);
    // The keyword at 100 puts its value at 164, which leaves 192 - 164 = 28 bytes in the body.
    // Those 28 must be taken and the rest of the slot must stay zero, with nothing read from the
    // record that follows.
    for (size_t i = 164; i < 192; ++i) late[i] = 'v';
    GbnBuilder b;
    b.Header().Def("A", 0);
    // LABEL is given twice in different case, and the later value must replace the earlier one.
    // "UNIT" is close to a keyword but must fill no slot.
    b.Attr("Label", "first").Attr("LABEL", "second").Attr("_PJ_UNITS", "metres").Attr("UNIT", "ignored");
    b.Attr("nothing", "ignored").AttrBody(late);
    b.Line(1, 0, 0, 1, 2020, 1, 1).Block(0, 0, 0.0, 1.0, std::vector<int8_t>{7}).End();
    Opened o(dir.Write("attrs.gbn", b.bytes()));
    ASSERT_TRUE(o.ok) << QXHost_LastErrorText();
    const _GBNField& g = *o.file()->GBNFields[0];
    EXPECT_STREQ(g.AttrValues[0], "second");
    // "_PJ_UNITS" fills its own slot with its whole value, not UNITS' 4 bytes late
    EXPECT_STREQ(g.AttrValues[9], "metres");
    EXPECT_EQ(g.AttrValues[2][0], 0);
    EXPECT_EQ(std::string(g.AttrValues[3], 28), std::string(28, 'v'));
    for (int i = 28; i < 128; ++i) ASSERT_EQ(g.AttrValues[3][i], 0) << i;
    for (int s = 4; s < 9; ++s) EXPECT_EQ(g.AttrValues[s][0], 0);
    EXPECT_EQ(g.AttrValues[10][0], 0);
}

TEST_F(ReaderTest, LabelsAndClassesSurviveASave) {
    GbnBuilder b;
    b.Header().Def("MAG", 5).Attr("LABEL", "total field").Attr("CLASS", "mf").Def("ALT", 4);
    b.Line(1, 0, 0, 1, 2020, 1, 1);
    b.Block(0, 5, 0.0, 1.0, std::vector<double>{1.5, 2.5}).Block(1, 4, 0.0, 1.0, std::vector<float>{3, 4}).End();
    Opened o(dir.Write("labels.gbn", b.bytes()));
    ASSERT_TRUE(o.ok) << QXHost_LastErrorText();
    _FieldAttribute fields[2];
    ASSERT_EQ(GetFieldAttributeList(o.handle, fields, 2), 2);
    _OutProfileForm form{};
    const std::string saved = dir.Path("saved.gbn");
    // The copy goes to another path, since the first file is still open and a second open of the
    // same path would be refused. Label and class must pass through the writer and back; the
    // channel without a label must not gain one.
    ASSERT_TRUE(SaveAsProfile(o.handle, saved.c_str(), 2, fields, &form));
    Opened again(saved);
    ASSERT_TRUE(again.ok) << QXHost_LastErrorText();
    EXPECT_STREQ(again.file()->GBNFields[0]->AttrValues[0], "total field");
    EXPECT_STREQ(again.file()->GBNFields[0]->AttrValues[1], "MF");
    EXPECT_EQ(again.file()->FieldAttributes[0].ClassCode, 0x50);
    EXPECT_EQ(again.file()->GBNFields[1]->AttrValues[0][0], 0);
}

// Defines 132 channels, more than 128, so the table has to grow while definitions are being read.
// The first channels must keep their place and data when it does.
TEST_F(ReaderTest, ChannelTableGrowsAndNamesAreCleaned) {
    GbnBuilder b;
    b.Header();
    for (int i = 0; i < 130; ++i) b.Def("C" + std::to_string(i), 0);
    b.Def(std::string(40, 'N'), 0);
    b.Def(std::string(64, 'M'), 0);  // fills its field with no terminator
    b.Line(1, 0, 0, 1, 2020, 1, 1);
    for (int i = 0; i < 132; ++i) b.Block(i, 0, 0.0, 1.0, std::vector<int8_t>{static_cast<int8_t>(i)});
    b.End();
    Opened o(dir.Write("wide.gbn", b.bytes()));
    ASSERT_TRUE(o.ok) << QXHost_LastErrorText();
    EXPECT_EQ(o.file()->GBNFieldCount, 132);
    EXPECT_EQ(o.file()->GBNFieldCapacity, 192);
    // Names are cut to 31 characters, for the 40-character name as well as the one that fills all
    // 64 bytes of its field.
    EXPECT_EQ(std::string(o.file()->FileStruct.ScanFields[130].Name), std::string(31, 'N'));
    EXPECT_EQ(std::string(o.file()->FileStruct.ScanFields[131].Name), std::string(31, 'M'));
    // Positions count from 1: two one-byte channels come before this one, so it starts at byte 3.
    // Likewise, the head field below takes the four bytes 20 to 23.
    EXPECT_EQ(*o.file()->FileStruct.ScanFields[2].StartPos, 3);
    EXPECT_EQ(*o.file()->FileStruct.LineHeadFields[5].StartPos, 20);
    EXPECT_EQ(*o.file()->FileStruct.LineHeadFields[5].EndPos, 23);
}

// Each line has its own flight number, so the line and flight tables both grow to 300 entries. The
// capacities, 320 and 384, are pinned exactly: a changed growth step fails here even when the data
// is right.
TEST_F(ReaderTest, LineIndexGrowsInItsSteps) {
    GbnBuilder b;
    b.Header().Def("A", 0);
    for (int l = 0; l < 300; ++l) {
        b.Line(l + 1, 0, 0, l + 1, 2020, 1, 1);
        b.Block(0, 0, l * 2.0, 1.0, std::vector<int8_t>{1, 2});
    }
    b.End();
    Opened o(dir.Write("many.gbn", b.bytes()));
    ASSERT_TRUE(o.ok) << QXHost_LastErrorText();
    EXPECT_EQ(o.file()->LineCount, 300);
    EXPECT_EQ(o.file()->LineCapacity, 320);
    EXPECT_EQ(o.file()->FlightCount, 300);
    EXPECT_EQ(o.file()->FlightCapacity, 384);
    EXPECT_EQ(o.file()->RowTotal, 600);
}

// Every malformed file: refused with its code, nothing registered, nothing left open.
TEST_F(ReaderTest, MalformedFilesAreRefusedWithTheirCode) {
    const std::vector<gbntest::MalformedFile> cases = gbntest::MalformedFiles();
    // Guards against a list that comes back short or empty, with which the loop would pass without
    // testing much.
    ASSERT_GT(cases.size(), 40u);
    for (const gbntest::MalformedFile& c : cases) {
        SCOPED_TRACE(c.what);
        QXHost_ClearErrors();
        // Each case is written under the same name. A handle left over from one case would get the
        // next open refused without an error code, so the checks after each open also protect the
        // cases that follow.
        const std::string path = dir.Write("bad.gbn", c.bytes);
        void* handle = nullptr;
        EXPECT_EQ(OpenGDB(&handle, path.c_str(), 0), 0);
        EXPECT_EQ(handle, nullptr);
        EXPECT_EQ(QXHost_LastErrorCode(), c.code) << QXHost_LastErrorText();
        EXPECT_EQ(QXHost_RegisteredCount(), registered);
        EXPECT_EQ(QXHost_OpenFileCount(), openFiles);
    }
}

TEST_F(ReaderTest, LinesIndexedAgainOnceOpenGiveTheSameData) {
    GbnBuilder b;
    b.Header().Def("A", 3).DefArray("B", 4, 2);
    b.Line(1, 0, 0, 1, 2020, 1, 1).Block(0, 3, 10, 1.0, std::vector<int32_t>{1, 2}).Block(1, 4, 10, 1.0, std::vector<float>{1, 2, 3, 4});
    b.Line(2, 0, 0, 2, 2020, 1, 2).Block(0, 3, 5, 1.0, std::vector<int32_t>{9}).Block(1, 4, 5, 1.0, std::vector<float>{7, 8}).End();
    Opened o(dir.Write("again.gbn", b.bytes()));
    ASSERT_TRUE(o.ok) << QXHost_LastErrorText();
    robust::Model before, after;
    std::string why;
    ASSERT_TRUE(robust::ReadThroughEntries(o.handle, before, &why)) << why;
    // Indexing again must replace the lines rather than add to them: the model read afterwards has
    // to equal the earlier one and still have 2 lines.
    ASSERT_TRUE(GbnFileTest::GetLineInfo(*o.file())) << QXHost_LastErrorText();
    ASSERT_TRUE(robust::ReadThroughEntries(o.handle, after, &why)) << why;
    EXPECT_EQ(robust::Diff(before, after), "");
    ASSERT_EQ(after.lines.size(), 2u);
    EXPECT_EQ(after.lines[1].values[0], gbntest::ValuesLE(std::vector<int32_t>{9}));
}

TEST_F(ReaderTest, PathAlreadyOpenIsRefusedSilently) {
    GbnBuilder b;
    b.Header().Def("A", 0).Line(1, 0, 0, 1, 2020, 1, 1).Block(0, 0, 0.0, 1.0, std::vector<int8_t>{7}).End();
    const std::string path = dir.Write("once.gbn", b.bytes());
    Opened first(path);
    ASSERT_TRUE(first.ok);
    QXHost_ClearErrors();
    void* second = nullptr;
    // The same file under another spelling of its path. The open must recognise it, so comparing
    // the path text alone is not enough.
    EXPECT_EQ(OpenGDB(&second, (dir.dir() + "/./once.gbn").c_str(), 0), 0);
    EXPECT_EQ(QXHost_ErrorCount(), 0);
    void* h = first.handle;
    EXPECT_TRUE(CloseGDB(&h));
    EXPECT_EQ(h, nullptr);
    // The first close has set h to null, and closing a null handle counts as a success.
    EXPECT_TRUE(CloseGDB(&h));
    // The file was closed through the copy h, so the handle kept here would still point at a
    // closed file; clearing it keeps it from being used again.
    first.handle = nullptr;
}

TEST_F(ReaderTest, TemplatesAndClassCodes) {
    GbnBuilder b;
    b.Header();
    b.Def("Mag", 5).Attr("CLASS", "mf");
    b.Def("time", 5).Attr("CLASS", "TIME");
    b.Def("X", 5).Attr("CLASS", "Unknown");
    b.Def("Y", 5).Attr("CLASS", "G A");
    b.Def("Z", 5).Attr("CLASS", "tem");
    b.Line(1, 0, 0, 1, 2020, 1, 1);
    for (int c = 0; c < 5; ++c) b.Block(c, 5, 0.0, 1.0, std::vector<double>{1.5});
    b.End();

    // Its source name fits no channel; it matches "Mag" through its attribute name, without regard
    // to case. The next template fits the same channel by source name, which sets up the question
    // of which one wins.
    _FieldTemplate byAttrName{};
    std::strcpy(byAttrName.SourceName, "other");
    std::strcpy(byAttrName.Attribute.Name, "MAG");
    byAttrName.Attribute.DataType = HT_FLOAT32;
    byAttrName.Attribute.ClassCode = 0x30;
    _FieldTemplate bySource{};
    std::strcpy(bySource.SourceName, "MAG");
    std::strcpy(bySource.Attribute.Name, "LATER");
    _FieldTemplate renames{};
    std::strcpy(renames.SourceName, "TIME");
    // The blank must be removed while the case is kept, which gives "Time".
    std::strcpy(renames.Attribute.Name, "T ime");
    renames.Attribute.DataType = HT_FLOAT64;
    const _FieldTemplate templates[] = {byAttrName, bySource, renames};
    QXHost_SetFieldTemplates(templates, 3);
    // Three fields on top of the 5 channels make a FieldCount of 8. The extra attributes must be
    // zero in every byte.
    QXHost_SetExtraFieldCount(3);

    Opened o(dir.Write("classes.gbn", b.bytes()));
    ASSERT_TRUE(o.ok) << QXHost_LastErrorText();
    CGBNFile* f = o.file();
    EXPECT_EQ(f->FieldCount, 8);
    for (int i = 5; i < 8; ++i) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(&f->FieldAttributes[i]);
        for (size_t k = 0; k < sizeof(_FieldAttribute); ++k) ASSERT_EQ(p[k], 0);
    }
    // the earlier template wins although the later one matches by source name
    EXPECT_STREQ(f->FieldAttributes[0].Name, "MAG");
    EXPECT_EQ(f->FieldAttributes[0].DataType, HT_FLOAT32);
    EXPECT_EQ(f->FieldAttributes[0].ClassCode, 0x30);  // the template's, CLASS not consulted
    EXPECT_STREQ(f->FieldAttributes[1].Name, "Time");
    EXPECT_EQ(f->FieldAttributes[1].ClassCode, 0);
    EXPECT_EQ(f->FieldAttributes[2].ClassCode, 0);  // "Unknown" finds no row
    EXPECT_EQ(f->FieldAttributes[3].ClassCode, 0);  // blanks inside stay
    EXPECT_EQ(f->FieldAttributes[4].ClassCode, 0x72);
    EXPECT_STREQ(f->GBNFields[4]->AttrValues[1], "TEM");
    EXPECT_STREQ(f->GBNFields[2]->AttrValues[1], "UNKNOWN");
    for (int c = 0; c < 5; ++c) EXPECT_EQ(f->FileStruct.ScanFields[c].ClassCode, f->FieldAttributes[c].ClassCode);

    // a class code already on the scan format is kept when larger
    f->FileStruct.ScanFields[4].ClassCode = 0x80;
    f->FileStruct.ScanFields[0].ClassCode = 0x10;
    // Both arrays are released before the call that makes the attributes again, so their pointers
    // are dangling until it returns. Nothing may read them in between.
    std::free(f->FieldAttributes);
    std::free(f->FieldExtras);
    GbnFileTest::CreateFieldAttibute(*f);
    EXPECT_EQ(f->FieldAttributes[4].ClassCode, 0x80);
    EXPECT_EQ(f->FieldAttributes[0].ClassCode, 0x30);
    EXPECT_EQ(f->FileStruct.ScanFields[0].ClassCode, 0x30);
}

TEST_F(ReaderTest, ClassTableLookups) {
    EXPECT_EQ(GbnClassCode("tem"), 0x72);
    EXPECT_EQ(GbnClassCode("GrDc"), 0x8F);
    EXPECT_EQ(GbnClassCode("Unknown"), 0);
    EXPECT_EQ(GbnClassCode("UNKNOWN"), 0);
    EXPECT_EQ(GbnClassCode(""), 0);
    // A name far longer than a class name must simply find no row.
    EXPECT_EQ(GbnClassCode(std::string(200, 'A').c_str()), 0);
    EXPECT_STREQ(GbnClassName(0x72), "TEM");
    EXPECT_EQ(GbnClassName(0), nullptr);
    EXPECT_EQ(GbnClassName(-3), nullptr);
    EXPECT_EQ(GbnClassName(0x55), nullptr);
    // Looks up each name with a positive code and expects that same code. This also means that no
    // two such rows may share a name, case aside, under different codes.
    for (const _ChannelClass& row : ChannelClassTable)
        if (row.Code > 0) {
            EXPECT_EQ(GbnClassCode(row.Name), row.Code) << row.Name;
        }
}

}  // namespace
