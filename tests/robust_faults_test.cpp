// Injected failures over the open and the save of a small file: the n-th
// read, seek, open or write of the base services fails, and the n-th heap
// allocation anywhere in the process, for every n the operation reaches.
// Each run either ends false with an error shown, nothing registered, no
// file left open and nothing leaked, or succeeds with the whole file; a
// save that reports true has written the file whole.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "entry/entry_points.h"
#include "host/orvane.h"
#include "host/qxbase.h"
#include "robust_model.h"
#include "standin_host/standin.h"
#include "support/gbn_builder.h"
#include "support/malformed_files.h"
#include "support/test_allocator.h"

using gbntest::Bytes;
using gbntest::GbnBuilder;
using gbntest::TempDir;

// The n-th allocation fails through the test program's own allocator
// (tests/support/test_allocator.*), which also counts the blocks held and
// guards each block's ends.
using gbntest::ArmAllocations;
using gbntest::DisarmAllocations;

namespace {

const char kTemplated[] = "ALT";

// Two channels, one an array at two samples per fid, one converted by a
// template on loading; two lines in two flights.
Bytes Fixture() {
    GbnBuilder b;
    b.Header("OASIS BINARY DATA\r\n   Date    : 2012/04/04 \r\n");
    b.DefArray("EM", 3, 2).Attr("CLASS", "hem");
    b.Def(kTemplated, 2);
    b.Line(1, 0, 0, 5, 2012, 4, 4);
    b.Block(0, 3, 10.0, 0.5, std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8});
    b.Block(1, 2, 10.0, 1.0, std::vector<int16_t>{-1, 300});
    b.Line(2, 0, 0, 7, 2012, 4, 5);
    b.Block(0, 3, 20.0, 0.5, std::vector<int32_t>{9, 10, 11, 12});
    b.Block(1, 2, 20.0, 1.0, std::vector<int16_t>{7});
    b.End();
    return b.bytes();
}

const char* KindName(QXHostFault kind) {
    switch (kind) {
    case QXFAULT_OPEN: return "open";
    case QXFAULT_READ: return "read";
    case QXFAULT_SEEK: return "seek";
    case QXFAULT_WRITE: return "write";
    default: return "allocation";
    }
}

// One kind of failure, armed for its n-th occurrence; QXFAULT_KINDS stands
// for an allocation.
void Arm(QXHostFault kind, long n, bool thisThreadOnly = false) {
    if (kind == QXFAULT_KINDS)
        ArmAllocations(n, thisThreadOnly);
    else
        QXHost_ArmFault(kind, n);
}

bool Disarm(QXHostFault kind, long n) {
    if (kind == QXFAULT_KINDS) return DisarmAllocations();
    const bool reached = QXHost_FaultCalls(kind) >= n;
    QXHost_ArmFault(kind, 0);
    return reached;
}

class RobustFaults : public ::testing::Test {
protected:
    void SetUp() override {
        _FieldTemplate tpl{};
        std::strcpy(tpl.SourceName, kTemplated);
        std::strcpy(tpl.Attribute.Name, kTemplated);
        tpl.Attribute.DataType = HT_FLOAT32;
        tpl.Attribute.TypeBytes = 4;
        tpl.Attribute.Visible = 1;
        QXHost_SetFieldTemplates(&tpl, 1);
        QXHost_SetExtraFieldCount(0);
        path = dir.Write("small.gbn", Fixture());
        copy = dir.Path("copy.gbn");
        registered = QXHost_RegisteredCount();
        openFiles = QXHost_OpenFileCount();

        // what a clean open gives; it also makes the host's one-time
        // allocations (caches, the error text, the text converter) before
        // any leak count starts
        void* h = nullptr;
        ASSERT_EQ(OpenGDB(&h, path.c_str(), 0), 1) << QXHost_LastErrorText();
        std::string why;
        ASSERT_TRUE(robust::ReadThroughEntries(h, clean, &why)) << why;
        ASSERT_TRUE(CloseGDB(&h));
        ASSERT_EQ(clean.lines.size(), 2u);
        ASSERT_EQ(clean.fields[1].dataType, HT_FLOAT32);
        const std::string bad = dir.Write("bad.gbn", Bytes{'x'});
        ASSERT_EQ(OpenGDB(&h, bad.c_str(), 0), 0);
        QXHost_ClearErrors();
    }
    void TearDown() override {
        DisarmAllocations();
        for (int k = 0; k < QXFAULT_KINDS; ++k) QXHost_ArmFault(static_cast<QXHostFault>(k), 0);
        QXHost_SetFieldTemplates(nullptr, 0);
    }

