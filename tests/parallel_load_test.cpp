// A file large enough that its lines are loaded by several threads at once,
// each through a handle of its own: it opens as a parse of its bytes says,
// and a failing read or open in any of them leaves either the whole file or
// a clean failure.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "entry/entry_points.h"
#include "gbn/core/threads.h"
#include "robust_model.h"
#include "standin_host/standin.h"
#include "support/gbn_builder.h"

using gbntest::Bytes;
using gbntest::GbnBuilder;
using gbntest::TempDir;

namespace {

// About 40 MB in 2,400 lines of 1,000 to 1,006 fids: past the size from
// which the load is shared. Each variant has the same layout and other
// values, as a survey re-levelled and written again.
Bytes LargeSurvey(int variant = 0) {
    GbnBuilder b;
    b.Header();
    b.Def("MAG", 5).Def("ALT", 2).DefArray("EM", 3, 2);
    for (int line = 0; line < 2400; ++line) {
        b.Line(100 + line, 0, 0, 1 + line / 300, 2024, 5, 1 + line % 28);
        const int fids = 1000 + line % 7;
        const double start = 10000.0 * line;
        std::vector<double> mag;
        std::vector<int16_t> alt;
        std::vector<int32_t> em;
        for (int i = 0; i < fids; ++i) {
            mag.push_back(line * 0.5 + i * 1e-3 + variant * 1000.0);
            alt.push_back(static_cast<int16_t>((line * 7 + i + variant * 11) % 30000));
            em.push_back(line * 100000 + i + variant);
            em.push_back(-(line * 100000 + i));
        }
        b.Block(0, 5, start, 1.0, mag).Block(1, 2, start, 1.0, alt).Block(2, 3, start, 1.0, em);
    }
    b.End();
    return b.bytes();
}

class ParallelLoad : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        bytes = new Bytes(LargeSurvey());
        want = new robust::Model();
        std::string why;
        ASSERT_TRUE(robust::ReferenceParse(*bytes, *want, nullptr, &why)) << why;
    }
    static void TearDownTestSuite() {
        delete bytes;
        delete want;
        bytes = nullptr;
        want = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(bytes, nullptr);
        path = dir.Write("large.gbn", *bytes);
        registered = QXHost_RegisteredCount();
        openFiles = QXHost_OpenFileCount();
        QXHost_ClearErrors();
    }
    void TearDown() override {
        for (int k = 0; k < QXFAULT_KINDS; ++k) QXHost_ArmFault(static_cast<QXHostFault>(k), 0);
    }

    // How many handles a whole open of the file opens, the host's included.
    void CountOpens(long& opens) {
        QXHost_ArmFault(QXFAULT_OPEN, 1000000);  // counts the opens, fails none
        void* h = nullptr;
        ASSERT_EQ(OpenGDB(&h, path.c_str(), 0), 1) << QXHost_LastErrorText();
        opens = QXHost_FaultCalls(QXFAULT_OPEN);
        QXHost_ArmFault(QXFAULT_OPEN, 0);
        ASSERT_TRUE(CloseGDB(&h));
    }

    // Opens the file: either it opens whole, or the open fails with an error
    // shown and nothing left registered or open.
    void OpenWholeOrNotAtAll(const std::string& what) {
        const int errors = QXHost_ErrorCount();
        void* h = nullptr;
        if (OpenGDB(&h, path.c_str(), 0) == 1) {
            robust::Model got;
            std::string why;
            ASSERT_TRUE(robust::ReadThroughEntries(h, got, &why)) << what << ": " << why;
            EXPECT_EQ(robust::Diff(*want, got), "") << what;
            EXPECT_TRUE(CloseGDB(&h)) << what;
        } else {
            EXPECT_GT(QXHost_ErrorCount(), errors) << what << ": failed without a word";
        }
        EXPECT_EQ(QXHost_RegisteredCount(), registered) << what;
        EXPECT_EQ(QXHost_OpenFileCount(), openFiles) << what;
    }

    static Bytes* bytes;
    static robust::Model* want;
    TempDir dir;
    std::string path;
    int registered = 0, openFiles = 0;
};
Bytes* ParallelLoad::bytes = nullptr;
robust::Model* ParallelLoad::want = nullptr;

