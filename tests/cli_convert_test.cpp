// `gbn convert` run as a subprocess: where its bytes go, what it refuses,
// and what comes back from what it writes.
#if defined(GBN_CLI_PATH) && !defined(_WIN32)

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/gbn_builder.h"

// standard library alone, so the test takes it in whole
#include "cli/number_format.cpp"

namespace {

using gbntest::TempDir;

struct Outcome {
    int status = -1;  // exit status, or 128 + the signal it died by
    std::string out, err;
};

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

class ConvertTest : public ::testing::Test {
protected:
    // Starts `gbn ARGS` in `work` with its output in `io`; the pid.
    pid_t Start(const std::vector<std::string>& args, const std::string& tag) {
        const std::string out = io.Path(tag + ".out"), err = io.Path(tag + ".err");
        const pid_t pid = fork();
        if (pid == 0) {
            const int in = open("/dev/null", O_RDONLY);
            const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (in < 0 || o < 0 || e < 0 || chdir(work.dir().c_str()) != 0) _exit(127);
            dup2(in, 0), dup2(o, 1), dup2(e, 2);
            std::vector<char*> argv{const_cast<char*>(GBN_CLI_PATH)};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(GBN_CLI_PATH, argv.data());
            _exit(127);
        }
        return pid;
    }
    Outcome Finish(pid_t pid, const std::string& tag) {
        Outcome r;
        int ws = 0;
        if (waitpid(pid, &ws, 0) == pid) r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
        r.out = ReadText(io.Path(tag + ".out"));
        r.err = ReadText(io.Path(tag + ".err"));
        return r;
    }
    Outcome Gbn(const std::vector<std::string>& args) { return Finish(Start(args, "run"), "run"); }
    // What a file holds, as dump prints it: the bytes differ by the time of writing.
    std::string Dump(const std::string& gbn) {
        const Outcome r = Gbn({"dump", gbn});
        EXPECT_EQ(r.status, 0) << gbn << ": " << r.err;
        return r.out;
    }
    std::string DumpBytes(const std::string& bytes) {
        WriteText(io.Path("bytes.gbn"), bytes);
        return Dump(io.Path("bytes.gbn"));
    }
    std::string P(const std::string& name) const { return work.Path(name); }

    TempDir work;  // holds only what the test and the program put there
    TempDir io;
};

const char* const SMALL = "line,fid,A\n1,0,1.5\n1,1,2.5\n2,7,-3\n";
const char* const SMALL_DUMP = "line,line_type,flight,date,fid,A\n1,0,1,0,0,1.5\n1,0,1,0,1,2.5\n2,0,1,0,7,-3\n";

TEST_F(ConvertTest, OutputsThatAreNotRegularFilesAreWrittenIntoAndStayWhatTheyAre) {
    WriteText(P("a.csv"), SMALL);
    ASSERT_EQ(Gbn({"convert", "a.csv", "ref.gbn"}).status, 0);
    ASSERT_EQ(Dump("ref.gbn"), SMALL_DUMP);

    // a reader on a named pipe gets the whole file, and the pipe stays a pipe
    ASSERT_EQ(mkfifo(P("pipe").c_str(), 0600), 0);
    std::string got;
    std::thread reader([&] { got = ReadText(P("pipe")); });
    const Outcome viaPipe = Gbn({"convert", "a.csv", "pipe"});
    reader.join();
    EXPECT_EQ(viaPipe.status, 0) << viaPipe.err;
    EXPECT_EQ(DumpBytes(got), SMALL_DUMP);
    struct stat st;
    ASSERT_EQ(lstat(P("pipe").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));

    const Outcome toNull = Gbn({"convert", "a.csv", "/dev/null"});
    EXPECT_EQ(toNull.status, 0) << toNull.err;
    ASSERT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));

    const Outcome toFull = Gbn({"convert", "a.csv", "/dev/full"});
    EXPECT_EQ(toFull.status, 1);
    EXPECT_NE(toFull.err.find("No space left on device"), std::string::npos) << toFull.err;

    const Outcome toStdout = Gbn({"convert", "a.csv", "-"});
    EXPECT_EQ(toStdout.status, 0) << toStdout.err;
    EXPECT_EQ(DumpBytes(toStdout.out), SMALL_DUMP);
    EXPECT_EQ(Entries(work.dir()), (std::vector<std::string>{"a.csv", "pipe", "ref.gbn"}));
}

