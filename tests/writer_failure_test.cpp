// An export that cannot be written whole ends false, closes its file and its
// progress display: a full disk, a failed write anywhere, a source that
// fails to give a line or values, blocks too large for their count field,
// and memory that runs out.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "writer_fixture.h"

using namespace writertest;

namespace {

// A source whose lines and values come from a script, with failures on cue.
// Only the operations the export uses are scripted.
class ScriptedSource final : public CDataFile {
public:
    ScriptedSource() { m_release = [](COrvane* o) { delete static_cast<ScriptedSource*>(o); }; }

    std::vector<_FieldAttribute> fields;
    std::vector<_LineIndex> lines;
    int rfieldFailsAt = 0;   // 1-based call that fails
    int rlineFailsAt = 0;    // 1-based call that fails
    bool failWithEndMark = false;
    int rfieldCalls = 0;
    int rlineCalls = 0;

    int GetFieldAttributeByName(char* name, _FieldAttribute& attr) override {
        for (const _FieldAttribute& f : fields)
            if (std::strncmp(f.Name, name, sizeof f.Name) == 0) {
                attr = f;
                return 1;
            }
        return 0;
    }
    bool GetFileName(char* name, int size) override {
        std::snprintf(name, static_cast<size_t>(size), "scripted.gdb");
        return true;
    }
    int GetFieldComment(char*, char*, int) override { return 0; }
    int GetNumberOfLines(int& count) override { return count = static_cast<int>(lines.size()); }
    bool GetFlightInd(int flight, _FlightIndex& index) override {
        index = {flight, 20200102, 0, 0};
        return true;
    }
    bool RLineInd(int64_t line, _LineIndex& index) override {
        ++rlineCalls;
        if (rlineCalls > 100) {  // an export that ignores failures would loop here
            index.LineNo = -32767;
            return false;
        }
        if (line == -1) m_next = 0;
        if (rlineCalls == rlineFailsAt) {
            if (failWithEndMark) index.LineNo = -32767;
            return false;  // otherwise the record stays as it was
        }
        if (m_next >= lines.size()) {
            index.LineNo = -32767;
            return false;
        }
        index = lines[m_next++];
        return true;
    }
    bool RField(_FieldAttribute&, int, int, int bytes, void* buffer) override {
        ++rfieldCalls;
        if (rfieldCalls == rfieldFailsAt) return false;
        std::memset(buffer, 0x5A, static_cast<size_t>(bytes));
        return true;
    }
    bool GetFileFormat() override { return false; }
    bool GetLineInfo() override { return false; }
    bool SaveAsProfile(void*, const char*, int, _FieldAttribute*, _OutProfileForm&) override { return false; }

private:
    size_t m_next = 0;
};

// Registered for as long as it lives.
struct Scripted {
    Scripted() : file(new ScriptedSource), handle(QXHost_NewDataFileHandle()) {
        EXPECT_TRUE(InitKDXMS(handle, file));
    }
    ~Scripted() { EXPECT_TRUE(DeleteKDX(file)); }
    Scripted(const Scripted&) = delete;
    Scripted& operator=(const Scripted&) = delete;

    void Line(int number, int startFid, int endFid) {
        _LineIndex l;
        std::memset(&l, 0, sizeof l);
        l.LineNo = GetIntLineNo(number, 0, 0);
        l.Flight = 3;
        l.StartFid = startFid;
        l.EndFid = endFid;
        file->lines.push_back(l);
    }
    ScriptedSource* file;
    void* handle;
};

class FailureTest : public WriterTest {
protected:
    std::string path() const { return dir.Path("out.gbn"); }
};

// Two fields, one with a comment and widened values, and two lines.
void FillSurvey(MemorySource& source, std::vector<_FieldAttribute>& fields, int fids) {
    fields = {Field("U8", HT_UINT8, 2, 1, 10, 2, 0x72), Field("EM", HT_FLOAT64, 1, 2)};
    source.AddField(fields[0], "counts");
    source.AddField(fields[1]);
    for (int k = 0; k < 2; ++k) {
        const int64_t line = source.AddLine(20 + k, 2, 4, 100, 100 + fids - 1);
        source.Fill(line, "U8", Bytes(static_cast<size_t>(2 * fids), static_cast<unsigned char>(k + 1)));
        source.Fill(line, "EM", Bytes(static_cast<size_t>(16 * fids), static_cast<unsigned char>(k + 7)));
    }
}

TEST_F(FailureTest, FullDiskIsNeverASuccess) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full here";
    // the first fits the file buffer, so only the close finds the disk full
    for (int fids : {3, 20000}) {
        SCOPED_TRACE(fids);
        MemorySource source;
        std::vector<_FieldAttribute> fields;
        FillSurvey(source, fields, fids);
        ProgressRecorder progress;
        EXPECT_FALSE(Save(source.handle(), "/dev/full", fields));
        EXPECT_FALSE(progress.events.empty()) << "the file was created and its head taken into the buffer";
        EXPECT_TRUE(progress.Balanced());
    }
}

