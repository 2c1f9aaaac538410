// The line index walked in regions by several threads at once: whatever
// the file holds, it finds what one walk from the start finds, faults and
// all.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gbn/core/file.h"
#include "gbn/core/threads.h"
#include "support/gbn_builder.h"

using namespace gbn::core;
using gbntest::Bytes;
using gbntest::GbnBuilder;

namespace {

// Reads the bytes, or fails every read; counts what it was asked.
class TestSource : public ByteSource {
public:
    TestSource(const Bytes& bytes, bool failing) : m_bytes(bytes), m_failing(failing) {}
    int64_t ReadAt(int64_t pos, void* out, int64_t count) override {
        reads.fetch_add(1);
        if (m_failing) return -1;
        MemorySource m(m_bytes.data(), m_bytes.size());
        return m.ReadAt(pos, out, count);
    }
    std::atomic<int> reads{0};

private:
    const Bytes& m_bytes;
    bool m_failing;
};

// Everything the index gives, as text, so that two walks compare whole.
std::string Outcome(const Bytes& bytes, OpenOptions options, std::vector<std::unique_ptr<TestSource>>* more = nullptr,
                    int failingFrom = -1, int given = 1 << 20) {
    if (more != nullptr)
        options.moreSources = [&bytes, more, failingFrom, given]() -> ByteSource* {
            if (static_cast<int>(more->size()) >= given) return nullptr;
            const bool failing = failingFrom >= 0 && static_cast<int>(more->size()) >= failingFrom;
            more->emplace_back(new TestSource(bytes, failing));
            return more->back().get();
        };
    MemorySource memory(bytes.data(), bytes.size());
    File f;
    Error e;
    std::ostringstream out;
    out << (f.Open(memory, e, options) ? "opened" : "refused") << " code " << e.code << " at " << e.position << " line "
        << e.line << " channel " << e.channel << " (" << e.text << ")\n";
    out << "rows " << f.rows() << "\n";
    for (const Line& l : f.lines())
        out << l.position << "-" << l.end << " #" << l.number << "/" << l.lineType << " flight " << l.flight << "@"
            << l.flightIndex << " date " << l.date << " fids " << l.startFid << ".." << l.endFid << " rows " << l.rows
            << " from " << l.firstRow << "\n";
    for (const Flight& fl : f.flights())
        out << "flight " << fl.flight << " " << fl.date << " " << fl.startFid << ".." << fl.endFid << " lines "
            << fl.firstLine << "+" << fl.lineCount << "\n";
    return out.str();
}

// Two int32 channels. Line k has 1 + k % 7 fids, lies in flight 1 + k % 3
// (so flights come back in every region), and the last block of every
// line ends in the bytes of a whole line of its own, which a walker that
// starts in the values may take for a line of the file: its end is where
// the next true line starts.
struct Survey {
    Bytes bytes;
    std::vector<int64_t> lineAt;  // byte of each true line
};

Bytes FakeLine() {
    GbnBuilder fake;
    fake.Line(999, 0, 0, 999, 1999, 9, 9)
        .Block(0, 3, 0.0, 1.0, std::vector<int32_t>{7})
        .Block(1, 3, 0.0, 1.0, std::vector<int32_t>{7});
    return fake.bytes();  // 95 bytes
}

Survey MakeSurvey(int lines) {
    const Bytes fake = FakeLine();
    GbnBuilder b;
    b.Header().Def("A", 3).Def("B", 3);
    Survey s;
    for (int k = 0; k < lines; ++k) {
        s.lineAt.push_back(static_cast<int64_t>(b.size()));
        // at least 32 values, so that the last block holds a whole fake line
        const int fids = 32 + k % 7;
        std::vector<int32_t> a(static_cast<size_t>(fids));
        for (int i = 0; i < fids; ++i) a[static_cast<size_t>(i)] = k * 100 + i;
        Bytes last(static_cast<size_t>(fids) * 4, 0);
        std::memcpy(last.data() + last.size() - fake.size(), fake.data(), fake.size());
        b.Line(k + 1, k % 2, k % 4, 1 + k % 3, 2020, 1 + k % 12, 1 + k % 28)
            .Block(0, 3, 10.0 * k, 1.0, a)
            .Block(1, 3, 10.0 * k, 1.0, fids, last);
    }
    b.End();
    s.bytes = b.bytes();
    return s;
}

// One int32 channel; the values of line k end in a false line whose one
// block runs to the start of line k + 2, so that a walker that starts in
// them skips line k + 1.
Bytes MakeSkippingSurvey(int lines) {
    auto fids = [](int k) { return 20 + k % 5; };
    GbnBuilder b;
    b.Header().Def("A", 3);
    for (int k = 0; k < lines; ++k) {
        Bytes values(static_cast<size_t>(fids(k)) * 4, 0);
        if (k + 2 < lines) {
            // a line of 29 bytes and a block header of 29, two bytes before the end
            GbnBuilder fake;
            fake.Line(999, 0, 0, 999, 1999, 9, 9).Block(0, 3, 0.0, 1.0, 15 + fids(k + 1), Bytes());
            std::memcpy(values.data() + values.size() - 60, fake.bytes().data(), 58);
        }
        b.Line(k + 1, 0, 0, 1 + k % 2, 2020, 1, 1).Block(0, 3, 5.0 * k, 1.0, fids(k), values);
    }
    b.End();
    return b.bytes();
}

OpenOptions Split(int64_t regionBytes, int walkers) {
    OpenOptions o;
    o.regionBytes = regionBytes;
    o.maxWalkers = walkers;
    return o;
}

}  // namespace

