// An index made by one open and adopted by another File of the same file:
// the same loads, no walk, and entries that do not fit the file refused,
// at adoption or at the first block a load reads.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gbn/core/file.h"
#include "support/gbn_builder.h"

using namespace gbn::core;
using gbntest::Bytes;
using gbntest::GbnBuilder;

namespace {

// Two channels (int16; float32 of width 2 at 2 hits a fid), four lines in two flights.
Bytes Survey() {
    // The lines are not in fid order: they hold fids 10..12, 0..4, 500..501 and 3..6, and flight 1
    // comes back after flight 2. A flight range taken from the first and last line would give
    // 10..6 for flight 1, where 0..12 is right. Each fid takes 2 bytes in channel 0 and 2 hits × 2
    // values × 4 bytes in channel 1, 18 in all.
    GbnBuilder b;
    b.Header().Def("A", 2).DefArray("E", 4, 2);
    const int starts[] = {10, 0, 500, 3};
    const int rows[] = {3, 5, 2, 4};
    const int flights[] = {1, 1, 2, 1};
    for (int n = 0; n < 4; ++n) {
        std::vector<int16_t> a;
        std::vector<float> e;
        for (int r = 0; r < rows[n]; ++r) {
            a.push_back(static_cast<int16_t>(n * 100 + r));
            for (int k = 0; k < 4; ++k) e.push_back(static_cast<float>(n * 1000 + r * 10 + k));
        }
        b.Line(n + 1, 0, 0, flights[n], 2020, 1, 1 + n)
            .Block(0, 2, starts[n], 1.0, a)
            .Block(1, 4, starts[n], 0.5, e);
    }
    b.End();
    return b.bytes();
}

// The entries as a caller ships them: what names and places each line, nothing worked out.
std::vector<Line> Shipped(const File& f) {
    std::vector<Line> out;
    for (const Line& l : f.lines()) {
        // Zeroed first, so endFid, end, firstRow and flightIndex stay 0 and AdoptLines has to work
        // them out; a field copied here would no longer be tested.
        Line s{};
        s.number = l.number;
        s.lineType = l.lineType;
        s.flight = l.flight;
        s.date = l.date;
        s.startFid = l.startFid;
        s.rows = l.rows;
        s.position = l.position;
        out.push_back(s);
    }
    return out;
}

// Gives channel 1 in its stored type (type 0), or an empty vector for a refused load. A loaded
// line is not empty here, as the shortest holds 2 fids of 4 values.
std::vector<float> LoadE(File& f, int line, Error& error) {
    std::vector<float> e(static_cast<size_t>(f.ValueCount(line, 1)));
    Destination d{1, e.data(), static_cast<int64_t>(e.size() * sizeof(float)), 0};
    if (!f.Load(line, &d, 1, AllFids, error)) e.clear();
    return e;
}

}  // namespace

TEST(CoreAdopt, AnAdoptedIndexLoadsAsTheWalkedOneWithoutReadingTheLines) {
    const Bytes bytes = Survey();
    MemorySource walkedSource(bytes.data(), bytes.size());
    File walked;
    Error error;
    ASSERT_TRUE(walked.Open(walkedSource, error)) << error.text;
    const std::vector<Line> shipped = Shipped(walked);

    // every line, and a subset as a partition carries it
    for (const std::vector<size_t>& pick : {std::vector<size_t>{0, 1, 2, 3}, std::vector<size_t>{1, 3}}) {
        std::vector<Line> part;
        for (size_t i : pick) part.push_back(shipped[i]);
        MemorySource memory(bytes.data(), bytes.size());
        CountingSource source(memory);
        File adopted;
        ASSERT_TRUE(adopted.ReadHead(source, error) && adopted.ReadRecordFormat(error)) << error.text;
        // Taken after the head and record format, which AdoptLines needs, so the comparison below
        // counts only what adoption itself reads.
        const int64_t headBytes = source.bytes();
        ASSERT_TRUE(adopted.AdoptLines(part.data(), part.size(), error)) << error.text;
        EXPECT_EQ(source.bytes(), headBytes);  // nothing read to adopt
        ASSERT_EQ(adopted.lines().size(), pick.size());
        int64_t rows = 0;
        for (size_t k = 0; k < pick.size(); ++k) {
            const Line& a = adopted.lines()[k];
            const Line& w = walked.lines()[pick[k]];
            EXPECT_EQ(a.endFid, w.endFid);
            EXPECT_EQ(a.end, w.end);
            EXPECT_EQ(a.firstRow, rows);
            // Compared through the flight number, because flightIndex points into each File's own
            // flight table and a subset may have fewer flights.
            EXPECT_EQ(adopted.flights()[static_cast<size_t>(a.flightIndex)].flight, w.flight);
            rows += a.rows;
            Error e1, e2;
            EXPECT_EQ(LoadE(adopted, static_cast<int>(k), e1), LoadE(walked, static_cast<int>(pick[k]), e2)) << e1.text;
        }
        EXPECT_EQ(adopted.rows(), rows);
    }
    // flights as the walk makes them, from the lines adopted
    File all;
    MemorySource s(bytes.data(), bytes.size());
    ASSERT_TRUE(all.ReadHead(s, error) && all.ReadRecordFormat(error) && all.AdoptLines(shipped.data(), shipped.size(), error));
    ASSERT_EQ(all.flights().size(), walked.flights().size());
    for (size_t i = 0; i < all.flights().size(); ++i) {
        EXPECT_EQ(all.flights()[i].startFid, walked.flights()[i].startFid);
        EXPECT_EQ(all.flights()[i].endFid, walked.flights()[i].endFid);
        EXPECT_EQ(all.flights()[i].lineCount, walked.flights()[i].lineCount);
    }
}