    // What went wrong in one run, or empty; and whether the run reached the
    // armed failure at all.
    struct Run {
        bool reached = false;
        std::string problems;
        void Check(bool ok, const std::string& text) {
            if (!ok) problems += (problems.empty() ? "" : "; ") + text;
        }
    };

    // Runs `once` for n = 1, 2, ... until a run no longer reaches its n-th
    // failure, and reports every unsound run in one failure; gives the
    // number of failure points.
    template <class Once>
    long Sweep(const std::string& operation, QXHostFault kind, Once once, bool print = true) {
        std::string report;
        int unsound = 0;
        long n = 1;
        for (;; ++n) {
            const Run r = once(n);
            if (!r.problems.empty() && ++unsound <= 40)
                report += "\n  " + std::string(KindName(kind)) + " " + std::to_string(n) + ": " + r.problems;
            if (!r.reached || n > 100000) break;
        }
        EXPECT_EQ(unsound, 0) << operation << " with one " << KindName(kind) << " failing:" << report;
        if (print)
            std::printf("[ faults ] %s: %ld %s failure points, %d unsound\n", operation.c_str(), n - 1, KindName(kind),
                        unsound);
        return n - 1;
    }

    // The error shown last, kept without the heap.
    struct Shown {
        int count, code;
        char text[256];
        Shown() : count(QXHost_ErrorCount()), code(QXHost_LastErrorCode()) {
            std::snprintf(text, sizeof text, "%s", QXHost_LastErrorText());
        }
    };

    // Reads the data file under `h` back and compares it with the clean
    // open; what differs goes to `detail`, so that nothing stays allocated.
    bool Whole(void* h, char (&detail)[256]) {
        robust::Model got;
        std::string why;
        if (!robust::ReadThroughEntries(h, got, &why)) {
            std::snprintf(detail, sizeof detail, "reading back fails: %s", why.c_str());
            return false;
        }
        const std::string diff = robust::Diff(clean, got);
        std::snprintf(detail, sizeof detail, "%s", diff.c_str());
        return diff.empty();
    }

    // Every check of one run is made after the leak count, since the
    // problems found are kept on the heap.
    Run OpenOnce(QXHostFault kind, long n) {
        QXHost_ClearErrors();
        const int registeredBefore = QXHost_RegisteredCount(), openBefore = QXHost_OpenFileCount();
        const long live = gbntest::LiveBlocks();
        void* h = nullptr;
        bool threw = false;
        int opened = -1;
        Arm(kind, n, openingThreadOnly);
        try {
            opened = OpenGDB(&h, path.c_str(), 0);
        } catch (...) {
            threw = true;
        }
        const bool reached = Disarm(kind, n);
        bool whole = true, closed = true;
        char detail[256] = "";
        if (opened == 1) {
            // a failure the open could work around: what it opened must be whole
            whole = Whole(h, detail);
            closed = CloseGDB(&h);
        }
        const Shown shown;
        const long leaked = gbntest::LiveBlocks() - live;
        const int stillRegistered = QXHost_RegisteredCount() - registeredBefore;
        const int stillOpen = QXHost_OpenFileCount() - openBefore;

        Run r;
        r.reached = reached;
        r.Check(!threw, "an exception left OpenGDB");
        if (opened == 1 && refusedWith != 0) {
            r.Check(false, "opened, though the file is refused with " + std::to_string(refusedWith));
        } else if (opened == 1) {
            r.Check(whole, std::string("opened, but ") + detail);
            r.Check(closed, "opened, but the close fails");
        } else {
            r.Check(opened == 0, "OpenGDB gives " + std::to_string(opened));
            r.Check(h == nullptr, "a failed open hands out a handle");
            // a file the host cannot open is refused silently
            if (kind != QXFAULT_OPEN) r.Check(shown.count > 0, "false with no error shown");
            // a file refused anyway may meet its fault before the failure
            if (kind == QXFAULT_KINDS && shown.count > 0)
                r.Check(shown.code == QXERR_NO_MEMORY || (refusedWith != 0 && shown.code == refusedWith),
                        "error " + std::to_string(shown.code) + " (" + shown.text + ") for want of memory");
        }
        r.Check(stillRegistered == 0, "a data file stays registered");
        r.Check(stillOpen == 0, "a file stays open");
        r.Check(leaked == 0, std::to_string(leaked) + " blocks left allocated");
        return r;
    }

    long SweepFiles(const std::vector<std::string>& files, int& opening);

    long OpenUnderFaults(QXHostFault kind) {
        return Sweep("open", kind, [&](long n) { return OpenOnce(kind, n); });
    }