TEST_F(ConvertTest, DeviceNodeStaysADevice) {
    if (geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
    WriteText(P("a.csv"), SMALL);
    ASSERT_EQ(mknod(P("null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    const Outcome r = Gbn({"convert", "a.csv", "null"});
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(lstat(P("null").c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, makedev(1, 3));
}

TEST_F(ConvertTest, TheInputIsNeverTheOutputAndLinksAreFollowedNotReplaced) {
    WriteText(P("a.csv"), SMALL);
    ASSERT_EQ(Gbn({"convert", "a.csv", "a.gbn"}).status, 0);
    const std::string gbn = ReadText(P("a.gbn"));
    ASSERT_EQ(symlink("a.gbn", P("sym.gbn").c_str()), 0);
    ASSERT_EQ(link(P("a.gbn").c_str(), P("hard.gbn").c_str()), 0);
    ASSERT_EQ(symlink("a.csv", P("sym.csv").c_str()), 0);
    for (const auto& io : std::vector<std::pair<std::string, std::string>>{
             {"a.gbn", "a.gbn"}, {"a.gbn", "sym.gbn"}, {"a.gbn", "hard.gbn"}, {"sym.gbn", "a.gbn"},
             {"a.csv", "sym.csv"}, {"a.csv", "./a.csv"}}) {
        const Outcome r = Gbn({"convert", io.first, io.second});
        EXPECT_EQ(r.status, 1) << io.first << " -> " << io.second;
        EXPECT_NE(r.err.find("is the input file"), std::string::npos) << r.err;
    }
    EXPECT_EQ(ReadText(P("a.gbn")), gbn);
    EXPECT_EQ(ReadText(P("a.csv")), SMALL);

    // an output that is a symlink keeps being one; its target gets the file
    WriteText(P("target.gbn"), "old");
    ASSERT_EQ(symlink("target.gbn", P("out.gbn").c_str()), 0);
    const Outcome r = Gbn({"convert", "a.csv", "out.gbn"});
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(lstat(P("out.gbn").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(Dump("target.gbn"), SMALL_DUMP);

    // a planted temporary name is no way in
    WriteText(P("victim"), "keep");
    ASSERT_EQ(symlink("victim", P("new.gbn.part").c_str()), 0);
    EXPECT_EQ(Gbn({"convert", "a.csv", "new.gbn"}).status, 0);
    EXPECT_EQ(ReadText(P("victim")), "keep");
    EXPECT_EQ(Dump("new.gbn"), SMALL_DUMP);

    const Outcome dir = Gbn({"convert", "a.csv", "."});
    EXPECT_EQ(dir.status, 1);
    EXPECT_NE(dir.err.find("is a directory"), std::string::npos) << dir.err;
    EXPECT_EQ(dir.err.find("Success"), std::string::npos) << dir.err;
}

TEST_F(ConvertTest, AFailedConvertLeavesTheOldFileAndNoTemporary) {
    WriteText(P("a.csv"), SMALL);
    WriteText(P("bad.csv"), "line,fid,A\n1,0,1\n1,1,x\n");
    WriteText(P("out.gbn"), "old");
    const Outcome r = Gbn({"convert", "bad.csv", "out.gbn"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(ReadText(P("out.gbn")), "old");
    EXPECT_EQ(Entries(work.dir()), (std::vector<std::string>{"a.csv", "bad.csv", "out.gbn"}));
}

// Several converts to one output at once: each exits 0 and what is left is
// whole, the file of one of them.
TEST_F(ConvertTest, ConcurrentConvertsPublishOneWholeFile) {
    const int N = 6;
    std::vector<std::string> expected;
    for (int i = 0; i < N; ++i) {
        std::string csv = "line,fid,A\n";
        for (int f = 0; f < 2000 * (i + 1); ++f) csv += std::to_string(i + 1) + "," + std::to_string(f) + "," + std::to_string(f % 97) + "\n";
        WriteText(P("in" + std::to_string(i) + ".csv"), csv);
        ASSERT_EQ(Gbn({"convert", "in" + std::to_string(i) + ".csv", "ref" + std::to_string(i) + ".gbn"}).status, 0);
        expected.push_back(Dump("ref" + std::to_string(i) + ".gbn"));
    }
    std::vector<pid_t> pids;
    for (int i = 0; i < N; ++i)
        pids.push_back(Start({"convert", "in" + std::to_string(i) + ".csv", "out.gbn"}, "c" + std::to_string(i)));
    for (int i = 0; i < N; ++i) {
        const Outcome r = Finish(pids[static_cast<size_t>(i)], "c" + std::to_string(i));
        EXPECT_EQ(r.status, 0) << r.err;
    }
    const std::string out = Dump("out.gbn");
    EXPECT_NE(std::find(expected.begin(), expected.end(), out), expected.end());
    EXPECT_EQ(Entries(work.dir()).size(), static_cast<size_t>(2 * N + 1));
}

// A convert stopped by a signal while it writes leaves nothing behind and
// dies by that signal.
TEST_F(ConvertTest, SignalsRemoveTheTemporary) {
    std::string csv = "line,fid,A,B,C\n";
    csv.reserve(40u << 20);
    for (int f = 0; f < 1500000; ++f) {
        const std::string v = std::to_string(f);
        csv += "1," + v + "," + v + ".25," + v + ".5,-" + v + "\n";
    }
    WriteText(P("big.csv"), csv);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        const pid_t pid = Start({"convert", "big.csv", "out.gbn"}, "sig");
        // the temporary shows the write has begun
        bool begun = false;
        for (int i = 0; i < 2000 && !begun; ++i) {
            begun = Entries(work.dir()).size() > 1;
            if (!begun) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(begun);
        kill(pid, sig);
        const Outcome r = Finish(pid, "sig");
        EXPECT_EQ(r.status, 128 + sig) << "signal " << sig << ": " << r.err;
        EXPECT_EQ(Entries(work.dir()), std::vector<std::string>{"big.csv"}) << "signal " << sig;
    }
}

TEST(NumberFormat, ShortestTextReadsBackPlainInTheMiddleRange) {
    const std::vector<std::pair<double, const char*>> cases = {
        {0.0, "0"}, {-0.0, "-0"}, {2.5, "2.5"}, {-3.0, "-3"}, {0.001, "0.001"}, {1e-5, "0.00001"},
        {9.9e-6, "9.9e-06"}, {123456789.0, "123456789"}, {1e9, "1e+09"}, {1e23, "1e+23"},
        {0.1 + 0.2, "0.30000000000000004"}, {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e+308"},
        {HUGE_VAL, "inf"}, {-HUGE_VAL, "-inf"}};
    char text[NUMBER_CHARS];
    for (const auto& c : cases) {
        const std::string got(text, FormatNumber(text, c.first));
        EXPECT_EQ(got, c.second);
        double back = 0;
        if (std::isfinite(c.first)) {
            std::from_chars(got.data(), got.data() + got.size(), back);
            EXPECT_EQ(std::memcmp(&back, &c.first, sizeof back), 0) << got;
        }
    }
    EXPECT_EQ(std::string(text, FormatNumber(text, 16777217.0f)), "16777216");
    EXPECT_EQ(std::string(text, FormatNumber(text, 0.1f)), "0.1");
    EXPECT_EQ(std::string(text, FormatNumber(text, std::nan(""))), "nan");
    EXPECT_EQ(std::string(text, FormatNumber(text, INT64_MIN)), "-9223372036854775808");
    const unsigned char u32[4] = {0xff, 0xff, 0xff, 0xff};
    EXPECT_EQ(std::string(text, FormatHostValue(text, u32, HT_UINT32)), "4294967295");
    EXPECT_EQ(FormatHostValue(text, u32, 9), nullptr);
}

}  // namespace

#endif