// The lines go out through a buffer of 256 KiB, so a survey of a few MiB is
// written in several pieces, each of which can fail.
TEST_F(FailureTest, FailedWriteAnywhereStopsTheExport) {
    MemorySource source;
    std::vector<_FieldAttribute> fields;
    FillSurvey(source, fields, 100000);
    QXHost_ArmFault(QXFAULT_WRITE, 0);
    ASSERT_TRUE(Save(source.handle(), path(), fields));
    const long writes = QXHost_FaultCalls(QXFAULT_WRITE);
    const Bytes whole = MaskClock(gbntest::ReadFileBytes(path()));
    const std::vector<Record> records = Records(whole);
    ASSERT_FALSE(records.empty());
    const size_t firstLine = records[2 + 3].at;  // two definitions, three attributes

    int headFailures = 0;
    std::set<size_t> bodyEnds;  // where the file ends when a write of the lines fails
    for (long n = 1; n <= writes; ++n) {
        SCOPED_TRACE(n);
        ProgressRecorder progress;
        QXHost_ArmFault(QXFAULT_WRITE, n);
        EXPECT_FALSE(Save(source.handle(), path(), fields));
        EXPECT_EQ(QXHost_FaultCalls(QXFAULT_WRITE), n) << "nothing is written after the failure";
        EXPECT_TRUE(progress.Balanced());
        const Bytes bytes = MaskClock(gbntest::ReadFileBytes(path()));
        ASSERT_LT(bytes.size(), whole.size());
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), whole.begin()));
        if (bytes.size() < firstLine) ++headFailures;
        else bodyEnds.insert(bytes.size());
    }
    EXPECT_GT(headFailures, 10);
    EXPECT_GE(bodyEnds.size(), 3u) << "the lines are written in pieces, and every piece is checked";
    EXPECT_EQ(*bodyEnds.rbegin(), whole.size() - 1) << "the end record goes out last";
}

TEST_F(FailureTest, FailedRFieldEndsAfterThatBlockHeader) {
    std::vector<size_t> blockEnds;  // where each block's values begin in a whole file
    {
        Scripted s;
        s.file->fields = {Field("A", HT_INT32), Field("B", HT_FLOAT32, 2, 3)};
        s.Line(1, 0, 9);
        s.Line(2, 5, 6);
        ASSERT_TRUE(Save(s.handle, path(), s.file->fields));
        for (const Record& r : Records(gbntest::ReadFileBytes(path())))
            if (r.type == 3) blockEnds.push_back(r.at + 29);
        ASSERT_EQ(blockEnds.size(), 4u);
    }
    for (int k = 1; k <= 4; ++k) {
        SCOPED_TRACE(k);
        Scripted s;
        s.file->fields = {Field("A", HT_INT32), Field("B", HT_FLOAT32, 2, 3)};
        s.Line(1, 0, 9);
        s.Line(2, 5, 6);
        s.file->rfieldFailsAt = k;
        ProgressRecorder progress;
        EXPECT_FALSE(Save(s.handle, path(), s.file->fields));
        EXPECT_EQ(s.file->rfieldCalls, k);
        EXPECT_TRUE(progress.Balanced());
        EXPECT_EQ(gbntest::ReadFileBytes(path()).size(), blockEnds[static_cast<size_t>(k - 1)]);
    }
}

