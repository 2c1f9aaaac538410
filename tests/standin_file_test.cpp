// The base services' files, errors and progress displays.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "host/qxbase.h"
#include "standin_host/standin.h"
#include "support/gbn_builder.h"

#if !defined(_WIN32)
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#endif

namespace {

using gbntest::Bytes;
using gbntest::TempDir;

// Bytes that differ from their neighbours, so a read at the wrong place shows.
Bytes Pattern(size_t n) {
    Bytes b(n);
    uint32_t x = 12345;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        b[i] = static_cast<unsigned char>(x >> 16);
    }
    return b;
}

bool SeekTo(QXFILE f, int64_t pos) {
    return QX_Seek(f, static_cast<uint32_t>(static_cast<uint64_t>(pos)), static_cast<int32_t>(pos >> 32), 0);
}

// Every file test runs with the writer behind on and off: what is written
// must not depend on it.
class StandinFile : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        behindBefore = QXHost_WriteBehind();
        QXHost_SetWriteBehind(GetParam());
        data = Pattern(200000);
        path = dir.Write("data.bin", data);
        opened = QXHost_OpenFileCount();
    }
    void TearDown() override {
        for (int k = 0; k < QXFAULT_KINDS; ++k) QXHost_ArmFault(static_cast<QXHostFault>(k), 0);
        EXPECT_EQ(QXHost_OpenFileCount(), opened) << "a test left a file open";
        QXHost_SetWriteBehind(behindBefore);
    }
    Bytes Slice(size_t at, size_t n) const { return Bytes(data.begin() + at, data.begin() + at + n); }

    TempDir dir;
    Bytes data;
    std::string path;
    int opened = 0;
    bool behindBefore = true;
};

TEST_P(StandinFile, SmallReadsAndSeeksAcrossTheBuffer) {
    QXFILE f = nullptr;
    ASSERT_TRUE(QX_OpenFile(&f, path.c_str(), 1));
    // sequential small reads run across every buffer boundary
    Bytes all;
    unsigned char piece[7];
    for (uint32_t got; (got = QX_Read(f, piece, sizeof piece)) != 0;) all.insert(all.end(), piece, piece + got);
    EXPECT_EQ(all, data);
    EXPECT_EQ(QX_Read(f, piece, sizeof piece), 0u);

    // seeks inside, just before, on and after a buffer boundary, and backwards
    const int64_t spots[] = {65530, 65536, 65535, 10, 131070, 199990, 3, 65536 * 2, 0, 150000, 149999};
    for (int64_t at : spots) {
        ASSERT_TRUE(SeekTo(f, at));
        unsigned char got[20];
        const uint32_t n = QX_Read(f, got, sizeof got);
        const size_t want = std::min<size_t>(20, data.size() - static_cast<size_t>(at));
        ASSERT_EQ(n, want) << at;
        EXPECT_EQ(Bytes(got, got + n), Slice(static_cast<size_t>(at), n)) << "at " << at;
    }
    // a read that takes the rest of the buffer and continues beyond it
    ASSERT_TRUE(SeekTo(f, 1000));
    unsigned char four[4];
    ASSERT_EQ(QX_Read(f, four, 4), 4u);
    Bytes mid(70000);
    ASSERT_EQ(QX_Read(f, mid.data(), 70000), 70000u);
    EXPECT_EQ(mid, Slice(1004, 70000));
    ASSERT_TRUE(QX_SeekToBegin(f));
    ASSERT_EQ(QX_Read(f, four, 4), 4u);
    EXPECT_EQ(Bytes(four, four + 4), Slice(0, 4));
    EXPECT_TRUE(QX_CloseFile(f));
}

TEST_P(StandinFile, LargeReadsAndTheEndOfTheFile) {
    QXFILE f = nullptr;
    ASSERT_TRUE(QX_OpenFile(&f, path.c_str(), 1));
    Bytes big(data.size() + 100, 0);
    ASSERT_TRUE(SeekTo(f, 3));
    EXPECT_EQ(QX_Read(f, big.data(), static_cast<uint32_t>(big.size())), data.size() - 3);
    EXPECT_EQ(Bytes(big.begin(), big.begin() + static_cast<long>(data.size() - 3)), Slice(3, data.size() - 3));
    // past the end: the seek succeeds and the read gives nothing
    ASSERT_TRUE(SeekTo(f, 5000000));
    EXPECT_EQ(QX_Read(f, big.data(), 10), 0u);
    EXPECT_FALSE(SeekTo(f, -1));
    // relative and end-based seeks
    ASSERT_TRUE(QX_Seek(f, 10, 0, 0));
    ASSERT_TRUE(QX_Seek(f, 5, 0, 1));
    unsigned char b;
    ASSERT_EQ(QX_Read(f, &b, 1), 1u);
    EXPECT_EQ(b, data[15]);
    ASSERT_TRUE(QX_Seek(f, static_cast<uint32_t>(-1), -1, 2));
    ASSERT_EQ(QX_Read(f, &b, 1), 1u);
    EXPECT_EQ(b, data.back());
    EXPECT_TRUE(QX_CloseFile(f));
}