TEST_F(ParallelLoad, OpensAsAParseOfItsBytesSaysThroughHandlesOfItsOwn) {
    QXHost_ArmFault(QXFAULT_OPEN, 1000000);  // counts the opens, fails none
    void* h = nullptr;
    ASSERT_EQ(OpenGDB(&h, path.c_str(), 0), 1) << QXHost_LastErrorText();
    const long opens = QXHost_FaultCalls(QXFAULT_OPEN);
    robust::Model got;
    std::string why;
    ASSERT_TRUE(robust::ReadThroughEntries(h, got, &why)) << why;
    EXPECT_EQ(robust::Diff(*want, got), "");
    ASSERT_EQ(got.lines.size(), 2400u);
    EXPECT_TRUE(CloseGDB(&h));
    if (gbn::core::UsableCores() >= 2) {
        EXPECT_GT(opens, 1) << "the load was not shared";
    }
    EXPECT_EQ(QXHost_OpenFileCount(), openFiles);
}

TEST_F(ParallelLoad, AFailingReadOrOpenAnywhereGivesTheWholeFileOrACleanFailure) {
    // how many reads and opens a clean open makes
    QXHost_ArmFault(QXFAULT_READ, 100000000);
    QXHost_ArmFault(QXFAULT_OPEN, 100000000);
    void* h = nullptr;
    ASSERT_EQ(OpenGDB(&h, path.c_str(), 0), 1) << QXHost_LastErrorText();
    const long reads = QXHost_FaultCalls(QXFAULT_READ);
    const long opens = QXHost_FaultCalls(QXFAULT_OPEN);
    ASSERT_TRUE(CloseGDB(&h));
    ASSERT_GT(reads, 8);
    for (long n = 2; n <= opens; ++n) {
        QXHost_ArmFault(QXFAULT_OPEN, n);
        OpenWholeOrNotAtAll("open " + std::to_string(n) + " of " + std::to_string(opens) + " fails");
        QXHost_ArmFault(QXFAULT_OPEN, 0);
    }
    for (long n : {reads / 4, reads / 2, reads * 3 / 4, reads - 1}) {
        QXHost_ArmFault(QXFAULT_READ, n);
        OpenWholeOrNotAtAll("read " + std::to_string(n) + " of " + std::to_string(reads) + " fails");
        QXHost_ArmFault(QXFAULT_READ, 0);
    }
    // reads that keep failing from some point on, in whichever loader; the
    // count varies a little with how the threads share the lines
    for (long n : {reads / 8, reads / 2, reads * 7 / 8}) {
        QXHost_ArmFaultFrom(QXFAULT_READ, n);
        const int errors = QXHost_ErrorCount();
        EXPECT_EQ(OpenGDB(&h, path.c_str(), 0), 0) << "reads failing from " << n << " of " << reads;
        EXPECT_GT(QXHost_ErrorCount(), errors);
        EXPECT_EQ(QXHost_RegisteredCount(), registered);
        EXPECT_EQ(QXHost_OpenFileCount(), openFiles);
        QXHost_ArmFault(QXFAULT_READ, 0);
    }
}

// The file replaced by a rename over its name (a survey written anew and
// moved into place) before each open of a handle on it in turn: the host's
// handle keeps the old file, and no other handle may bring in the new one.
TEST_F(ParallelLoad, AFileReplacedByNameWhileItOpensIsAllOneFile) {
    const Bytes other = LargeSurvey(1);
    robust::Model wantOther;
    std::string why;
    ASSERT_TRUE(robust::ReferenceParse(other, wantOther, nullptr, &why)) << why;
    ASSERT_NE(robust::Diff(*want, wantOther), "");
    long opens = 0;
    ASSERT_NO_FATAL_FAILURE(CountOpens(opens));
    void* h = nullptr;

    struct Swap {
        std::string from, to;
        long at;
        std::atomic<long> calls{0};
        std::atomic<bool> renamed{false};
        static void Before(const char*, void* user) {
            Swap* s = static_cast<Swap*>(user);
            if (++s->calls != s->at) return;
            std::error_code ec;
            std::filesystem::rename(s->from, s->to, ec);
            s->renamed = !ec;
        }
    };
    for (long n = 1; n <= opens; ++n) {
        const std::string what = "renamed before open " + std::to_string(n) + " of " + std::to_string(opens);
        dir.Write("large.gbn", *bytes);
        Swap swap{dir.Write("other.gbn", other), path, n};
        QXHost_SetOpenHook(&Swap::Before, &swap);
        const int opened = OpenGDB(&h, path.c_str(), 0);
        QXHost_SetOpenHook(nullptr, nullptr);
        ASSERT_EQ(opened, 1) << what << ": " << QXHost_LastErrorText();
        robust::Model got;
        ASSERT_TRUE(robust::ReadThroughEntries(h, got, &why)) << what << ": " << why;
        // the host opens last of all the file it was given last
        EXPECT_EQ(robust::Diff(n == 1 && swap.renamed ? wantOther : *want, got), "") << what;
        EXPECT_TRUE(CloseGDB(&h));
        EXPECT_EQ(QXHost_OpenFileCount(), openFiles) << what;
    }
}

