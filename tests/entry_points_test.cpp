// The entry points that do not forward: the probe, the refusal to create,
// the window and file handles, and opening and closing by handle.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "entry/entry_points.h"
#include "gbn/core/format.h"
#include "host/orvane.h"
#include "host/qxbase.h"
#include "standin_host/standin.h"
#include "support/gbn_builder.h"
#include "support/recording_data_file.h"

using gbntest::Bytes;
using gbntest::GbnBuilder;
using gbntest::RegisteredRecorder;
using gbntest::TempDir;

namespace {

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Counts the files opened while it lives, failing none of them.
class OpenCounter {
public:
    // The second argument says which call is to fail: the probe test passes 1 to hit the first
    // one. LONG_MAX puts the failure out of reach, so only the counting of opens is left.
    OpenCounter() { QXHost_ArmFault(QXFAULT_OPEN, LONG_MAX); }
    // Arming with 0 switches the fault off again. The tests therefore keep the counter in an inner
    // block and read opens() before that block ends.
    ~OpenCounter() { QXHost_ArmFault(QXFAULT_OPEN, 0); }
    long opens() const { return QXHost_FaultCalls(QXFAULT_OPEN); }
};

// A file on disk that the host holds open under a data file of its own.
class HostHeldFile {
public:
    // Opens the file through the host, hangs the resulting handle on a memory data file with the
    // same path, and only then registers that data file under m_handle. The tests can then look
    // the open file up by its path.
    explicit HostHeldFile(const std::string& path) : m_handle(QXHost_NewDataFileHandle()) {
        m_ok = QX_OpenFile(&m_fh, path.c_str(), 1);
        m_file = QXHost_CreateMemoryDataFile(path.c_str());
        if (!m_ok || m_file == nullptr) return;
        m_file->FileHandle = m_fh;
        m_ok = InitKDXMS(m_handle, m_file);
    }
    ~HostHeldFile() {
        // the handle is ours, so the data file must not close it as well
        if (m_file != nullptr) {
            m_file->FileHandle = nullptr;
            // If the registration failed there is nothing to unregister and the data file is
            // released directly. After a successful DeleteKDX, Release must not follow, as the
            // reference is already given up; it is the fallback when DeleteKDX answers false.
            if (!m_ok || !DeleteKDX(m_file)) m_file->Release();
        }
        if (m_fh != nullptr) QX_CloseFile(m_fh);
    }
    // A copy would release the same data file and close the same handle a second time.
    HostHeldFile(const HostHeldFile&) = delete;
    HostHeldFile& operator=(const HostHeldFile&) = delete;

