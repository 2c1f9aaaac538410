// Saved and opened again, a data file keeps its fields, lines, flights and
// values: many random sources held in memory, and a GBN file opened and
// saved.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "gbn/core/class_table.h"
#include "support/opened.h"
#include "writer_fixture.h"

using namespace writertest;

namespace {

// One line as the entry points report it. values[f] belongs to fields[f] of the Model that holds
// the line, so both vectors have to be filled in the same field order; the comparisons below index
// them side by side.
struct LineModel {
    int64_t lineNo;
    int32_t flight, startFid, endFid, date;
    std::vector<Bytes> values;  // per field, in the field's own type
};

struct Model {
    std::vector<_FieldAttribute> fields;
    std::vector<LineModel> lines;
};

// Everything the host can ask of an open data file through the entry points.
Model Extract(void* handle) {
    Model m;
    // A null list with room for 0 entries asks only for the number of fields. The second call then
    // fills the sized list and has to report the same number.
    const int n = GetFieldAttributeList(handle, nullptr, 0);
    m.fields.resize(static_cast<size_t>(n > 0 ? n : 0));
    EXPECT_EQ(GetFieldAttributeList(handle, m.fields.data(), n), n);
    _LineIndex line;
    std::memset(&line, 0, sizeof line);
    // The walk asks for the first line with -1 and for the following one with 0. It stops on a
    // false result or on the end mark -32767 in LineNo, whichever the host gives.
    for (bool got = RLineInd(handle, -1, &line); got && line.LineNo != -32767; got = RLineInd(handle, 0, &line)) {
        LineModel l{line.LineNo, line.Flight, line.StartFid, line.EndFid, 0, {}};
        _FlightIndex flight;
        EXPECT_TRUE(GetFlightInd(handle, line.Flight, &flight)) << line.Flight;
        l.date = flight.Date;
        // Both fid ends belong to the line, so 100 to 105 gives 6 fids. The subtraction is made in
        // 64 bits, where 32-bit ends cannot overflow.
        const int64_t fids = static_cast<int64_t>(line.EndFid) - line.StartFid + 1;
        for (_FieldAttribute& f : m.fields) {
            // A field takes fids * type bytes * hits * channels: three 4-byte channels at one hit
            // per fid over 6 fids need 6 * 4 * 1 * 3 = 72 bytes.
            Bytes values(static_cast<size_t>(fids * f.TypeBytes * f.HitsPerFid * f.Channels));
            // RField takes no line number: it reads the line the last RLineInd made current. All
            // fields must therefore be read before the loop steps on.
            EXPECT_TRUE(RField(handle, &f, line.StartFid, line.EndFid, static_cast<int>(values.size()), values.data()))
                << f.Name;
            l.values.push_back(values);
        }
        m.lines.push_back(l);
        if (m.lines.size() > 10000) break;  // a walk that never ends
    }
    return m;
}

using gbntest::Opened;

class RoundTripTest : public WriterTest {
protected:
    void SetUp() override {
        WriterTest::SetUp();
        // Templates and the extra field count are settings of the whole host, and a data file
        // takes them when it is constructed. They are cleared before each test so that settings
        // left by an earlier one cannot add or alter fields here.
        QXHost_SetFieldTemplates(nullptr, 0);
        QXHost_SetExtraFieldCount(0);
    }
};

// The type a field is expected to have after a save. Unsigned 8-bit comes back as unsigned 16-bit
// and unsigned 32-bit as a double, which holds up to 4294967295 exactly; the other types are
// expected unchanged.
int ReadBackType(int type) { return type == HT_UINT8 ? HT_UINT16 : type == HT_UINT32 ? HT_FLOAT64 : type; }

// Values of host type `type` as doubles; exact for every type the writer
// widens.
std::vector<double> AsDoubles(int type, const Bytes& b) {
    std::vector<double> out;
    const size_t w = static_cast<size_t>(GetQXDataTypeBytes(type));
    for (size_t i = 0; i + w <= b.size(); i += w) {
        switch (type) {
        case HT_UINT8: out.push_back(b[i]); break;
        // The low byte comes first: the bytes 0x34 0x12 give 0x34 | 0x12 << 8 = 0x1234, which is
        // 4660.
        case HT_UINT16: out.push_back(b[i] | b[i + 1] << 8); break;
        case HT_UINT32: out.push_back(le::u32(&b[i])); break;
        case HT_FLOAT64: out.push_back(le::f64(&b[i])); break;
        default: ADD_FAILURE() << "no widening for type " << type;
        }
    }
    return out;
}

// Each seed builds a source in memory, takes its model, saves it as a GBN file, opens that file
// and compares the two models. The expected differences are the two widened types, class codes
// without a GBN name, and line type 1.
TEST_F(RoundTripTest, RandomSourcesComeBackUnchanged) {
    const int types[] = {HT_INT8, HT_UINT8, HT_INT16, HT_UINT16, HT_INT32, HT_UINT32, HT_FLOAT32, HT_FLOAT64};
    // Code 0 stands twice, so about a third of the fields carry no class. Codes GbnClassName has
    // no name for are expected back as 0 further down.
    const int classes[] = {0, 0, 0x10, 0x72, 0x8F, 0x55};
    std::map<int, int> typesSeen;
    for (unsigned seed = 1; seed <= 60; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        // A failing seed can be run again by itself, but only with the same toolchain: the results
        // of uniform_int_distribution and the order of the picks inside one argument list are left
        // to the implementation.
        std::mt19937 rng(seed);
        auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

        MemorySource source("random" + std::to_string(seed) + ".gdb");
        const int fieldCount = pick(1, 6);
        for (int f = 0; f < fieldCount; ++f) {
            const int type = types[pick(0, 7)];
            ++typesSeen[type];
            // The field's index in the name keeps names distinct even when the random suffixes
            // agree. The last ranges start below zero on purpose, since such numbers have to come
            // back unchanged too.
            const _FieldAttribute a = Field("F" + std::to_string(f) + "_" + std::to_string(pick(0, 999)), type,
                                            pick(1, 4), pick(1, 4) == 4 ? pick(2, 5) : 1, pick(-5, 300), pick(-2, 20),
                                            classes[pick(0, 5)]);
            source.AddField(a, pick(0, 1) ? "comment " + std::to_string(f) : "");
        }
        std::vector<int> flights;
        const int flightCount = pick(1, 3);
        while (static_cast<int>(flights.size()) < flightCount) {
            const int number = pick(1, 9998);
            // A number drawn twice is dropped and drawn again, so the loop ends with flightCount
            // different flights.
            if (std::find(flights.begin(), flights.end(), number) != flights.end()) continue;
            flights.push_back(number);
            // About a quarter of the flights have date 0. The others are built as year * 10000 +
            // month * 100 + day, so 4 April 2012 is 20120404; days stop at 28 to exist in every
            // month.
            source.AddFlight(number, pick(0, 3) == 0 ? 0 : pick(1990, 2030) * 10000 + pick(1, 12) * 100 + pick(1, 28));
        }
        std::vector<int> numbers;
        const int lineCount = pick(1, 5);
        while (static_cast<int>(numbers.size()) < lineCount) {
            const int number = pick(1, 200000);
            // Numbers must differ even between lines of different types: type 1 comes back as 0,
            // so one number with types 0 and 1 would end up as the same packed line number.
            if (std::find(numbers.begin(), numbers.end(), number) != numbers.end()) continue;
            numbers.push_back(number);
            const int start = pick(0, 100000);
            const int64_t lineNo = source.AddLine(number, pick(0, 5), flights[pick(0, flightCount - 1)], start,
                                                  start + pick(0, 30));
            for (const _FieldAttribute& a : source.Fields()) {
                _LineIndex l;
                ASSERT_TRUE(source.file().RLineInd(lineNo, l));
                Bytes v(static_cast<size_t>(l.EndFid - l.StartFid + 1) * a.TypeBytes * a.HitsPerFid * a.Channels);
                // Random bytes give floating fields all sorts of bit patterns, NaN and infinity
                // among them.
                for (unsigned char& b : v) b = static_cast<unsigned char>(rng());
                source.Fill(lineNo, a.Name, v);
            }
        }
        const Model before = Extract(source.handle());

        const std::string path = dir.Path("random" + std::to_string(seed) + ".gbn");
        ASSERT_TRUE(Save(source.handle(), path, source.Fields()));
        Opened again(path);
        ASSERT_TRUE(again.ok);
        const Model after = Extract(again.handle);

        ASSERT_EQ(after.fields.size(), before.fields.size());
        for (size_t f = 0; f < before.fields.size(); ++f) {
            const _FieldAttribute& b = before.fields[f];
            const _FieldAttribute& a = after.fields[f];
            SCOPED_TRACE(b.Name);
            EXPECT_STREQ(a.Name, b.Name);
            EXPECT_EQ(a.DataType, ReadBackType(b.DataType));
            // The width belongs to the type read back, not to the source's: a 1-byte unsigned
            // field returns with 2 bytes per value.
            EXPECT_EQ(a.TypeBytes, GetQXDataTypeBytes(a.DataType));
            EXPECT_EQ(a.HitsPerFid, b.HitsPerFid);
            EXPECT_EQ(a.Channels, b.Channels);
            EXPECT_EQ(a.ShowWidth, b.ShowWidth);
            EXPECT_EQ(a.ShowDecimals, b.ShowDecimals);
            EXPECT_EQ(a.ClassCode, GbnClassName(b.ClassCode) ? b.ClassCode : 0);
        }
        ASSERT_EQ(after.lines.size(), before.lines.size());
        for (size_t i = 0; i < before.lines.size(); ++i) {
            const LineModel& b = before.lines[i];
            const LineModel& a = after.lines[i];
            // The packed number holds the line number in its low 32 bits and the type in the high
            // 32. The shift is made on an unsigned value so that no sign bits are drawn in.
            int32_t number, type, third;
            SplitIntLineNo(static_cast<uint32_t>(b.lineNo), static_cast<uint32_t>(static_cast<uint64_t>(b.lineNo) >> 32),
                           &number, &type, &third);
            SCOPED_TRACE("line " + std::to_string(number));
            // a line type of 1 is written as 0, like no type at all
            EXPECT_EQ(a.lineNo, GetIntLineNo(number, type == 1 ? 0 : type, 0));
            EXPECT_EQ(a.flight, b.flight);
            EXPECT_EQ(a.startFid, b.startFid);
            EXPECT_EQ(a.endFid, b.endFid);
            EXPECT_EQ(a.date, b.date);
            for (size_t f = 0; f < before.fields.size(); ++f) {
                const int type0 = before.fields[f].DataType;
                // Unchanged types are compared as raw bytes, so a NaN equals itself when its bits
                // survive. Widened types have different sizes and are compared by value; both are
                // integers at the source, so no NaN can occur there.
                if (ReadBackType(type0) == type0) {
                    EXPECT_EQ(a.values[f], b.values[f]) << before.fields[f].Name;
                } else {
                    EXPECT_EQ(AsDoubles(ReadBackType(type0), a.values[f]), AsDoubles(type0, b.values[f]))
                        << before.fields[f].Name;
                }
            }
        }
    }
    // Guards the test itself: if the picks ever missed a type, the loop above would pass without
    // having covered it.
    EXPECT_EQ(typesSeen.size(), 8u) << "every host type was exported";
}

// A GBN file made by our builder: both definition forms, every GBN type, an
// array channel, hits per fid 1, 2 and 4, classes, a line version, flights
// shared between lines.
Bytes BuildGbn() {
    gbntest::GbnBuilder g;
    g.Header();
    g.Def("MAG", 5, 12, 3).Attr("CLASS", "MF").Attr("LABEL", "total field");
    g.Def("ALT", 4, 8, 1).Attr("label", "radar");
    g.DefArray("EM", 3, 3, 10, 0).Attr("class", "tem");
    g.Def("CNT", 1, 6, 0);
    g.Def("TINY", 0, 4, 0);
    g.DefArray("S16", 2, 2, 6, 0);
    struct L {
        int32_t line, version, type, flight, y, m, d, start, fids;
    };
    const L lines[] = {{10, 0, 0, 5, 2012, 4, 4, 100, 6}, {11, 3, 1, 7, 1999, 12, 31, 0, 3}, {12, 0, 4, 5, 2012, 4, 4, 50, 2}};
    // The counter runs on from line to line (0 to 5, 6 to 8, then 9 and 10), so values written to
    // the wrong line or fid do not match.
    int seed = 0;
    for (const L& l : lines) {
        g.Line(l.line, l.version, l.type, l.flight, l.y, l.m, l.d);
        std::vector<double> mag;
        std::vector<float> alt;
        std::vector<int32_t> em;
        std::vector<uint16_t> cnt;
        std::vector<int8_t> tiny;
        std::vector<int16_t> s16;
        for (int i = 0; i < l.fids; ++i, ++seed) {
            mag.push_back(50000.25 + seed);
            for (int h = 0; h < 2; ++h) alt.push_back(100.5f - seed - h);
            for (int c = 0; c < 3; ++c) em.push_back(-1000 * seed + c);
            // Values just below 65535 turn negative if they are ever read as signed 16-bit
            // numbers.
            for (int h = 0; h < 4; ++h) cnt.push_back(static_cast<uint16_t>(65535 - seed * 4 - h));
            tiny.push_back(static_cast<int8_t>(-seed));
            for (int c = 0; c < 2; ++c) s16.push_back(static_cast<int16_t>(-30000 + seed * 2 + c));
        }
        const double start = l.start;
        // The step shrinks as hits per fid grow: 1.0 for one value per fid, 0.5 for two and 0.25
        // for four. The first argument is the field's place in the order of the definitions above.
        g.Block(0, 5, start, 1.0, mag).Block(1, 4, start, 0.5, alt).Block(2, 3, start, 1.0, em);
        g.Block(3, 1, start, 0.25, cnt).Block(4, 0, start, 1.0, tiny).Block(5, 2, start, 1.0, s16);
    }
    g.End();
    return g.bytes();
}

// A failing ASSERT leaves only this helper, not the test that called it. The size checks are
// ASSERTs because the loops after them index both models.
void ExpectSameModel(const Model& a, const Model& b) {
    ASSERT_EQ(a.fields.size(), b.fields.size());
    for (size_t f = 0; f < a.fields.size(); ++f)
        EXPECT_EQ(std::memcmp(&a.fields[f], &b.fields[f], sizeof(_FieldAttribute)), 0) << a.fields[f].Name;
    ASSERT_EQ(a.lines.size(), b.lines.size());
    for (size_t i = 0; i < a.lines.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(a.lines[i].lineNo, b.lines[i].lineNo);
        EXPECT_EQ(a.lines[i].flight, b.lines[i].flight);
        EXPECT_EQ(a.lines[i].startFid, b.lines[i].startFid);
        EXPECT_EQ(a.lines[i].endFid, b.lines[i].endFid);
        EXPECT_EQ(a.lines[i].date, b.lines[i].date);
        EXPECT_EQ(a.lines[i].values, b.lines[i].values);
    }
}

// The file is read, saved and read again, and both models must agree to the byte. A second save
// from the reopened file then shows that writing is repeatable.
TEST_F(RoundTripTest, OpenedGbnFileSavesToTheSameModel) {
    const std::string original = dir.Write("original.gbn", BuildGbn());
    Opened first(original);
    ASSERT_TRUE(first.ok);
    const Model a = Extract(first.handle);
    ASSERT_EQ(a.fields.size(), 6u);
    ASSERT_EQ(a.lines.size(), 3u);
    // Field 0 was given CLASS in capitals and field 2 class in small letters; both spellings have
    // to be understood.
    EXPECT_EQ(a.fields[0].ClassCode, 0x50);
    EXPECT_EQ(a.fields[2].ClassCode, 0x72);

    const std::string saved = dir.Path("saved.gbn");
    ASSERT_TRUE(Save(first.handle, saved, a.fields));
    Opened second(saved);
    ASSERT_TRUE(second.ok);
    const Model b = Extract(second.handle);
    ExpectSameModel(a, b);

    // the same model writes the same records again; only the header's clock and name differ
    const std::string resaved = dir.Path("resaved.gbn");
    ASSERT_TRUE(Save(second.handle, resaved, b.fields));
    // Takes the file from its first 0x1A byte onward, which leaves out the header text in front of
    // it. Without such a byte the result is empty.
    auto records = [](const Bytes& file) {
        const auto end = std::find(file.begin(), file.end(), 0x1A);
        return Bytes(end, file.end());
    };
    const Bytes once = records(gbntest::ReadFileBytes(saved));
    // Two empty results would compare equal, so the size is checked before the comparison.
    EXPECT_GT(once.size(), 1000u);
    EXPECT_EQ(records(gbntest::ReadFileBytes(resaved)), once);
}

}  // namespace