TEST_F(FailureTest, FailedLineFetchWithoutEndMarkIsFalse) {
    struct Case {
        int failsAt;
        bool endMark;
        bool result;
        int lineHeaders;
    };
    const std::vector<Case> cases = {
        {1, false, false, 0},
        {2, false, false, 1},
        {2, true, true, 1},  // the end mark ends the walk however the fetch answered
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.failsAt) + (c.endMark ? " with end mark" : ""));
        Scripted s;
        s.file->fields = {Field("A", HT_INT16)};
        s.Line(1, 0, 4);
        s.Line(2, 5, 9);
        s.file->rlineFailsAt = c.failsAt;
        s.file->failWithEndMark = c.endMark;
        ProgressRecorder progress;
        EXPECT_EQ(Save(s.handle, path(), s.file->fields), c.result);
        EXPECT_LE(s.file->rlineCalls, 2);
        EXPECT_TRUE(progress.Balanced());
        int headers = 0;
        for (const Record& r : Records(gbntest::ReadFileBytes(path()))) headers += r.type == 2;
        EXPECT_EQ(headers, c.lineHeaders);
    }
}

TEST_F(FailureTest, BlocksTooLargeForTheirFieldsAreRefused) {
    struct Case {
        _FieldAttribute field;
        int startFid, endFid;
        std::string says;  // the size and what it counts
    };
    const std::vector<Case> cases = {
        {Field("BIG", HT_INT8, 1, 2), 0, 1200000000, "2400000002 个值"},
        {Field("BIG", HT_FLOAT64, 1, 1), 0, 299999999, "2400000000 字节"},
        {Field("BIG", HT_INT16, 2, 1), 10, 5, "-8 个值"},  // a negative span
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field.DataType);
        Scripted s;
        s.file->fields = {c.field};
        s.Line(4321, c.startFid, c.endFid);
        QXHost_ClearErrors();
        ProgressRecorder progress;
        EXPECT_FALSE(Save(s.handle, path(), s.file->fields));
        EXPECT_TRUE(progress.Balanced());
        EXPECT_EQ(s.file->rfieldCalls, 0);
        EXPECT_EQ(QXHost_ErrorCount(), 1);
        const std::string text = QXHost_LastErrorText();
        EXPECT_NE(text.find("BIG"), std::string::npos) << text;
        EXPECT_NE(text.find("4321"), std::string::npos) << text;
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        // nothing of the refused block is written: the file ends with the line header
        bool whole = false;
        const std::vector<Record> r = Records(gbntest::ReadFileBytes(path()), &whole);
        EXPECT_TRUE(whole);
        ASSERT_FALSE(r.empty());
        EXPECT_EQ(r.back().type, 2);
    }
}

#if !defined(_WIN32)
// In a child process: the export of a line whose second field needs about
// 1.5 GiB, under an address-space cap that leaves no room for it. 0 when it
// ended as it should, else the number of the check that failed.
int ExportUnderMemoryCap(const std::string& out) {
    Scripted s;
    s.file->fields = {Field("SMALL", HT_INT8), Field("HUGE", HT_FLOAT64, 1, 32767)};
    s.Line(9, 0, 5999);
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    statm >> pages;
    const rlim_t cap = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (rlim_t(512) << 20);
    const rlimit limit = {cap, cap};
    if (pages <= 0 || setrlimit(RLIMIT_AS, &limit) != 0) return 10;
    QXHost_ClearErrors();
    ProgressRecorder progress;
    if (Save(s.handle, out, s.file->fields)) return 11;
    if (QXHost_LastErrorCode() != QXERR_NO_MEMORY) return 12;
    if (!progress.Balanced()) return 13;
    if (s.file->rfieldCalls != 1) return 14;
    // head, line header, the first field's block, the second's block header
    const Bytes bytes = gbntest::ReadFileBytes(out);
    const std::vector<Record> r = Records(bytes);
    if (r.size() != 4 || r[2].type != 2 || r[3].type != 3) return 15;
    const size_t header = r[3].at + 29 + 6000;
    if (bytes.size() != header + 29 || bytes[header] != 3) return 16;
    if (le::i32(&bytes[header + 1]) != 1 || le::i32(&bytes[header + 25]) != 6000 * 32767) return 17;
    return 0;
}
#endif

// The cap would disturb the address and thread sanitizers, whose allocators
// stop the process where malloc would return null, so those builds skip this.
TEST_F(FailureTest, AllocationFailureReportsNoMemory) {
#if defined(_WIN32)
    GTEST_SKIP() << "the memory cap is an address-space limit of POSIX";
#else
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "address-space caps and the sanitizers' allocators do not mix";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    GTEST_SKIP() << "address-space caps and the sanitizers' allocators do not mix";
#endif
#endif
    const std::string out = path();
    EXPECT_EXIT(std::_Exit(ExportUnderMemoryCap(out)), ::testing::ExitedWithCode(0), "");
#endif
}

}  // namespace