TEST(CoreAdopt, EntriesThatCannotBeLinesOfTheFileAreRefused) {
    const Bytes bytes = Survey();
    MemorySource source(bytes.data(), bytes.size());
    File walked;
    Error error;
    ASSERT_TRUE(walked.Open(source, error));
    const std::vector<Line> good = Shipped(walked);
    struct Case {
        const char* what;
        void (*spoil)(std::vector<Line>&);
    };
    const Case cases[] = {
        {"before the first line", [](std::vector<Line>& v) { v[0].position -= 1; }},
        {"overlapping the line before", [](std::vector<Line>& v) { v[2].position = v[1].position + 10; }},
        {"out of order", [](std::vector<Line>& v) { std::swap(v[0], v[1]); }},
        {"negative rows", [](std::vector<Line>& v) { v[1].rows = -1; }},
        {"fids past 32 bits", [](std::vector<Line>& v) { v[3].startFid = INT32_MAX; }},
        {"a size past 64 bits", [](std::vector<Line>& v) { v[3].rows = INT64_MAX / 2; }},
    };
    for (const Case& c : cases) {
        std::vector<Line> bad = good;
        c.spoil(bad);
        File f;
        ASSERT_TRUE(f.ReadHead(source, error) && f.ReadRecordFormat(error));
        EXPECT_FALSE(f.AdoptLines(bad.data(), bad.size(), error)) << c.what;
        EXPECT_EQ(error.code, ERR_ARGUMENT) << c.what;
        // The error names an entry by index; -1 would mean that no line is to blame.
        EXPECT_GE(error.line, 0) << c.what;
    }
    File early;
    EXPECT_FALSE(early.AdoptLines(good.data(), good.size(), error));  // before the head and formats
}

TEST(CoreAdopt, AnEntryThatFitsButIsWrongIsRefusedByTheLoad) {
    const Bytes bytes = Survey();
    MemorySource source(bytes.data(), bytes.size());
    File walked;
    Error error;
    ASSERT_TRUE(walked.Open(source, error));
    struct Case {
        const char* what;
        void (*spoil)(std::vector<Line>&);
    };
    const Case cases[] = {
        {"rows of another line", [](std::vector<Line>& v) { v[1].rows = 4; }},
        {"at another line's place", [](std::vector<Line>& v) { v[0].position = v[1].position; v.erase(v.begin() + 1); }},
        {"past the end of the file", [](std::vector<Line>& v) { v[3].position += 1000; }},
    };
    for (const Case& c : cases) {
        std::vector<Line> bad = Shipped(walked);
        c.spoil(bad);
        File f;
        ASSERT_TRUE(f.ReadHead(source, error) && f.ReadRecordFormat(error));
        ASSERT_TRUE(f.AdoptLines(bad.data(), bad.size(), error)) << c.what << ": " << error.text;
        bool refused = false;
        for (size_t k = 0; k < f.lines().size(); ++k) {
            Error e;
            // Sized from the adopted rows, which may be wrong, so the room agrees with the entry
            // and a refusal does not come from a short buffer.
            std::vector<int16_t> a(static_cast<size_t>(f.ValueCount(static_cast<int>(k), 0)));
            Destination d{0, a.data(), static_cast<int64_t>(a.size() * 2), 0};
            Destination both[] = {d, Destination{}};
            std::vector<float> ev(static_cast<size_t>(f.ValueCount(static_cast<int>(k), 1)));
            both[1] = Destination{1, ev.data(), static_cast<int64_t>(ev.size() * 4), 0};
            if (!f.Load(static_cast<int>(k), both, 2, AllFids, e)) {
                refused = true;
                EXPECT_NE(e.code, ERR_NONE) << c.what;
                EXPECT_EQ(e.line, static_cast<int>(k)) << c.what;
            }
        }
        EXPECT_TRUE(refused) << c.what;
    }
}