#if !defined(_WIN32)
TEST_P(StandinFile, PositionsBeyondFourGigabytes) {
    const std::string sparse = dir.Path("sparse.bin");
    {
        std::ofstream out(sparse, std::ios::binary);
    }
    const int64_t at = (int64_t(1) << 32) + 7;
    ASSERT_EQ(truncate(sparse.c_str(), static_cast<off_t>(at + 100)), 0);
    {
        std::fstream io(sparse, std::ios::binary | std::ios::in | std::ios::out);
        io.seekp(at);
        io.write("MARK", 4);
        ASSERT_TRUE(io.good());
    }
    QXFILE f = nullptr;
    ASSERT_TRUE(QX_OpenFile(&f, sparse.c_str(), 1));
    ASSERT_TRUE(QX_Seek(f, 7, 1, 0));
    char mark[5] = {};
    ASSERT_EQ(QX_Read(f, mark, 4), 4u);
    EXPECT_STREQ(mark, "MARK");
    EXPECT_TRUE(QX_CloseFile(f));
}
#endif

TEST_P(StandinFile, WritesArriveWholeInOrder) {
    const std::string out = dir.Path("out.bin");
    QXFILE f = nullptr;
    ASSERT_TRUE(QX_NewFile(&f, out.c_str(), 514));
    // small writes, a write that overflows the buffer, one larger than it, small again
    const size_t sizes[] = {1, 28, 29, 40000, 30000, 100000, 3, 0, 29939};
    size_t at = 0;
    for (size_t n : sizes) {
        ASSERT_NE(QX_Write(f, data.data() + at, static_cast<uint32_t>(n)), 0) << n;
        at += n;
    }
    ASSERT_EQ(at, data.size());
    EXPECT_TRUE(QX_CloseFile(f));
    EXPECT_EQ(gbntest::ReadFileBytes(out), data);

    // a new file replaces an old one from position 0
    ASSERT_TRUE(QX_NewFile(&f, out.c_str(), 514));
    ASSERT_NE(QX_Write(f, "abc", 3), 0);
    EXPECT_TRUE(QX_CloseFile(f));
    EXPECT_EQ(gbntest::ReadFileBytes(out), (Bytes{'a', 'b', 'c'}));
}

// Writes `bytes` in pieces of a block header's size, of a few values, of a
// chunk, of more than a buffer.
void WriteInPieces(QXFILE f, const Bytes& bytes) {
    const size_t sizes[] = {29, 8, 64, 262144, 1, 3 << 20, 77777};
    size_t at = 0;
    for (int k = 0; at < bytes.size(); ++k) {
        const size_t n = std::min(sizes[k % 7], bytes.size() - at);
        ASSERT_NE(QX_Write(f, bytes.data() + at, static_cast<uint32_t>(n)), 0) << at;
        at += n;
    }
}

// Written in volume, a file's full buffers go out behind the writes that
// follow: the bytes still arrive whole and in order, around a seek back too.
TEST_P(StandinFile, AFileWrittenInVolumeArrivesWhole) {
    // files that end before the writer behind has written anything, or once
    for (const int size : {(1 << 20) + 300000, (2 << 20) + 5}) {
        const Bytes bytes = Pattern(size);
        const std::string out = dir.Path("short.bin");
        QXFILE f = nullptr;
        ASSERT_TRUE(QX_NewFile(&f, out.c_str(), 514));
        WriteInPieces(f, bytes);
        EXPECT_TRUE(QX_CloseFile(f));
        EXPECT_TRUE(gbntest::ReadFileBytes(out) == bytes) << size;
    }
    const Bytes big = Pattern(9 << 20);
    const std::string out = dir.Path("volume.bin");
    QXFILE f = nullptr;
    ASSERT_TRUE(QX_NewFile(&f, out.c_str(), 514));
    WriteInPieces(f, big);
    // a seek back and a rewrite of bytes already handed out
    const Bytes patch = Pattern(5000);
    ASSERT_TRUE(SeekTo(f, 4000000));
    ASSERT_NE(QX_Write(f, patch.data(), static_cast<uint32_t>(patch.size())), 0);
    EXPECT_TRUE(QX_CloseFile(f));
    Bytes want = big;
    std::copy(patch.begin(), patch.end(), want.begin() + 4000000);
    EXPECT_TRUE(gbntest::ReadFileBytes(out) == want);
#if !defined(_WIN32)
    // room the file layer took ahead of the writes is given back at the close
    struct stat st;
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    EXPECT_LE(int64_t(st.st_blocks) * 512, int64_t(st.st_size) + (1 << 20));
#endif
}

