// A file large enough that its lines are loaded by several threads at once,
// each through a handle of its own: it opens as a parse of its bytes says,
// and a failing read or open in any of them leaves either the whole file or
// a clean failure.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "entry/entry_points.h"
#include "robust_model.h"
#include "standin_host/standin.h"
#include "support/gbn_builder.h"

using gbntest::Bytes;
using gbntest::GbnBuilder;
using gbntest::TempDir;

namespace {

// About 40 MB in 2,400 lines of 1,000 to 1,006 fids: past the size from
// which the load is shared.
Bytes LargeSurvey() {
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
            mag.push_back(line * 0.5 + i * 1e-3);
            alt.push_back(static_cast<int16_t>((line * 7 + i) % 30000));
            em.push_back(line * 100000 + i);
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
    if (std::thread::hardware_concurrency() >= 2) {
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
    if (std::thread::hardware_concurrency() >= 2) {
        EXPECT_GT(opens, 1) << "the load was not shared";
    }
}

}  // namespace