    // Saves the clean open with the n-th `kind` failing, for every n the save reaches.
    long SaveUnderFaults(QXHostFault kind) {
        void* h = nullptr;
        EXPECT_EQ(OpenGDB(&h, path.c_str(), 0), 1);
        std::vector<_FieldAttribute> fields(clean.fields.size());
        const int count = GetFieldAttributeList(h, fields.data(), static_cast<int>(fields.size()));
        EXPECT_EQ(count, static_cast<int>(fields.size()));
        _OutProfileForm form{};
        // one clean save first, for what the source sets up once
        EXPECT_TRUE(SaveAsProfile(h, copy.c_str(), count, fields.data(), &form)) << QXHost_LastErrorText();
        const long points = Sweep("save", kind, [&](long n) {
            std::remove(copy.c_str());
            QXHost_ClearErrors();
            const int registeredBefore = QXHost_RegisteredCount(), openBefore = QXHost_OpenFileCount();
            const long live = gbntest::LiveBlocks();
            bool threw = false, saved = false;
            Arm(kind, n);
            try {
                saved = SaveAsProfile(h, copy.c_str(), count, fields.data(), &form);
            } catch (...) {
                threw = true;
            }
            const bool reached = Disarm(kind, n);
            const Shown shown;
            const long leaked = gbntest::LiveBlocks() - live;
            const int stillOpen = QXHost_OpenFileCount() - openBefore;

            Run r;
            r.reached = reached;
            r.Check(!threw, "an exception left SaveAsProfile");
            if (saved) {
                // true only for a file written whole
                void* h2 = nullptr;
                r.Check(OpenGDB(&h2, copy.c_str(), 0) == 1, "true, but the file does not open");
                if (h2 != nullptr) {
                    char detail[256] = "";
                    r.Check(Whole(h2, detail), std::string("true, but ") + detail);
                    CloseGDB(&h2);
                }
            } else {
                // a file that cannot be created is the one failure the save need not show
                if (kind != QXFAULT_OPEN) r.Check(shown.count > 0, "false with no error shown");
                if (kind == QXFAULT_KINDS && shown.count > 0)
                    r.Check(shown.code == QXERR_NO_MEMORY,
                            "error " + std::to_string(shown.code) + " (" + shown.text + ") for want of memory");
            }
            r.Check(QXHost_RegisteredCount() == registeredBefore, "the registry changed");
            r.Check(stillOpen == 0, "a file stays open");
            r.Check(leaked == 0, std::to_string(leaked) + " blocks left allocated");
            return r;
        });
        EXPECT_TRUE(CloseGDB(&h));
        return points;
    }

    TempDir dir;
    std::string path, copy;
    robust::Model clean;
    int refusedWith = 0;  // the code a clean open of `path` refuses it with, or 0
    bool openingThreadOnly = false;  // only the opening thread's allocations fail
    int registered = 0;
    int openFiles = 0;
};

TEST_F(RobustFaults, OpenWithEachReadSeekOrOpenFailing) {
    for (QXHostFault kind : {QXFAULT_OPEN, QXFAULT_READ, QXFAULT_SEEK}) {
        EXPECT_GT(OpenUnderFaults(kind), 0) << KindName(kind);
    }
}

TEST_F(RobustFaults, SaveWithEachOpenOrWriteFailing) {
    for (QXHostFault kind : {QXFAULT_OPEN, QXFAULT_WRITE}) {
        EXPECT_GT(SaveUnderFaults(kind), 0) << KindName(kind);
    }
}

TEST_F(RobustFaults, OpenWithEachAllocationFailing) {
    if (!gbntest::AllocatorReplaced())
        GTEST_SKIP() << "the allocator cannot be replaced in this build (sanitizer or no glibc)";
    EXPECT_GT(OpenUnderFaults(QXFAULT_KINDS), 10);
}

TEST_F(RobustFaults, OpenOfALoadSharedByThreadsWithAllocationsFailing) {
    if (!gbntest::AllocatorReplaced())
        GTEST_SKIP() << "the allocator cannot be replaced in this build (sanitizer or no glibc)";
    // about 19 MB in 2,400 lines: loaded by threads while this one makes
    // the host's line entries
    GbnBuilder b;
    b.Header();
    b.Def("MAG", 5);
    for (int line = 0; line < 2400; ++line) {
        b.Line(100 + line, 0, 0, 1 + line / 600, 2024, 5, 1 + line % 28);
        std::vector<double> mag(1000);
        for (size_t i = 0; i < mag.size(); ++i) mag[i] = line + i * 1e-3;
        b.Block(0, 5, 1000.0 * line, 1.0, mag);
    }
    b.End();
    path = dir.Write("shared.gbn", b.bytes());
    void* h = nullptr;
    ASSERT_EQ(OpenGDB(&h, path.c_str(), 0), 1) << QXHost_LastErrorText();
    clean = robust::Model();
    std::string why;
    ASSERT_TRUE(robust::ReadThroughEntries(h, clean, &why)) << why;
    ASSERT_TRUE(CloseGDB(&h));
    ASSERT_EQ(clean.lines.size(), 2400u);
    // every point: with the threads, which allocation is which differs
    // from run to run
    EXPECT_GT(OpenUnderFaults(QXFAULT_KINDS), 2400);
}