    bool ok() const { return m_ok; }
    QXFILE fh() const { return m_fh; }

private:
    bool m_ok = false;
    void* m_handle;
    QXFILE m_fh = nullptr;
    CDataFile* m_file = nullptr;
};

// One probe and its expected answer. With exists false the file is never written, content is
// ignored and only the name can decide.
struct ProbeCase {
    const char* name;
    bool exists;
    Bytes content;
    int expected;
};

TEST(EntryProbe, JudgesMissingNamesByExtensionAndFilesByContent) {
    const std::string sig = GBN_SIGNATURE;
    Bytes longFile = Text(sig);
    // Far more than the 256 bytes the probe reads, so this case shows that whatever follows the
    // signature does not matter.
    longFile.resize(4096, 'x');
    const std::vector<ProbeCase> cases = {
        // names that do not exist: the extension alone, in any letter case
        {"survey.gbn", false, {}, 50},
        {"survey.GBN", false, {}, 50},
        {"survey.Gbn", false, {}, 50},
        {"survey.txt", false, {}, 0},
        {"survey", false, {}, 0},
        {"survey.gbnx", false, {}, 0},
        {"survey.gbn.txt", false, {}, 0},
        // files that exist: the content alone
        {"signature.txt", true, Text(sig + "\r\n"), 50},
        {"exact.dat", true, Text(sig), 50},
        {"written.gbn", true, Text("OASIS BINARY DATABASE\r\nDate    : 2020/01/01"), 50},
        {"long.bin", true, longFile, 50},
        {"lower.gbn", true, Text("oasis binary data\r\n"), 0},
        {"plain.GBN", true, Text("a text file that only looks like GBN by name"), 0},
        {"indented.gbn", true, Text(" " + sig), 0},
        {"empty.gbn", true, {}, 0},
        {"prefix.gbn", true, Text(sig.substr(0, 16)), 0},
    };
    TempDir dir;
    for (const ProbeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Write puts the file on disk, while Path only forms a name inside the temporary
        // directory.
        const std::string path = c.exists ? dir.Write(c.name, c.content) : dir.Path(c.name);
        // The host's counters run on across cases and tests, so each check compares with a value
        // taken just before the call.
        const int errors = QXHost_ErrorCount();
        const int open = QXHost_OpenFileCount();
        long opens;
        int got;
        {
            OpenCounter counter;
            got = GetProfileType(path.c_str());
            opens = counter.opens();
        }
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(QXHost_ErrorCount(), errors);
        EXPECT_EQ(QXHost_OpenFileCount(), open);
        if (!c.exists) {
            EXPECT_EQ(opens, 0) << "a missing name is never opened";
            // Probing must not bring the missing file into being either.
            EXPECT_FALSE(std::filesystem::exists(path));
        }
    }
}

// Makes the first open, seek or read fail in turn. Each time the probe must answer 0, add no host
// error and leave the open file count as it was.
TEST(EntryProbe, FailuresAfterTheFileExistsGiveZeroSilentlyAndLeaveNothingOpen) {
    TempDir dir;
    const std::string path = dir.Write("good.gbn", Text(GBN_SIGNATURE "\r\n"));
    const QXHostFault faults[] = {QXFAULT_OPEN, QXFAULT_SEEK, QXFAULT_READ};
    for (QXHostFault fault : faults) {
        SCOPED_TRACE("fault kind " + std::to_string(fault));
        const int errors = QXHost_ErrorCount();
        const int open = QXHost_OpenFileCount();
        QXHost_ArmFault(fault, 1);
        EXPECT_EQ(GetProfileType(path.c_str()), 0);
        // Without this check the test would prove nothing about a fault kind the probe never runs
        // into.
        EXPECT_GE(QXHost_FaultCalls(fault), 1) << "the failure was never reached";
        // Disarmed before the next round, so that one kind of failure is tested at a time and the
        // final probe runs with none.
        QXHost_ArmFault(fault, 0);
        EXPECT_EQ(QXHost_ErrorCount(), errors);
        EXPECT_EQ(QXHost_OpenFileCount(), open);
    }
    // the same file, with nothing failing, is GBN
    EXPECT_EQ(GetProfileType(path.c_str()), 50);

    // a directory exists but holds no bytes to read
    std::filesystem::create_directory(dir.Path("folder.dir"));
    const int open = QXHost_OpenFileCount();
    EXPECT_EQ(GetProfileType(dir.Path("folder.dir").c_str()), 0);
    EXPECT_EQ(QXHost_OpenFileCount(), open);
}

TEST(EntryProbe, FileTheHostHasOpenIsReadThroughItsHandleWhichStaysOpen) {
    TempDir dir;
    Bytes content = Text(GBN_SIGNATURE);
    // From the end of the signature on, each byte holds its own offset, cut to 8 bits: offset 100
    // holds 100, and offset 256 wraps to 0. A later read thus tells where in the file it began.
    for (int i = static_cast<int>(content.size()); i < 300; ++i) content.push_back(static_cast<unsigned char>(i));
    const std::string path = dir.Write("held.gbn", content);
    HostHeldFile held(path);
    ASSERT_TRUE(held.ok());
    // The precondition of the test: the host must already know this path as open, or the probe
    // would take its ordinary route.
    ASSERT_TRUE(HaveOpenedKDX(path.c_str()));

    // move the host's position away from the start, so the probe has to seek
    unsigned char skip[100];
    ASSERT_EQ(QX_Read(held.fh(), skip, sizeof skip), sizeof skip);
    const int open = QXHost_OpenFileCount();
    long opens;
    {
        OpenCounter counter;
        EXPECT_EQ(GetProfileType(path.c_str()), 50);
        opens = counter.opens();
    }
    EXPECT_EQ(opens, 0) << "the file was opened a second time";
    EXPECT_EQ(QXHost_OpenFileCount(), open);

    // still open, and positioned just after the 256 bytes the probe read
    unsigned char next[8] = {};
    ASSERT_EQ(QX_Read(held.fh(), next, sizeof next), sizeof next);
    // Offsets 256 to 263 hold 0 to 7. Had the probe left the position at 100, where the skip
    // ended, the read would give 100 to 107 instead.
    EXPECT_TRUE(std::equal(next, next + sizeof next, content.begin() + 256));
}

TEST(EntryPassThrough, GetGDBHandleIsTheHostsFileHandleByName) {
    TempDir dir;
    const std::string path = dir.Write("held.dat", Text("any bytes"));
    HostHeldFile held(path);
    ASSERT_TRUE(held.ok());
    ASSERT_NE(held.fh(), nullptr);
    EXPECT_EQ(GetGDBHandle(path.c_str()), held.fh());
    const std::string other = dir.Path("not-open.dat");
    // For a path that is not open, the entry is held to whatever the host's own lookup answers,
    // not to a value assumed here.
    EXPECT_EQ(GetGDBHandle(other.c_str()), GetFileHandle(other.c_str()));
}

TEST(EntryPassThrough, WindowHandleGoesToTheHostAndBackUnchanged) {
    // Two distinct addresses serve as window handles; they are only passed along and compared.
    static char windows[2];
    QXWND const w1 = &windows[0];
    QXWND const w2 = &windows[1];
    const QXWND original = GetProfileWinHandle();

    // what the host itself answers to setting w2 over w1
    SetProfileWinHandle(w1);
    const QXWND hostAnswer = SetProfileWinHandle(w2);

    // Puts w1 back, so that the entry starts from the same state as the host call whose answer it
    // must match.
    SetProfileWinHandle(w1);
    EXPECT_EQ(SetGDBWinHandle(w2), hostAnswer);
    EXPECT_EQ(GetProfileWinHandle(), w2);
    EXPECT_EQ(GetGDBWinHandle(), w2);
    SetProfileWinHandle(w1);
    EXPECT_EQ(GetGDBWinHandle(), w1);

    // The window handle is host state that outlives this test, so the value found at the start is
    // put back.
    SetProfileWinHandle(original);
}

TEST(EntryRefusal, NewGDBReportsOnceEachCallAndCreatesNothing) {
    TempDir dir;
    const std::string path = dir.Path("new.gbn");
    // A recognisable non-null value: if NewGDB stored a new handle or cleared this one, the
    // comparison further down would show it.
    void* handle = &dir;
    _GDB_CreateParam param{3, 4, 5};
    const int errors = QXHost_ErrorCount();
    const int registered = QXHost_RegisteredCount();
    for (int call = 1; call <= 2; ++call) {
        EXPECT_EQ(NewGDB(&handle, path.c_str(), 1, param), -1);
        // The count must grow with every call, to errors + 1 and then errors + 2, so a message
        // given only the first time would fail.
        EXPECT_EQ(QXHost_ErrorCount(), errors + call);
        EXPECT_EQ(QXHost_LastErrorCode(), 1000002);
    }
    // none of its arguments is read
    EXPECT_EQ(NewGDB(nullptr, nullptr, 0, _GDB_CreateParam{}), -1);
    EXPECT_EQ(QXHost_ErrorCount(), errors + 3);

    EXPECT_EQ(handle, static_cast<void*>(&dir));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(QXHost_RegisteredCount(), registered);
}

TEST(EntryLifeCycle, CloseGDBOnNullAndUnknownHandles) {
    void* none = nullptr;
    EXPECT_TRUE(CloseGDB(&none));
    EXPECT_EQ(none, nullptr);

    // A handle the host has issued but under which nothing was registered. Closing it fails and
    // leaves the caller's variable alone, whereas a null handle counts as already closed.
    void* const unknown = QXHost_NewDataFileHandle();
    void* handle = unknown;
    EXPECT_FALSE(CloseGDB(&handle));
    EXPECT_EQ(handle, unknown);
}

TEST(EntryLifeCycle, CloseGDBClosesThroughTheInterfaceThenUnregisters) {
    RegisteredRecorder rec;
    ASSERT_TRUE(rec.registered());
    // Counts the close operations that reached the recorder. It reads through rec.file(), so it is
    // called only while that file is still alive.
    auto closes = [&] {
        const auto& calls = rec.file().calls();
        return std::count_if(calls.begin(), calls.end(), [](const auto& c) { return c.op == "CloseGDB"; });
    };

    // the file refuses to close: it stays registered and the handle stays
    void* handle = rec.handle();
    rec.file().SetResult("CloseGDB", 0);
    EXPECT_FALSE(CloseGDB(&handle));
    EXPECT_EQ(handle, rec.handle());
    ASSERT_TRUE(rec.alive()) << "unregistered although it did not close";
    EXPECT_EQ(closes(), 1);

    rec.file().SetResult("CloseGDB", 1);
    const int registered = QXHost_RegisteredCount();
    const int destroyed = gbntest::RecordingDataFile::Destroyed();
    EXPECT_TRUE(CloseGDB(&handle));
    EXPECT_EQ(handle, nullptr);
    // Looks up rec.handle() because the local variable has just been cleared.
    EXPECT_EQ(GetCurrentKDX(rec.handle()), nullptr);
    EXPECT_EQ(QXHost_RegisteredCount(), registered - 1);
    EXPECT_EQ(gbntest::RecordingDataFile::Destroyed(), destroyed + 1);
    // a second close with the cleared handle
    EXPECT_TRUE(CloseGDB(&handle));
}

TEST(EntryLifeCycle, OpenGDBRefusesAPathTheHostHasOpenWithoutAMessage) {
    TempDir dir;
    GbnBuilder b;
    // A small but complete database, so that the second half of the test can really open it.
    b.Header().Def("X", 3).Line(1, 0, 0, 1, 2020, 1, 1).Block(0, 3, 0.0, 1.0, std::vector<int32_t>{1, 2, 3}).End();
    const std::string path = dir.Write("survey.gbn", b.bytes());
    {
        HostHeldFile held(path);
        ASSERT_TRUE(held.ok());
        const int errors = QXHost_ErrorCount();
        const int registered = QXHost_RegisteredCount();
        void* handle = nullptr;
        long opens;
        {
            OpenCounter counter;
            EXPECT_EQ(OpenGDB(&handle, path.c_str(), 0), 0);
            opens = counter.opens();
        }
        EXPECT_EQ(handle, nullptr);
        // The refusal comes before any attempt to open the file, not from an open that failed.
        EXPECT_EQ(opens, 0);
        EXPECT_EQ(QXHost_ErrorCount(), errors);
        EXPECT_EQ(QXHost_RegisteredCount(), registered);
    }
    // once the host lets go, the same file opens: it was refused for being open
    void* handle = nullptr;
    ASSERT_EQ(OpenGDB(&handle, path.c_str(), 0), 1);
    EXPECT_NE(handle, nullptr);
    EXPECT_TRUE(CloseGDB(&handle));
}

}  // namespace