// The file rewritten in place (same name, same file, same size) once its
// lines are indexed: the index is of one file and the values of another,
// so the open is refused.
TEST_F(ParallelLoad, AFileRewrittenInPlaceWhileItOpensIsRefused) {
    const Bytes other = LargeSurvey(1);
    ASSERT_EQ(other.size(), bytes->size());
    // a last write long past, so that the rewrite's is another even on a coarse clock
    std::filesystem::last_write_time(path, std::filesystem::file_time_type() + std::chrono::hours(24 * 365 * 40));
    struct Rewrite {
        std::string path;
        const Bytes* bytes;
        static void Init(void* user, QXWND, void*, int, int, const char*) {
            Rewrite* r = static_cast<Rewrite*>(user);
            std::fstream f(r->path, std::ios::in | std::ios::out | std::ios::binary);
            f.write(reinterpret_cast<const char*>(r->bytes->data()), static_cast<std::streamsize>(r->bytes->size()));
        }
    } rewrite{path, &other};
    QXHostProgress display{&Rewrite::Init, nullptr, nullptr, &rewrite};
    QXHost_SetProgressDisplay(&display);
    const int errors = QXHost_ErrorCount();
    void* h = nullptr;
    const int opened = OpenGDB(&h, path.c_str(), 0);
    QXHost_SetProgressDisplay(nullptr);
    EXPECT_EQ(opened, 0);
    EXPECT_GT(QXHost_ErrorCount(), errors);
    EXPECT_NE(std::string(QXHost_LastErrorText()).find("changed while it was read"), std::string::npos)
        << QXHost_LastErrorText();
    EXPECT_EQ(QXHost_RegisteredCount(), registered);
    EXPECT_EQ(QXHost_OpenFileCount(), openFiles);
    if (opened == 1) CloseGDB(&h);
}

// The host's contract does not say that its file services may be called
// from other threads: a host that does not declare it gets the open on its
// calling thread alone, the same values, and one handle on the file.
TEST_F(ParallelLoad, UnderAHostThatDeclaresNoThreadsTheOpenKeepsToTheCallingThread) {
    for (const bool declared : {false, true}) {
        const std::string what = declared ? "declared" : "not declared";
        QXHost_SetServicesOnAnyThread(declared);
        QXHost_ClearOtherThreadCalls();
        QXHost_ArmFault(QXFAULT_OPEN, 1000000);  // counts the opens, fails none
        void* h = nullptr;
        const int opened = OpenGDB(&h, path.c_str(), 0);
        const long opens = QXHost_FaultCalls(QXFAULT_OPEN), otherThreads = QXHost_OtherThreadCalls();
        QXHost_ArmFault(QXFAULT_OPEN, 0);
        QXHost_SetServicesOnAnyThread(true);
        ASSERT_EQ(opened, 1) << what << ": " << QXHost_LastErrorText();
        robust::Model got;
        std::string why;
        ASSERT_TRUE(robust::ReadThroughEntries(h, got, &why)) << what << ": " << why;
        EXPECT_EQ(robust::Diff(*want, got), "") << what;
        EXPECT_TRUE(CloseGDB(&h));
        if (!declared) {
            EXPECT_EQ(opens, 1) << what;
            EXPECT_EQ(otherThreads, 0) << what;
        } else if (gbn::core::UsableCores() >= 2) {
            EXPECT_GT(opens, 1) << what;
            EXPECT_GT(otherThreads, 0) << what;
        }
    }
}