// Small writes of odd sizes fill each buffer a file passes through (64 KiB,
// 256 KiB, 1 MiB, then two of 1 MiB when written behind). Each file starts
// at a position of its own, so that bytes wait in the buffer, off any 64 KiB
// boundary, at every step of its growth; files opened together hold their
// buffers at different places within a cache line. Each file must be
// exactly the bytes given, whatever moved.
TEST_P(StandinFile, BytesWaitingAtEveryGrowthOfTheWriteBufferArriveInPlace) {
    const int files = 6;
    const size_t total = (3 << 20) + 4321;
    const size_t sizes[] = {777, 1, 4095, 29, 5003, 64, 12289};
    std::vector<QXFILE> handles(files, nullptr);
    std::vector<std::string> names;
    for (int k = 0; k < files; ++k) {
        names.push_back(dir.Path("grow" + std::to_string(k) + ".bin"));
        ASSERT_TRUE(QX_NewFile(&handles[k], names[k].c_str(), 514));
    }
    std::vector<Bytes> want;
    for (int k = 0; k < files; ++k) {
        Bytes bytes = Pattern(total + static_cast<size_t>(k) * 17);
        // no two files alike, so a file given another's bytes shows too
        for (size_t i = 0; i < bytes.size(); i += 4096) bytes[i] = static_cast<unsigned char>(k);
        const size_t start = 1 + 977 * static_cast<size_t>(k);
        std::fill(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(start), 0);
        ASSERT_TRUE(SeekTo(handles[k], static_cast<int64_t>(start)));
        size_t at = start;
        for (int w = 0; at < bytes.size(); ++w) {
            const size_t n = std::min(sizes[(w + k) % 7], bytes.size() - at);
            ASSERT_NE(QX_Write(handles[k], bytes.data() + at, static_cast<uint32_t>(n)), 0) << k << " at " << at;
            at += n;
        }
        want.push_back(std::move(bytes));
    }
    for (int k = 0; k < files; ++k) {
        EXPECT_TRUE(QX_CloseFile(handles[k]));
        const Bytes got = gbntest::ReadFileBytes(names[k]);
        ASSERT_EQ(got.size(), want[k].size()) << "file " << k;
        const auto diff = std::mismatch(got.begin(), got.end(), want[k].begin());
        EXPECT_TRUE(diff.first == got.end()) << "file " << k << " differs from byte " << (diff.first - got.begin());
    }
}

#if !defined(_WIN32)
// In a child process: 8 MiB written in volume to a file the system lets
// grow to 3 MiB only, so that the failing write is one made behind. 0 when
// the failure showed as it should, else the number of the check that failed.
int WriteInVolumePastALimit(const std::string& out, bool behind) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit = {rlim_t(3) << 20, rlim_t(3) << 20};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
    const Bytes chunk = Pattern(200000);
    QXFILE f = nullptr;
    if (!QX_NewFile(&f, out.c_str(), 514)) return 11;
    int failedAt = -1;
    for (int k = 0; k < 42 && failedAt < 0; ++k)
        if (QX_Write(f, chunk.data(), static_cast<uint32_t>(chunk.size())) == 0) failedAt = k;
    if (failedAt < 0) return 15;
    // the write that crossed the limit was handed out before the one that failed
    if (behind && failedAt < 16) return 12;
    if (QX_Write(f, chunk.data(), 1) != 0) return 13;
    if (QX_CloseFile(f)) return 14;
    return 0;
}

TEST_P(StandinFile, AFailedWriteBehindFailsTheLaterWritesAndTheClose) {
    const std::string out = dir.Path("limited.bin");
    EXPECT_EXIT(std::_Exit(WriteInVolumePastALimit(out, GetParam())), ::testing::ExitedWithCode(0), "");
}