// Each file opened cleanly, then with each allocation of the opening
// thread failing in turn: the same points on every run, since the threads
// beside the open allocate in an order of their own (their failures are
// the threaded sweep's). Gives the failure points; `opening` counts the
// files that open.
long RobustFaults::SweepFiles(const std::vector<std::string>& files, int& opening) {
    openingThreadOnly = true;
    long points = 0;
    opening = 0;
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        path = file;
        QXHost_ClearErrors();
        void* h = nullptr;
        clean = robust::Model();
        refusedWith = 0;
        if (OpenGDB(&h, path.c_str(), 0) == 1) {
            std::string why;
            EXPECT_TRUE(robust::ReadThroughEntries(h, clean, &why)) << why;
            EXPECT_TRUE(CloseGDB(&h));
            ++opening;
        } else {
            refusedWith = QXHost_LastErrorCode();
            EXPECT_NE(refusedWith, 0);
        }
        points += Sweep(file, QXFAULT_KINDS, [&](long n) { return OpenOnce(QXFAULT_KINDS, n); }, false);
    }
    openingThreadOnly = false;
    return points;
}

// Every file of the fuzzer's committed corpus: valid files of every shape,
// one for each way a file is refused, the inputs fuzzing found.
TEST_F(RobustFaults, CorpusOpensWithEachAllocationFailing) {
    if (!gbntest::AllocatorReplaced())
        GTEST_SKIP() << "the allocator cannot be replaced in this build (sanitizer or no glibc)";
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(std::string(GBN_SOURCE_DIR) + "/fuzz/corpus"))
        if (entry.is_regular_file()) files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    ASSERT_GT(files.size(), 200u);
    int opening = 0;
    const long points = SweepFiles(files, opening);
    std::printf("[ faults ] the corpus: %zu files (%d open), %ld allocation failure points\n", files.size(), opening,
                points);
    EXPECT_GT(opening, 50);
}

// The table of malformed files, each still refused with its own code or
// for want of memory.
TEST_F(RobustFaults, MalformedFilesWithEachAllocationFailing) {
    if (!gbntest::AllocatorReplaced())
        GTEST_SKIP() << "the allocator cannot be replaced in this build (sanitizer or no glibc)";
    const std::vector<gbntest::MalformedFile> table = gbntest::MalformedFiles();
    std::vector<std::string> files;
    for (size_t k = 0; k < table.size(); ++k)
        files.push_back(dir.Write("malformed_" + std::to_string(k) + ".gbn", table[k].bytes));
    int opening = 0;
    const long points = SweepFiles(files, opening);
    std::printf("[ faults ] the malformed files: %zu files, %ld allocation failure points\n", files.size(), points);
    EXPECT_EQ(opening, 0);
}

// The guards themselves: a byte written past a block's end, or before
// its start, ends the program at the free, naming the block.
TEST(TestAllocator, AWriteOutsideABlockIsReportedAtItsFree) {
    if (!gbntest::AllocatorReplaced())
        GTEST_SKIP() << "the allocator cannot be replaced in this build (sanitizer or no glibc)";
    // a child of its own: a fork could inherit the table's lock held
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // through volatile pointers, so that the compiler keeps the block
    auto writeAt = [](long at) {
        void* (*volatile allocate)(size_t) = std::malloc;
        void (*volatile release)(void*) = std::free;
        unsigned char* p = static_cast<unsigned char*>(allocate(10));
        p[at] = 0x5a;
        release(p);
    };
    EXPECT_DEATH(writeAt(10), "the canary after the block at 0x[0-9a-f]+ \\(10 bytes, allocation [0-9]+");
    EXPECT_DEATH(writeAt(-1), "the guard before the block at 0x[0-9a-f]+, found by free");
    writeAt(9);  // the last byte of its own
}

TEST_F(RobustFaults, SaveWithEachAllocationFailing) {
    if (!gbntest::AllocatorReplaced())
        GTEST_SKIP() << "the allocator cannot be replaced in this build (sanitizer or no glibc)";
    EXPECT_GT(SaveUnderFaults(QXFAULT_KINDS), 0);
}

}  // namespace