#if !defined(_WIN32)
// A FIFO renamed over the name before each open of a handle on it in turn:
// no open waits for a writer, the host's own is refused, and the others
// are left unused while the host's handle reads the file.
TEST_F(ParallelLoad, AFifoSwappedInWhileItOpensIsNeitherWaitedOnNorRead) {
    long opens = 0;
    ASSERT_NO_FATAL_FAILURE(CountOpens(opens));
    void* h = nullptr;
    struct Swap {
        std::string fifo, to;
        long at;
        std::atomic<long> calls{0};
        static void Before(const char*, void* user) {
            Swap* s = static_cast<Swap*>(user);
            if (++s->calls == s->at) (void)std::rename(s->fifo.c_str(), s->to.c_str());
        }
    };
    for (long n = 1; n <= opens; ++n) {
        const std::string what = "a FIFO before open " + std::to_string(n) + " of " + std::to_string(opens);
        std::remove(path.c_str());
        dir.Write("large.gbn", *bytes);
        Swap swap{dir.Path("fifo"), path, n};
        ASSERT_EQ(mkfifo(swap.fifo.c_str(), 0600), 0);
        QXHost_SetOpenHook(&Swap::Before, &swap);
        std::future<int> opened = std::async(std::launch::async, [&] { return OpenGDB(&h, path.c_str(), 0); });
        if (opened.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << what << ": the open waits on the FIFO";
            // a writer lets the waiting open go on
            const int w = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
            opened.wait();
            if (w >= 0) ::close(w);
        }
        const int result = opened.get();
        QXHost_SetOpenHook(nullptr, nullptr);
        if (n == 1) {
            EXPECT_EQ(result, 0) << what;
        } else {
            ASSERT_EQ(result, 1) << what << ": " << QXHost_LastErrorText();
            robust::Model got;
            std::string why;
            ASSERT_TRUE(robust::ReadThroughEntries(h, got, &why)) << what << ": " << why;
            EXPECT_EQ(robust::Diff(*want, got), "") << what;
            EXPECT_TRUE(CloseGDB(&h));
        }
        EXPECT_EQ(QXHost_RegisteredCount(), registered) << what;
        EXPECT_EQ(QXHost_OpenFileCount(), openFiles) << what;
        std::remove(swap.fifo.c_str());
    }
}
#endif

// About 1 MB in 12,000 short lines: past the count from which the lines'
// records are made by more threads, small enough for every sanitizer.
TEST(ParallelLoadManyLines, TwelveThousandShortLinesOpenAsParsed) {
    GbnBuilder b;
    b.Header();
    b.Def("MAG", 5).Def("ALT", 2);
    for (int line = 0; line < 12000; ++line) {
        b.Line(1 + line, line % 3, line % 2, 1 + line / 700, 2023, 1 + line % 12, 1 + line % 28);
        const int fids = 1 + line % 4;
        std::vector<double> mag;
        std::vector<int16_t> alt;
        for (int i = 0; i < fids; ++i) {
            mag.push_back(line + i * 0.25);
            alt.push_back(static_cast<int16_t>(line % 30000 - i));
        }
        b.Block(0, 5, 100.0 * line, 1.0, mag).Block(1, 2, 100.0 * line, 1.0, alt);
    }
    b.End();
    robust::Model want;
    std::string why;
    ASSERT_TRUE(robust::ReferenceParse(b.bytes(), want, nullptr, &why)) << why;
    TempDir dir;
    const std::string path = dir.Write("many.gbn", b.bytes());
    void* h = nullptr;
    ASSERT_EQ(OpenGDB(&h, path.c_str(), 0), 1) << QXHost_LastErrorText();
    robust::Model got;
    ASSERT_TRUE(robust::ReadThroughEntries(h, got, &why)) << why;
    ASSERT_EQ(got.lines.size(), 12000u);
    EXPECT_EQ(robust::Diff(want, got), "");
    EXPECT_TRUE(CloseGDB(&h));
}

TEST(ParallelLoadFewLines, ThreeLongLinesAreSharedAndOpenAsParsed) {
    // about 36 MB in three lines: a share a line or more, however long
    GbnBuilder b;
    b.Header();
    b.Def("MAG", 5).Def("ALT", 3);
    for (int line = 0; line < 3; ++line) {
        b.Line(7 + line, 0, 0, 3, 2024, 6, 2);
        const int fids = 1000000 + 333 * line;
        std::vector<double> mag;
        std::vector<int32_t> alt;
        for (int i = 0; i < fids; ++i) {
            mag.push_back(line + i * 1e-6);
            alt.push_back(line * 7 - i);
        }
        b.Block(0, 5, 0, 1.0, mag).Block(1, 3, 0, 1.0, alt);
    }
    b.End();
    robust::Model want;
    std::string why;
    ASSERT_TRUE(robust::ReferenceParse(b.bytes(), want, nullptr, &why)) << why;
    TempDir dir;
    const std::string path = dir.Write("long.gbn", b.bytes());
    QXHost_ArmFault(QXFAULT_OPEN, 1000000);  // counts the opens, fails none
    void* h = nullptr;
    ASSERT_EQ(OpenGDB(&h, path.c_str(), 0), 1) << QXHost_LastErrorText();
    const long opens = QXHost_FaultCalls(QXFAULT_OPEN);
    QXHost_ArmFault(QXFAULT_OPEN, 0);
    robust::Model got;
    ASSERT_TRUE(robust::ReadThroughEntries(h, got, &why)) << why;
    EXPECT_EQ(robust::Diff(want, got), "");
    EXPECT_TRUE(CloseGDB(&h));
    if (gbn::core::UsableCores() >= 2) {
        EXPECT_GT(opens, 1) << "the load was not shared";
    }
}

}  // namespace