TEST_P(StandinFile, AFullDeviceFailsTheWritesAndTheClose) {
    QXFILE f = nullptr;
    // a small write is only buffered; the failure shows at the close
    ASSERT_TRUE(QX_NewFile(&f, "/dev/full", 514));
    EXPECT_NE(QX_Write(f, data.data(), 100), 0);
    EXPECT_FALSE(QX_CloseFile(f));

    // once the buffer is flushed the write that needed it fails, and so does every later one
    ASSERT_TRUE(QX_NewFile(&f, "/dev/full", 514));
    EXPECT_NE(QX_Write(f, data.data(), 40000), 0);
    EXPECT_EQ(QX_Write(f, data.data(), 40000), 0);
    EXPECT_EQ(QX_Write(f, data.data(), 1), 0);
    EXPECT_FALSE(QX_CloseFile(f));

    // a write larger than the buffer goes straight out and fails at once
    ASSERT_TRUE(QX_NewFile(&f, "/dev/full", 514));
    EXPECT_EQ(QX_Write(f, data.data(), 100000), 0);
    EXPECT_EQ(QX_Write(f, data.data(), 1), 0);
    EXPECT_FALSE(QX_CloseFile(f));
}
#endif

TEST_P(StandinFile, HandlesAreIdsAndCloseOnlyOnce) {
    QXFILE a = nullptr, b = nullptr;
    ASSERT_TRUE(QX_OpenFile(&a, path.c_str(), 1));
    ASSERT_TRUE(QX_OpenFile(&b, path.c_str(), 1));
    EXPECT_NE(a, b);
    EXPECT_EQ(QXHost_OpenFileCount(), opened + 2);
    EXPECT_TRUE(QX_CloseFile(a));
    EXPECT_FALSE(QX_CloseFile(a));  // already closed: nothing happens
    unsigned char x;
    EXPECT_EQ(QX_Read(a, &x, 1), 0u);
    EXPECT_FALSE(QX_Seek(a, 0, 0, 0));
    EXPECT_EQ(QX_Read(b, &x, 1), 1u);  // the other handle is untouched
    EXPECT_TRUE(QX_CloseFile(b));
    EXPECT_FALSE(QX_CloseFile(nullptr));

    // what cannot be opened leaves the handle as it was
    QXFILE c = reinterpret_cast<QXFILE>(0x99);
    EXPECT_FALSE(QX_OpenFile(&c, dir.Path("missing.bin").c_str(), 1));
    EXPECT_FALSE(QX_OpenFile(&c, dir.dir().c_str(), 1));
    EXPECT_FALSE(QX_NewFile(&c, dir.Path("no/such/dir/x").c_str(), 514));
    EXPECT_EQ(c, reinterpret_cast<QXFILE>(0x99));
    // a read-only handle does not write, a writing one does not read
    ASSERT_TRUE(QX_OpenFile(&a, path.c_str(), 1));
    EXPECT_EQ(QX_Write(a, "x", 1), 0);
    EXPECT_TRUE(QX_CloseFile(a));
    ASSERT_TRUE(QX_NewFile(&a, dir.Path("w.bin").c_str(), 514));
    EXPECT_EQ(QX_Read(a, &x, 1), 0u);
    EXPECT_TRUE(QX_CloseFile(a));

    EXPECT_TRUE(IsExistFile(path.c_str()));
    EXPECT_FALSE(IsExistFile(dir.dir().c_str()));
    EXPECT_FALSE(IsExistFile(dir.Path("missing.bin").c_str()));
    EXPECT_FALSE(IsExistFile(""));
}

TEST_P(StandinFile, InjectedFaultsFailTheNthCallOnly) {
    struct Case {
        QXHostFault kind;
        const char* name;
    };
    const Case cases[] = {{QXFAULT_OPEN, "open"}, {QXFAULT_READ, "read"}, {QXFAULT_SEEK, "seek"}, {QXFAULT_WRITE, "write"}};
    const std::string out = dir.Path("fault.bin");
    for (const Case& c : cases) {
        QXFILE r = nullptr, w = nullptr;
        if (c.kind != QXFAULT_OPEN) {
            ASSERT_TRUE(QX_OpenFile(&r, path.c_str(), 1));
            ASSERT_TRUE(QX_NewFile(&w, out.c_str(), 514));
        }
        QXHost_ArmFault(c.kind, 2);
        std::vector<bool> results;
        for (int call = 0; call < 3; ++call) {
            unsigned char b;
            switch (c.kind) {
            case QXFAULT_OPEN: {
                QXFILE h = nullptr;
                const bool ok = QX_OpenFile(&h, path.c_str(), 1);
                if (ok) QX_CloseFile(h);
                results.push_back(ok);
                break;
            }
            case QXFAULT_READ: results.push_back(QX_Read(r, &b, 1) == 1); break;
            case QXFAULT_SEEK: results.push_back(QX_Seek(r, 5, 0, 0)); break;
            default: results.push_back(QX_Write(w, "z", 1) != 0); break;
            }
        }
        EXPECT_EQ(results, (std::vector<bool>{true, false, true})) << c.name;
        EXPECT_EQ(QXHost_FaultCalls(c.kind), 3) << c.name;
        QXHost_ArmFault(c.kind, 0);
        if (r != nullptr) {
            EXPECT_TRUE(QX_CloseFile(r));
        }
        if (w != nullptr) {
            EXPECT_TRUE(QX_CloseFile(w)) << "an injected write fault is not sticky";
        }
    }
}