TEST(CoreRegionWalk, FindsWhatOneWalkFindsInEveryKindOfFile) {
    const Survey base = MakeSurvey(400);
    ASSERT_GT(base.bytes.size(), 100000u);
    auto patched = [&](int line, int64_t offset, unsigned char byte) {
        Bytes b = base.bytes;
        b[static_cast<size_t>(base.lineAt[static_cast<size_t>(line)] + offset)] = byte;
        return b;
    };
    struct Case {
        const char* what;
        Bytes bytes;
        OpenOptions options;
        bool passesSplit = true;  // the walk from the start goes far enough to split
        bool reachesEnd = false;  // and on to the end of the file, waiting for every walker
    };
    std::vector<Case> cases;
    cases.push_back({"a good file", base.bytes, OpenOptions(), true, true});
    cases.push_back({"an unknown record in a late line", patched(350, 29, 7), OpenOptions()});
    cases.push_back({"an unknown record in an early line", patched(3, 0, 9), OpenOptions(), false});
    cases.push_back({"a block for the wrong channel in the middle", patched(200, 30, 1), OpenOptions()});
    cases.push_back({"an end record in the middle, lines after it", patched(150, 0, 0), OpenOptions()});
    {
        // the file cut in the middle of a line
        Bytes cut(base.bytes.begin(), base.bytes.begin() + base.lineAt[300] + 40);
        cases.push_back({"the file cut short in a line", cut, OpenOptions()});
    }
    {
        OpenOptions o;
        o.maxLines = 333;
        cases.push_back({"more lines than allowed", base.bytes, o});
    }
    {
        OpenOptions o;
        o.maxRows = 250 * 35;
        cases.push_back({"more fids than allowed", base.bytes, o});
    }
    cases.push_back({"false lines that skip a true one", MakeSkippingSurvey(1500), OpenOptions(), true, true});
    {
        // lines far longer than a region
        GbnBuilder b;
        b.Header().Def("A", 3);
        for (int k = 0; k < 40; ++k)
            b.Line(k, 0, 0, 1, 2020, 1, 1).Block(0, 3, 0.0, 1.0, std::vector<int32_t>(static_cast<size_t>(500 + k * 50), k));
        cases.push_back({"lines longer than a region", b.bytes(), OpenOptions(), true, true});
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string one = Outcome(c.bytes, c.options);
        for (const int64_t region : {int64_t(700), int64_t(4096), int64_t(30000)})
            for (const int walkers : {2, 4}) {
                SCOPED_TRACE("regions of " + std::to_string(region) + " bytes, " + std::to_string(walkers) + " walkers");
                OpenOptions o = Split(region, walkers);
                o.maxLines = c.options.maxLines;
                o.maxRows = c.options.maxRows;
                std::vector<std::unique_ptr<TestSource>> more;
                EXPECT_EQ(Outcome(c.bytes, o, &more), one);
                if (c.passesSplit && c.bytes.size() > static_cast<size_t>(8 * region)) {
                    // the split really happened, and its walkers read
                    EXPECT_EQ(static_cast<int>(more.size()), walkers - 1);
                    if (c.reachesEnd) {
                        for (const auto& s : more) EXPECT_GT(s->reads.load(), 0);
                    }
                }
            }
    }
}

TEST(CoreRegionWalk, WalkersWithoutBytesChangeNothing) {
    const Survey s = MakeSurvey(300);
    const std::string one = Outcome(s.bytes, OpenOptions());
    ASSERT_NE(one.find("opened"), std::string::npos);
    {
        SCOPED_TRACE("every other source fails every read");
        std::vector<std::unique_ptr<TestSource>> more;
        EXPECT_EQ(Outcome(s.bytes, Split(4096, 4), &more, 0), one);
        EXPECT_EQ(more.size(), 1u);  // the size of the file could not be had
    }
    {
        SCOPED_TRACE("the third source fails every read");
        std::vector<std::unique_ptr<TestSource>> more;
        EXPECT_EQ(Outcome(s.bytes, Split(4096, 4), &more, 2), one);
        EXPECT_EQ(more.size(), 3u);
        EXPECT_GT(more[2]->reads.load(), 0);
    }
    {
        SCOPED_TRACE("one source only");
        std::vector<std::unique_ptr<TestSource>> more;
        EXPECT_EQ(Outcome(s.bytes, Split(4096, 4), &more, -1, 1), one);
        EXPECT_EQ(more.size(), 1u);
    }
    {
        SCOPED_TRACE("a file too small to split");
        const Survey small = MakeSurvey(3);
        std::vector<std::unique_ptr<TestSource>> more;
        EXPECT_EQ(Outcome(small.bytes, Split(1 << 20, 4), &more), Outcome(small.bytes, OpenOptions()));
        EXPECT_TRUE(more.empty());
    }
}

TEST(CoreRegionWalk, ProgressCountsTheLinesForAWaiter) {
    const Survey s = MakeSurvey(400);
    for (const bool split : {false, true}) {
        SCOPED_TRACE(split ? "walked in regions" : "walked from the start alone");
        Progress progress;
        int64_t seen = -1;
        std::thread waiter([&] { seen = progress.WaitPast(0); });
        OpenOptions o = split ? Split(4096, 4) : OpenOptions();
        o.progress = &progress;
        std::vector<std::unique_ptr<TestSource>> more;
        const std::string outcome = Outcome(s.bytes, o, split ? &more : nullptr);
        progress.Finish();
        waiter.join();
        EXPECT_NE(outcome.find("opened"), std::string::npos);
        EXPECT_GT(seen, 0);
        // from the start 16 lines at a time; a region's walker counts what
        // it finds 64 at a time, true lines or not, so only that it counted
        if (split)
            EXPECT_GT(progress.count(), 0);
        else
            EXPECT_EQ(progress.count(), 400);
    }
}