// ---- errors and progress ----

struct Shown {
    std::vector<int> codes;
    std::vector<std::string> texts;
};

void Record(int code, const char* text, void* user) {
    Shown* s = static_cast<Shown*>(user);
    s->codes.push_back(code);
    s->texts.push_back(text);
}

INSTANTIATE_TEST_SUITE_P(WriteBehind, StandinFile, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "On" : "Off"; });

TEST(StandinErrors, CodesAndTextsAreKeptAndShown) {
    Shown shown;
    QXHost_SetErrorDisplay(&Record, &shown);
    QXHost_ClearErrors();
    const struct {
        int code;
        const char* words;
    } cases[] = {{1000002, "new GBN database"}, {1000004, "memory"}, {1000108, "in full"},
                 {1000203, "Not a GBN file"},   {1000403, "before any channel definition"}, {42, "error 42"}};
    int count = 0;
    for (const auto& c : cases) {
        ReportError(c.code);
        ++count;
        EXPECT_EQ(QXHost_LastErrorCode(), c.code);
        EXPECT_NE(std::string(QXHost_LastErrorText()).find(c.words), std::string::npos) << QXHost_LastErrorText();
        EXPECT_EQ(QXHost_ErrorCount(), count);
    }
    // GBK text, shown as UTF-8; the code of the last numbered error stays
    ReportErrorString("\xC4\xDA\xB4\xE6\xD3\xB3\xCF\xF1\xB4\xED\xCE\xF3!");
    EXPECT_STREQ(QXHost_LastErrorText(), "\xE5\x86\x85\xE5\xAD\x98\xE6\x98\xA0\xE5\x83\x8F\xE9\x94\x99\xE8\xAF\xAF!");
    EXPECT_EQ(QXHost_LastErrorCode(), 42);
    EXPECT_EQ(QXHost_ErrorCount(), count + 1);
    ASSERT_EQ(shown.codes.size(), static_cast<size_t>(count + 1));
    EXPECT_EQ(shown.codes.back(), 0);
    EXPECT_EQ(shown.texts.back(), QXHost_LastErrorText());
    EXPECT_EQ(shown.codes.front(), 1000002);

    // a byte that starts no GBK character becomes U+FFFD, the rest still reads
    EXPECT_EQ(QXHost_GbkToUtf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(QXHost_GbkToUtf8(nullptr), "");
    QXHost_SetErrorDisplay(nullptr, nullptr);
    QXHost_ClearErrors();
    EXPECT_EQ(QXHost_ErrorCount(), 0);
    EXPECT_EQ(QXHost_LastErrorCode(), 0);
}

struct Progress {
    std::vector<std::string> log;
};

TEST(StandinErrors, ProgressDisplaysGetUtf8Captions) {
    Progress p;
    QXHostProgress display;
    display.init = [](void* u, QXWND, void* owner, int lo, int hi, const char* text) {
        static_cast<Progress*>(u)->log.push_back("init " + std::to_string(lo) + " " + std::to_string(hi) + " " +
                                                 (text ? text : "(none)") + (owner ? "" : " no owner"));
    };
    display.set = [](void* u, QXWND, void*, int pos) { static_cast<Progress*>(u)->log.push_back("set " + std::to_string(pos)); };
    display.end = [](void* u, QXWND, void*) { static_cast<Progress*>(u)->log.push_back("end"); };
    display.user = &p;
    QXHost_SetProgressDisplay(&display);
    int owner;
    IInitProgressBar(nullptr, &owner, 0, 3, "\xD5\xFD\xD4\xDA");  // GBK for "正在"
    ISetProgressBar(nullptr, &owner, 1, 0);
    IEndProgressBar(nullptr, &owner);
    IInitProgressBar(nullptr, &owner, 0, 5, nullptr);
    QXHost_SetProgressDisplay(nullptr);
    IInitProgressBar(nullptr, &owner, 0, 9, "silent");  // no display set: nothing happens
    ISetProgressBar(nullptr, &owner, 1, 0);
    EXPECT_EQ(p.log, (std::vector<std::string>{"init 0 3 \xE6\xAD\xA3\xE5\x9C\xA8", "set 1", "end", "init 0 5 (none)"}));
}

}  // namespace
