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
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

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

// What one run of the program came to. The status stays -1 when the child could not be collected,
// which no test expects. A child killed by SIGTERM (15) shows as 143, and so would one that exited
// with 143 by itself: the two are not told apart here.
struct Outcome {
    int status = -1;  // exit status, or 128 + the signal it died by
    std::string out, err;
};

using gbntest::ReadText;
using gbntest::Entries;
using gbntest::WriteText;

// Runs the program as a child whose current directory is `work`, so tests hand it bare names and
// look at the same files through P. Start and Finish are the two halves of a run; Gbn does both at
// once. Tests that must act while the program runs, by feeding a pipe, sending a signal or
// starting others, call the halves themselves.
class ConvertTest : public ::testing::Test {
protected:
    // Starts `gbn ARGS` in `work` with its output in `io`; the pid.
    pid_t Start(const std::vector<std::string>& args, const std::string& tag) {
        // The tag names the two files that catch the output. Runs that overlap need tags of their
        // own, since starting a run truncates the files of its tag.
        const std::string out = io.Path(tag + ".out"), err = io.Path(tag + ".err");
        const pid_t pid = fork();
        if (pid == 0) {
            // An empty standard input, so that a program that reads it gets the end at once
            // instead of waiting on the terminal of whoever runs the tests.
            const int in = open("/dev/null", O_RDONLY);
            const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // The files are opened before the chdir, so their paths are not taken from `work`. The
            // child leaves by _exit because exit would run the test program's own exit handlers
            // and flush its copied stdio buffers a second time.
            if (in < 0 || o < 0 || e < 0 || chdir(work.dir().c_str()) != 0) _exit(127);
            dup2(in, 0), dup2(o, 1), dup2(e, 2);
            // execv wants pointers to non-const char but does not write through them, hence the
            // casts. The pointers lead into `args`, which outlives the call, and the list has to
            // end with a null pointer.
            std::vector<char*> argv{const_cast<char*>(GBN_CLI_PATH)};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            // No search along PATH takes place, and the current directory is `work` by now, so a
            // relative GBN_CLI_PATH would be looked up there.
            execv(GBN_CLI_PATH, argv.data());
            // Reached only when execv failed, as a successful one does not return. 127 is what a
            // shell reports for a command it cannot find.
            _exit(127);
        }
        return pid;
    }
    // Collects the child first and reads its output afterwards, so that the two files are
    // complete. A pid can be waited for once; after that the kernel forgets it.
    Outcome Finish(pid_t pid, const std::string& tag) {
        Outcome r;
        int ws = 0;
        // The wait status packs how the child ended and with what, so the exit code or the signal
        // number may be taken out only after WIFEXITED has told which of them it holds.
        if (waitpid(pid, &ws, 0) == pid) r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
        r.out = ReadText(io.Path(tag + ".out"));
        r.err = ReadText(io.Path(tag + ".err"));
        return r;
    }
    // For runs one after another: they share the tag "run", and each replaces the output of the
    // one before. A setenv made before the call reaches the program, because fork copies the
    // environment.
    Outcome Gbn(const std::vector<std::string>& args) { return Finish(Start(args, "run"), "run"); }
    // What a file holds, as dump prints it: the bytes differ by the time of writing.
    std::string Dump(const std::string& gbn) {
        // A failed dump is recorded but does not end the test; its output, whatever it is, goes
        // back to the caller, whose own comparison then fails as well.
        const Outcome r = Gbn({"dump", gbn});
        EXPECT_EQ(r.status, 0) << gbn << ": " << r.err;
        return r.out;
    }
    // Goes through a file in `io` and not in `work`, so that tests that list `work` see no extra
    // name. Each call overwrites the file of the last.
    std::string DumpBytes(const std::string& bytes) {
        WriteText(io.Path("bytes.gbn"), bytes);
        return Dump(io.Path("bytes.gbn"));
    }
    // The path for the test's own calls, since the test process does not run in `work` as the
    // program does.
    std::string P(const std::string& name) const { return work.Path(name); }

    TempDir work;  // holds only what the test and the program put there
    // Captured output, and whatever else a test makes that must not appear when it lists `work`.
    TempDir io;
};

// Two lines and no flight, date or line type, so that a dump shows what the conversion puts in for
// missing columns.
const char* const SMALL = "line,fid,A\n1,0,1.5\n1,1,2.5\n2,7,-3\n";
// The row "2,7,-3" comes back as "2,0,1,0,7,-3": line type 0, flight 1 and date 0 stand in for the
// columns SMALL does not have.
const char* const SMALL_DUMP = "line,line_type,flight,date,fid,A\n1,0,1,0,0,1.5\n1,0,1,0,1,2.5\n2,0,1,0,7,-3\n";

TEST_F(ConvertTest, OutputsThatAreNotRegularFilesAreWrittenIntoAndStayWhatTheyAre) {
    WriteText(P("a.csv"), SMALL);
    // Shows first that a plain file works and dumps as expected, so that a failure further down is
    // due to the kind of output and not to the conversion.
    ASSERT_EQ(Gbn({"convert", "a.csv", "ref.gbn"}).status, 0);
    ASSERT_EQ(Dump("ref.gbn"), SMALL_DUMP);

    // a reader on a named pipe gets the whole file, and the pipe stays a pipe
    ASSERT_EQ(mkfifo(P("pipe").c_str(), 0600), 0);
    std::string got;
    // Opening a FIFO blocks until its other end is opened too, so the reading has to happen on
    // another thread while Gbn waits for the program. `got` belongs to that thread until the join.
    std::thread reader([&] { got = ReadText(P("pipe")); });
    // The name "pipe" has no extension to tell the format, so --to has to.
    const Outcome viaPipe = Gbn({"convert", "a.csv", "pipe", "--to", "gbn"});
    if (viaPipe.status != 0) {
        // unblock the reader of a pipe nobody opened
        const int fd = open(P("pipe").c_str(), O_WRONLY | O_NONBLOCK);
        // With O_NONBLOCK the open fails at once when nobody is reading, as when the reader has
        // already had its end of file. When it succeeds, closing the descriptor again gives the
        // waiting reader that end, and the join can return.
        if (fd >= 0) close(fd);
    }
    reader.join();
    EXPECT_EQ(viaPipe.status, 0) << viaPipe.err;
    EXPECT_EQ(DumpBytes(got), SMALL_DUMP);
    struct stat st;
    // lstat looks at the name itself, so a symlink or a regular file put in the pipe's place would
    // be noticed.
    ASSERT_EQ(lstat(P("pipe").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));

    const Outcome toStdout = Gbn({"convert", "a.csv", "-"});
    EXPECT_EQ(toStdout.status, 0) << toStdout.err;
    EXPECT_EQ(DumpBytes(toStdout.out), SMALL_DUMP);
    // No file came from writing to the pipe or to standard output, not even a temporary. The lists
    // are compared in order, so the expected names have to stand in the order Entries gives them.
    EXPECT_EQ(Entries(work.dir()), (std::vector<std::string>{"a.csv", "pipe", "ref.gbn"}));

    // devices of our own, never the machine's
    if (geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
    // On Linux the device numbers 1,3 are those of /dev/null and 1,7 those of /dev/full, where
    // every write fails with ENOSPC. That gives a full disk without having to fill one.
    ASSERT_EQ(mknod(P("null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    ASSERT_EQ(mknod(P("full").c_str(), S_IFCHR | 0666, makedev(1, 7)), 0);
    const Outcome toNull = Gbn({"convert", "a.csv", "null", "--to", "gbn"});
    EXPECT_EQ(toNull.status, 0) << toNull.err;
    ASSERT_EQ(lstat(P("null").c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    // A device that takes the open but not the bytes: the failure has to be carried from the write
    // into the exit status and the message.
    const Outcome toFull = Gbn({"convert", "a.csv", "full", "--to", "gbn"});
    EXPECT_EQ(toFull.status, 1);
    EXPECT_NE(toFull.err.find("No space left on device"), std::string::npos) << toFull.err;
}

// The output's format is what its name says, or what --to says: never GBN
// bytes over a CSV, a picture or a name that says nothing.
TEST_F(ConvertTest, TheOutputIsInTheFormatItsNameSays) {
    WriteText(P("a.csv"), SMALL);
    ASSERT_EQ(Gbn({"convert", "a.csv", "a.gbn"}).status, 0);
    WriteText(P("orig.csv"), "keep");
    WriteText(P("out.svg"), "keep");
    // The last name has ".gbn" in it but ends in ".part", and it is the ending that counts.
    for (const char* name : {"out.svg", "out.xyz", "noname", "out.gbn.part"}) {
        const Outcome r = Gbn({"convert", "a.gbn", name});
        // In these tests 2 is the status of a command line that is refused and 1 that of a
        // conversion that fails.
        EXPECT_EQ(r.status, 2) << name;
        EXPECT_NE(r.err.find(".gbn (GBN, --to gbn), .nc or .nc4 (CF netCDF, --to netcdf), .csv"), std::string::npos)
            << r.err;
    }
    // Read back because a refusal that came after the output had been opened for writing would
    // already have emptied the file.
    EXPECT_EQ(ReadText(P("out.svg")), "keep");

    // a CSV output is what dump prints, whole
    const Outcome csv = Gbn({"convert", "a.gbn", "orig.csv"});
    EXPECT_EQ(csv.status, 0) << csv.err;
    // The "keep" written above is gone: an existing file whose name fits the format is replaced,
    // not refused.
    EXPECT_EQ(ReadText(P("orig.csv")), SMALL_DUMP);
    // The case of the extension does not matter, nor does that of the format's name, as "--to GBN"
    // shows further down.
    EXPECT_EQ(Gbn({"convert", "a.gbn", "upper.CSV"}).status, 0);
    EXPECT_EQ(ReadText(P("upper.CSV")), SMALL_DUMP);
    const Outcome named = Gbn({"convert", "a.gbn", "table.txt", "--to", "csv"});
    EXPECT_EQ(named.status, 0) << named.err;
    EXPECT_EQ(ReadText(P("table.txt")), SMALL_DUMP);
    // A name that would be refused by itself is accepted once --to gives the format.
    const Outcome asGbn = Gbn({"convert", "a.csv", "copy.dat0", "--to", "GBN"});
    EXPECT_EQ(asGbn.status, 0) << asGbn.err;
    EXPECT_EQ(Dump("copy.dat0"), SMALL_DUMP);
    // dump -o writes the same bytes
    EXPECT_EQ(Gbn({"dump", "a.gbn", "-o", "d.csv"}).status, 0);
    EXPECT_EQ(ReadText(P("d.csv")), SMALL_DUMP);

    // The name x.csv alone would do, but a --to that cannot be understood is refused and not
    // passed over in favour of the name.
    const Outcome unknown = Gbn({"convert", "a.gbn", "x.csv", "--to", "xyz"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.err.find("--to 'xyz': no such format"), std::string::npos) << unknown.err;
    const Outcome fromCsv = Gbn({"convert", "a.csv", "x.csv"});
    // Here the command line is in order and it is the input that does not suit, so the status is
    // 1.
    EXPECT_EQ(fromCsv.status, 1);
    EXPECT_NE(fromCsv.err.find("CSV output is made from a GBN file"), std::string::npos) << fromCsv.err;
}

// A reader that goes away early: an error, and no temporary left where
// the bytes waited.
TEST_F(ConvertTest, AReaderGoneIsAnErrorThatLeavesNothing) {
    std::string csv = "line,fid,A\n";
    // 200000 rows make an output well past the 64 KiB a Linux pipe holds by default. The program
    // is therefore still writing when the reader goes; a small file would fit into the pipe and
    // the convert would succeed.
    for (int f = 0; f < 200000; ++f) csv += "1," + std::to_string(f) + "," + std::to_string(f) + ".25\n";
    WriteText(P("a.csv"), csv);
    ASSERT_EQ(mkfifo(P("pipe").c_str(), 0600), 0);
    const std::string tmp = io.Path("tmp");
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    // Set only around Start: the child has its copy from the fork on, and later runs must not
    // inherit it. The directory is new and empty, so whatever is found in it afterwards was left
    // by the program.
    setenv("TMPDIR", tmp.c_str(), 1);
    const pid_t pid = Start({"convert", "a.csv", "pipe", "--to", "gbn"}, "gone");
    unsetenv("TMPDIR");
    {
        // The open waits until the program has opened the pipe for writing. The end of the block
        // closes the reading end, and the program's next write then fails with EPIPE.
        std::ifstream reader(P("pipe"), std::ios::binary);
        char few[16];
        reader.read(few, sizeof few);
    }
    const Outcome r = Finish(pid, "gone");
    // A program killed by SIGPIPE (13) would show as 141. Status 1 with a message means it
    // outlived the signal and reported the error itself.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("Broken pipe"), std::string::npos) << r.err;
    EXPECT_TRUE(Entries(tmp).empty());
}

// Stands apart from the test of all special outputs so that the device is checked by number as
// well as by kind.
TEST_F(ConvertTest, DeviceNodeStaysADevice) {
    if (geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
    WriteText(P("a.csv"), SMALL);
    ASSERT_EQ(mknod(P("null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    const Outcome r = Gbn({"convert", "a.csv", "null", "--to", "gbn"});
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(lstat(P("null").c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    // A character device under this name is not enough: it has to be the same one, with the
    // numbers it was made with.
    EXPECT_EQ(st.st_rdev, makedev(1, 3));
}

TEST_F(ConvertTest, TheInputIsNeverTheOutputAndLinksAreFollowedNotReplaced) {
    WriteText(P("a.csv"), SMALL);
    ASSERT_EQ(Gbn({"convert", "a.csv", "a.gbn"}).status, 0);
    const std::string gbn = ReadText(P("a.gbn"));
    // A relative symlink target is looked up from the directory of the link, so this leads to
    // a.gbn in `work` wherever the test itself runs.
    ASSERT_EQ(symlink("a.gbn", P("sym.gbn").c_str()), 0);
    // A hard link is a second name for the same inode. Neither comparing names nor following links
    // finds that out; the files' identity has to be compared.
    ASSERT_EQ(link(P("a.gbn").c_str(), P("hard.gbn").c_str()), 0);
    ASSERT_EQ(symlink("a.csv", P("sym.csv").c_str()), 0);
    // The loop variable `io` hides the fixture's directory of that name inside the loop. The pairs
    // go through a symlink on either side, a hard link, and another spelling of the same path;
    // --to gbn keeps sym.csv and ./a.csv from being refused for their format first.
    for (const auto& io : std::vector<std::pair<std::string, std::string>>{
             {"a.gbn", "a.gbn"}, {"a.gbn", "sym.gbn"}, {"a.gbn", "hard.gbn"}, {"sym.gbn", "a.gbn"},
             {"a.csv", "sym.csv"}, {"a.csv", "./a.csv"}}) {
        const Outcome r = Gbn({"convert", io.first, io.second, "--to", "gbn"});
        EXPECT_EQ(r.status, 1) << io.first << " -> " << io.second;
        EXPECT_NE(r.err.find("is the input file"), std::string::npos) << r.err;
    }
    // Compared byte for byte with the copy taken before the loop, since a refusal that had already
    // truncated the output would have destroyed the input.
    EXPECT_EQ(ReadText(P("a.gbn")), gbn);
    EXPECT_EQ(ReadText(P("a.csv")), SMALL);

    // an output that is a symlink keeps being one; its target gets the file
    WriteText(P("target.gbn"), "old");
    ASSERT_EQ(symlink("target.gbn", P("out.gbn").c_str()), 0);
    const Outcome r = Gbn({"convert", "a.csv", "out.gbn"});
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(lstat(P("out.gbn").c_str(), &st), 0);
    // Renaming a finished temporary onto out.gbn would have replaced the link with a regular file
    // and left "old" in target.gbn.
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(Dump("target.gbn"), SMALL_DUMP);

    // a planted temporary name is no way in
    WriteText(P("victim"), "keep");
    // Were this name opened as the temporary and the link followed, the output's bytes would land
    // in `victim`.
    ASSERT_EQ(symlink("victim", P("new.gbn.part").c_str()), 0);
    EXPECT_EQ(Gbn({"convert", "a.csv", "new.gbn"}).status, 0);
    EXPECT_EQ(ReadText(P("victim")), "keep");
    EXPECT_EQ(Dump("new.gbn"), SMALL_DUMP);

    const Outcome dir = Gbn({"convert", "a.csv", ".", "--to", "gbn"});
    EXPECT_EQ(dir.status, 1);
    EXPECT_NE(dir.err.find("is a directory"), std::string::npos) << dir.err;
    // "Success" is the system's text for error number 0. It would show up if the message were
    // built from errno although no system call had failed.
    EXPECT_EQ(dir.err.find("Success"), std::string::npos) << dir.err;
}

TEST_F(ConvertTest, AFailedConvertLeavesTheOldFileAndNoTemporary) {
    WriteText(P("a.csv"), SMALL);
    // The first row is good and the second is not, so the error comes after reading has begun.
    WriteText(P("bad.csv"), "line,fid,A\n1,0,1\n1,1,x\n");
    WriteText(P("out.gbn"), "old");
    const Outcome r = Gbn({"convert", "bad.csv", "out.gbn"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(ReadText(P("out.gbn")), "old");
    // The listing also shows that no temporary stayed beside the output.
    EXPECT_EQ(Entries(work.dir()), (std::vector<std::string>{"a.csv", "bad.csv", "out.gbn"}));
}

// A file system without room: said in English, and nothing left on it.
TEST_F(ConvertTest, AFullDiskIsSaidAndLeavesNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    const std::string small = io.Path("small");
    ASSERT_EQ(mkdir(small.c_str(), 0700), 0);
    const std::string mount = "mount -t tmpfs -o size=64k tmpfs '" + small + "' 2>/dev/null";
    // Even root may be denied a mount, in a container for instance, so a failure here skips the
    // test and does not fail it.
    if (std::system(mount.c_str()) != 0) GTEST_SKIP() << "tmpfs cannot be mounted here";
    std::string csv = "line,fid,A\n";
    // 20000 values at 4 bytes come to 80000 bytes, more than the 65536 the file system offers.
    for (int f = 0; f < 20000; ++f) csv += "1," + std::to_string(f) + "," + std::to_string(f) + ".5\n";
    WriteText(P("a.csv"), csv);
    const Outcome r = Gbn({"convert", "a.csv", small + "/a.gbn"});
    // Listed before the umount, after which the bare directory beneath would show and always look
    // empty. The checks themselves wait until the file system is gone.
    const std::vector<std::string> left = Entries(small);
    // the values past a few kB wait on disk beside the output, which fills first
    setenv("GBN_CONVERT_KEPT_BYTES", "1000", 1);
    // The same conversion with a low limit on the values kept in memory, so that the room runs out
    // at an earlier step, which has a message of its own.
    const Outcome kept = Gbn({"convert", "a.csv", small + "/a.gbn"});
    unsetenv("GBN_CONVERT_KEPT_BYTES");
    const std::vector<std::string> leftByKept = Entries(small);
    EXPECT_EQ(std::system(("umount '" + small + "'").c_str()), 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot be written: No space left on device"), std::string::npos) << r.err;
    EXPECT_TRUE(left.empty());
    EXPECT_EQ(kept.status, 1);
    EXPECT_NE(kept.err.find("values cannot be kept on disk until the file is written: No space left on device"),
              std::string::npos)
        << kept.err;
    EXPECT_TRUE(leftByKept.empty());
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
        // What each input gives when it is converted alone, as the measure for the shared output.
        ASSERT_EQ(Gbn({"convert", "in" + std::to_string(i) + ".csv", "ref" + std::to_string(i) + ".gbn"}).status, 0);
        expected.push_back(Dump("ref" + std::to_string(i) + ".gbn"));
    }
    // All are started before the first is waited for, so that their runs can overlap.
    std::vector<pid_t> pids;
    for (int i = 0; i < N; ++i)
        pids.push_back(Start({"convert", "in" + std::to_string(i) + ".csv", "out.gbn"}, "c" + std::to_string(i)));
    for (int i = 0; i < N; ++i) {
        // The tags c0 to c5 keep the captured output of the six apart.
        const Outcome r = Finish(pids[static_cast<size_t>(i)], "c" + std::to_string(i));
        EXPECT_EQ(r.status, 0) << r.err;
    }
    const std::string out = Dump("out.gbn");
    // Which convert publishes last is left to chance, so any one of the six results is right.
    EXPECT_NE(std::find(expected.begin(), expected.end(), out), expected.end());
    // Six inputs, six references and the one output make 13; a temporary left by any of the
    // converts would be a 14th.
    EXPECT_EQ(Entries(work.dir()).size(), static_cast<size_t>(2 * N + 1));
}

// A convert stopped by a signal while it writes leaves nothing behind and
// dies by that signal.
TEST_F(ConvertTest, SignalsRemoveTheTemporary) {
    std::string csv = "line,fid,A,B,C\n";
    csv.reserve(40u << 20);
    // A million and a half rows make the writing last long enough for a signal to arrive in the
    // middle of it.
    for (int f = 0; f < 1500000; ++f) {
        const std::string v = std::to_string(f);
        csv += "1," + v + "," + v + ".25," + v + ".5,-" + v + "\n";
    }
    WriteText(P("big.csv"), csv);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        // On a busy machine the write can end between seeing the temporary
        // and the signal's arrival: such a run proves nothing and is tried again.
        bool interrupted = false;
        // Up to five tries for each signal; the loop ends with the first run that the signal
        // really cut short.
        for (int attempt = 0; attempt < 5 && !interrupted; ++attempt) {
            const pid_t pid = Start({"convert", "big.csv", "out.gbn"}, "sig");
            // the temporary shows the write has begun
            bool begun = false;
            // Looks about once a millisecond, for two seconds or a little more. big.csv is the one
            // entry from the start, so a second one must come from the program.
            for (int i = 0; i < 2000 && !begun; ++i) {
                begun = Entries(work.dir()).size() > 1;
                if (!begun) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            ASSERT_TRUE(begun);
            kill(pid, sig);
            const Outcome r = Finish(pid, "sig");
            if (r.status == 0) {
                // The finished output has to go, or the next attempt would take it for the
                // temporary and send its signal too early.
                std::remove(P("out.gbn").c_str());
                continue;
            }
            // Set before the checks: once a run was interrupted its result counts, and a wrong one
            // is not tried again in the hope of a better.
            interrupted = true;
            EXPECT_EQ(r.status, 128 + sig) << "signal " << sig << ": " << r.err;
            // Neither the temporary nor an out.gbn may be there: an interrupted convert publishes
            // nothing.
            EXPECT_EQ(Entries(work.dir()), std::vector<std::string>{"big.csv"}) << "signal " << sig;
        }
        // Without this, five runs that were all too fast would pass as if the signal had been
        // tested.
        EXPECT_TRUE(interrupted) << "every convert ended before signal " << sig << " arrived";
    }
}

// One row with an array field of `values` columns. Wide(2) is "line,fid,W[0],W[1]" followed by
// "1,0,1,1".
std::string Wide(int values) {
    std::string csv = "line,fid";
    for (int k = 0; k < values; ++k) csv += ",W[" + std::to_string(k) + "]";
    csv += "\n1,0";
    for (int k = 0; k < values; ++k) csv += ",1";
    return csv + "\n";
}

// Each CSV either comes back from `dump` exactly as `back` says, or is
// refused with a message holding `error`; a refusal leaves no file.
TEST_F(ConvertTest, EveryCsvReadsBackAsWrittenOrIsRefused) {
    // The key columns a dump starts with, whether or not the CSV had them; the cases add their own
    // fields.
    const std::string head = "line,line_type,flight,date,fid,";
    // An empty `error` marks a case that must convert and come back as `back`. In one that does,
    // an empty `note` means that nothing at all may be printed on stderr.
    struct Case {
        const char* what;
        // Texts that hold NUL bytes are built with an explicit length, because a string made from
        // a plain literal would end at the first NUL. The UTF-16 case is 10 bytes: the two-byte
        // mark and four letters of two bytes each.
        std::string csv;
        std::vector<std::string> options;
        std::string back;   // the dump, when converted
        std::string error;  // else what the message holds
        std::string note = {};  // on stderr after a success
    };
    // Several numbers stand just past an edge. 16777217 is 2^24 + 1 and 9007199254740993 is 2^53 +
    // 1, the first integers that float32 and float64 cannot hold; 16777216 still fits and
    // converts. The array of 40000 values goes past the 32767 of a channel, and the name of 32
    // bytes past the limit of 31.
    const std::vector<Case> cases = {
        {"reals and integers", "line,fid,A,B\n1,0,0.1,-7\n1,1,2.50,127\n", {},
         head + "A,B\n1,0,1,0,0,0.1,-7\n1,0,1,0,1,2.5,127\n", ""},
        {"17 digits that a double keeps", "line,fid,A\n1,0,0.30000000000000004\n", {},
         head + "A\n1,0,1,0,0,0.30000000000000004\n", ""},
        {"17 digits as %.17g prints them: the same double", "line,fid,A,B\n1,0,0.10000000000000001,1e-310\n", {},
         head + "A,B\n1,0,1,0,0,0.1,1e-310\n", ""},
        {"numpy's savetxt: integral reals in integer key columns",
         "line,fid,A\n1.000000000000000000e+00,0.000000000000000000e+00,2.500000000000000000e+00\n"
         "1.000000000000000000e+00,1.000000000000000000e+00,3.000000000000000000e+00\n", {},
         head + "A\n1,0,1,0,0,2.5\n1,0,1,0,1,3\n", ""},
        {"an integral real in an integer column is that integer", "line,fid,A\n1,0,3.0\n1,1,-2e2\n",
         {"--type", "A=int16"}, head + "A\n1,0,1,0,0,3\n1,0,1,0,1,-200\n", ""},
        {"a fraction is not", "line,fid,A\n1,0,3.5\n", {"--type", "A=int16"}, "", "'3.5': not an integer of type int16"},
        {"nor a fid", "line,fid,A\n1,0.5,3\n", {}, "", "fid '0.5' is not a 32-bit integer"},
        // CSV as surveys bring it
        {"header names padded with blanks", " line , fid , A \n1,0,2.5\n", {}, head + "A\n1,0,1,0,0,2.5\n", ""},
        {"a trailing delimiter", "line,fid,A,\n1,0,2.5,\n1,1,3\n", {}, head + "A\n1,0,1,0,0,2.5\n1,0,1,0,1,3\n", ""},
        {"a trailing delimiter's column is empty", "line,fid,A,\n1,0,2.5,7\n", {}, "", "t.csv:2: column 4 has no name, but holds '7'"},
        {"decimal commas", "line;fid;A\n1;0;2,5\n1;1;-0,125\n", {"--decimal", ","},
         head + "A\n1,0,1,0,0,2.5\n1,0,1,0,1,-0.125\n", ""},
        {"dummies are NaN", "line,fid,A,B\n1,0,-99999,*\n1,1,2,3.5\n", {"--null", "-99999", "--null", "*"},
         head + "A,B\n1,0,1,0,0,nan,nan\n1,0,1,0,1,2,3.5\n", ""},
        {"a dummy written otherwise is the same value", "line,fid,A\n1,0,-99999.0\n1,1,2\n", {"--null", "-99999"},
         head + "A\n1,0,1,0,0,nan\n1,0,1,0,1,2\n", ""},
        {"a dummy in an integer column", "line,fid,A\n1,0,-99999\n", {"--null", "-99999", "--type", "A=int32"}, "",
         "the dummy '-99999' in an integer column"},
        {"times of day are seconds", "line,fid,T\n1,0,10:00:00.0\n1,1,9:30:01.25\n", {},
         head + "T\n1,0,1,0,0,36000\n1,0,1,0,1,34201.25\n", ""},
        {"a flight across midnight keeps its first date", "line,flight,date,fid,A\n1,4,20240229,0,1\n2,4,20240301,0,2\n", {},
         head + "A\n1,0,4,20240229,0,1\n2,0,4,20240229,0,2\n", "", "flight 4 crosses midnight (line 2 is dated 20240301)"},
        {"but not across two", "line,flight,date,fid,A\n1,4,20240229,0,1\n2,4,20240302,0,2\n", {}, "",
         "flight 4 has the dates 20240229 and 20240302"},
        {"UTF-16 is named", std::string("\xff\xfel\0i\0n\0e\0", 10), {}, "", "t.csv: is UTF-16 text"},
        {"a spreadsheet is named", "PK\x03\x04rest", {}, "", "is a zip archive, as an .xlsx or .ods spreadsheet is"},
        {"an old one too", "\xD0\xCF\x11\xE0rest", {}, "", "is an Excel .xls workbook"},
        {"integers beyond 32 bits", "line,fid,U\n1,0,1\n1,1,3000000000\n", {}, "", "t.csv:3: field 'U': '3000000000' does not fit a 32-bit integer"},
        {"the way to keep them", "line,fid,U\n1,0,1\n1,1,3000000000\n", {"--type", "U=float64"},
         head + "U\n1,0,1,0,0,1\n1,0,1,0,1,3000000000.0\n", ""},
        {"the hint says float64 keeps them", "line,fid,U\n1,0,3000000000\n", {}, "", "--type U=float64 keeps every value exactly"},
        {"only a header", "line,fid,A\n", {}, "", "no rows"},
        {"line type -2^31", "line,line_type,fid,A\n5,-2147483648,0,1\n", {}, "", "line_type -2147483648 cannot be stored"},
        {"line type 1", "line,line_type,fid,A\n5,1,0,1\n", {}, "", "line_type 1 cannot be stored"},
        {"line type 3 and -5", "line,line_type,fid,A\n5,3,0,1\n6,-5,0,2\n", {},
         head + "A\n5,3,1,0,0,1\n6,-5,1,0,0,2\n", ""},
        {"flight 0", "line,flight,fid,A\n5,0,0,1\n", {}, "", "flight 0 cannot be stored"},
        {"the line the host ends its lines at", "line,line_type,fid,A\n-32767,-1,0,1\n", {}, "",
         "t.csv:2: line -32767 of line_type -1 cannot be stored"},
        {"fid -2^31, where no reader takes a line", "line,fid,A\n5,-2147483648,1\n5,-2147483647,2\n", {}, "",
         "t.csv:2: fid -2147483648 cannot be stored"},
        {"the widest fids a reader takes", "line,fid,A\n5,-2147483647,1\n6,2147483647,2\n", {},
         head + "A\n5,0,1,0,-2147483647,1\n6,0,1,0,2147483647,2\n", ""},
        {"a flight with two dates", "line,flight,date,fid,A\n1,2,20200101,0,1\n2,2,20200103,0,1\n", {}, "",
         "t.csv:3: flight 2 has the dates 20200101 and 20200103"},
        {"float64 rounding an integer", "line,fid,A\n1,0,9007199254740993\n", {"--type", "A=18"}, "",
         "'9007199254740993' would be stored as 9.007199254740992e+15 (float64); pass --lossy"},
        {"float32 rounding an integer", "line,fid,A\n1,0,16777217\n", {"--type", "A=17"}, "",
         "'16777217' would be stored as 16777216 (float32); pass --lossy"},
        {"float32 keeping its digits", "line,fid,A\n1,0,0.1\n1,1,16777216\n", {"--type", "A=float32"},
         head + "A\n1,0,1,0,0,0.1\n1,0,1,0,1,16777216\n", ""},
        {"too many digits for a double", "line,fid,A\n1,0,99999999999999999999999\n", {}, "",
         "would be stored as 1e+23 (float64, the widest type a GBN channel holds); pass --lossy"},
        {"an integer column beyond 2^53 among reals", "line,fid,A\n1,0,0.5\n1,1,9007199254740993\n", {}, "",
         "field 'A': 1 integers beyond 2^53 would be rounded in float64; pass --lossy"},
        {"underflow", "line,fid,A\n1,0,1e-400\n", {}, "", "would be stored as 0"},
        {"overflow", "line,fid,A\n1,0,1e400\n", {}, "", "would be stored as inf"},
        {"uint8 is widened, and said so", "line,fid,A\n1,0,255\n", {"--type", "A=uint8"},
         head + "A\n1,0,1,0,0,255\n", "", "uint8 is stored as uint16; every value is kept"},
        {"uint32 becomes float64, and said so", "line,fid,A\n1,0,4294967295\n", {"--type", "A=6"},
         head + "A\n1,0,1,0,0,4294967295.0\n", "", "uint32 is stored as float64; every value is kept"},
        {"int64 asked for", "line,fid,A\n1,0,1\n", {"--type", "A=int64"}, "", "do not read 64-bit integer channels back"},
        {"uint64 asked for", "line,fid,A\n1,0,1\n", {"--type", "A=8"}, "", "do not read 64-bit integer channels back"},
        {"a name with a blank that would collide", "line,fid,A B,AB,AB_2\n1,0,1,2,3\n", {}, "",
         "'A B': GBN removes blanks from names, so it would read back as 'AB', the name of another field"},
        {"a name of 32 bytes", "line,fid,ABCDEFGHIJKLMNOPQRSTUVWXYZ012345\n1,0,1\n", {}, "", "at most 31 bytes"},
        {"an array wider than a channel", Wide(40000), {}, "", "field 'W' has 40000 values per fid; a GBN channel holds at most 32767"},
        {"a NUL byte in a cell is shown, not cut at", std::string("line,fid,A\n1,0,1\0x\n", 18), {}, "",
         "'1\\000x' is not a number"},
        {"control bytes in a name are escaped", "line,fid,A\x1b[31m\n1,0,1\n", {}, "", "'A\\033[31m': a name cannot hold control bytes"},
        {"quoted cells and CRLF", "line,fid,\"A\"\r\n1,0,\"1.5\"\r\n\r\n1,1,2\r\n", {},
         head + "A\n1,0,1,0,0,1.5\n1,0,1,0,1,2\n", ""},
        {"no final newline", "line,fid,A\n1,0,1.5\n1,1,2", {}, head + "A\n1,0,1,0,0,1.5\n1,0,1,0,1,2\n", ""},
    };
    // the bytes fixed, so that the host's way can be held to the same file
    setenv("SOURCE_DATE_EPOCH", "1710234567", 1);
    for (const Case& c : cases) {
        WriteText(P("t.csv"), c.csv);
        std::vector<std::string> args = {"convert", "t.csv", "t.gbn"};
        // The options follow the two file names, so args[2] stays the output's name and can be
        // changed below.
        args.insert(args.end(), c.options.begin(), c.options.end());
        const Outcome r = Gbn(args);
        if (c.error.empty()) {
            EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
            EXPECT_EQ(Dump("t.gbn"), c.back) << c.what;
            if (!c.note.empty()) EXPECT_NE(r.err.find(c.note), std::string::npos) << c.what << ": " << r.err;
            else EXPECT_EQ(r.err, "") << c.what;
            // The same conversion again by the other route, under another name so that the two
            // files can be compared.
            args[2] = "host.gbn";
            setenv("GBN_CONVERT_THROUGH_HOST", "1", 1);
            const Outcome host = Gbn(args);
            unsetenv("GBN_CONVERT_THROUGH_HOST");
            EXPECT_EQ(host.status, 0) << c.what << ": " << host.err;
            // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both binary files when they
            // differ.
            EXPECT_TRUE(ReadText(P("host.gbn")) == ReadText(P("t.gbn"))) << c.what << ": not the host's bytes";
            unlink(P("host.gbn").c_str());
        } else {
            EXPECT_EQ(r.status, 1) << c.what;
            EXPECT_NE(r.err.find(c.error), std::string::npos) << c.what << ": " << r.err;
            // A refused CSV must leave no output and no temporary. This counts on the cases before
            // having removed t.gbn and host.gbn.
            EXPECT_EQ(Entries(work.dir()), std::vector<std::string>{"t.csv"}) << c.what;
        }
        unlink(P("t.gbn").c_str());
    }
    unsetenv("SOURCE_DATE_EPOCH");
}

// The first pass on many threads reads every CSV as the one-thread pass
// does, and the file written from what it kept is the one the host's data
// file saved by the plug-in makes: the same bytes, or the same error at
// the same line. Small blocks, so that records and line ends fall across
// their edges.
TEST_F(ConvertTest, TheParallelScanReadsAsTheSerialOne) {
    auto rowsOf = [](int n, const char* eol, int line) {
        std::string out;
        for (int fid = 0; fid < n; ++fid)
            out += std::to_string(line) + "," + std::to_string(fid) + "," + std::to_string(fid % 977) + "." +
                   std::to_string(fid % 10) + "," + std::to_string((fid * 7919) % 30011 - 15000) + eol;
        return out;
    };
    std::string plain = "line,fid,A,B\n", crlf = "line,fid,A,B\r\n", cr = "line,fid,A,B\r";
    // 30 lines of 700 rows at about 20 bytes come to some 400 kB, several of the 65536-byte blocks
    // set below. The CRLF text also gets a blank line after each survey line.
    for (int l = 0; l < 30; ++l) {
        plain += rowsOf(700, "\n", 100 + l);
        crlf += rowsOf(700, "\r\n", 100 + l) + "\r\n";
        cr += rowsOf(700, "\r", 100 + l);
    }
    // The fid steps by 2 after each multiple of 97, so fids 1, 98, 195 and so on are missing and
    // --fill-gaps has work to do. Every row ends in a delimiter, as the header does, and each 33rd
    // fid holds the dummy.
    std::string gaps = "line,fid,A,B,T,\n";
    for (int l = 0; l < 30; ++l)
        for (int f = 0; f < 700; f += 1 + (f % 97 == 0))
            gaps += std::to_string(100 + l) + "," + std::to_string(f) + "," +
                    (f % 33 == 0 ? std::string("-99999") : std::to_string(f) + ".25") + "," + std::to_string(f % 100) +
                    ".5,10:" + std::to_string(10 + f % 50) + ":00,\n";
    // each line's column of one kind, so that pieces keep them in forms of their own
    const char* const kinds[] = {"%d", "%d00", "%d0000", "%d0000000", "-0.%d", "%d.5", "%d.1", "-0", "nan"};
    std::string widths = "line,fid,A,B\n";
    // Column A keeps one kind for a whole line. Column B changes to the next kind at fid 1500, so
    // on the first line it goes from "%d" to "%d00" halfway through.
    for (int l = 0; l < 18; ++l)
        for (int f = 0; f < 3000; ++f) {
            char a[64], b[64];
            // The kinds "-0" and "nan" have no place for a number; snprintf ignores an argument
            // its format does not use.
            std::snprintf(a, sizeof a, kinds[l % 9], f % 90);
            std::snprintf(b, sizeof b, kinds[(l + f / 1500) % 9], f % 90 + 1);
            widths += std::to_string(100 + l) + "," + std::to_string(f) + "," + a + "," + b + "\n";
        }
    // decimals of 1 to 17 digits, some past what a double holds at once
    std::string decimals = "line,fid,A,B\n";
    // A fixed seed, so that a failure can be repeated. The multiplication is meant to overflow:
    // unsigned arithmetic wraps modulo 2^64.
    uint64_t seed = 12345;
    for (int f = 0; f < 20000; ++f) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        // The high bits are used because the low ones of such a generator repeat after short
        // periods. The point may stand anywhere from behind the last digit (0) to before the first
        // (`digits`).
        const int digits = 1 + static_cast<int>((seed >> 33) % 17), point = static_cast<int>((seed >> 40) % (digits + 1));
        // Adding 10^17 to a number below 10^17 always gives 18 digits, the first of them a 1.
        // Dropping that 1 leaves 17 digits with their leading zeros, of which the first `digits`
        // are taken.
        std::string text = std::to_string(seed % 100000000000000000ULL + 100000000000000000ULL).substr(1, digits);
        // Counted from the right: "123" with a point of 1 becomes "12.3", with 0 "123.", and with
        // 3 ".123", which the next step makes "0.123".
        text.insert(text.size() - point, ".");
        if (text[0] == '.') text = "0" + text;
        // The second column is the first without its sign and with a 5 appended, so it reaches 18
        // digits.
        decimals += "5," + std::to_string(f) + "," + ((seed >> 20) % 2 ? "-" : "") + text + "," + text + "5\n";
    }
    // records longer than a block of 64 KiB: each block waits for more of the file
    std::string wide = "line,fid";
    for (int c = 0; c < 9000; ++c) wide += ",C" + std::to_string(c);
    wide += "\n";
    for (int f = 0; f < 12; ++f) {
        wide += "7," + std::to_string(f);
        for (int c = 0; c < 9000; ++c) wide += "," + std::to_string((c * 31 + f) % 1000) + ".5";
        wide += "\n";
    }
    struct Case {
        const char* what;
        std::string csv;
        std::vector<std::string> options;
        int status;
    };
    const std::vector<Case> cases = {
        {"records longer than a block", wide, {}, 0},
        {"plain", plain, {}, 0},
        {"CRLF and blank lines", crlf, {}, 0},
        {"CR alone", cr, {}, 0},
        {"gaps, dummies, times and a trailing delimiter", gaps, {"--fill-gaps", "--null", "-99999"}, 0},
        {"a bad cell late", plain + "999,0,x,1\n", {}, 1},
        {"a line again with a bad cell", plain + "120,0,y,1\n", {}, 1},
        {"a fid gap late", plain + "999,0,1,1\n999,5,1,1\n", {}, 1},
        {"a quote late", plain + "999,0,\"7.5\",1\n", {}, 0},
        {"a quote early", "line,fid,A,B\n1,0,\"7.5\",1\n" + plain.substr(plain.find('\n') + 1), {}, 0},
        {"values of every width, -0, NaN and float-exact ones, a kind a line", widths, {}, 0},
        {"decimals of 1 to 18 digits", decimals, {}, 0},
        {"a value rounded", plain + "999,0,0.1,99999999999999999999\n", {}, 1},
        {"values rounded, --lossy", plain + "999,0,0.1,99999999999999999999\n", {"--lossy"}, 0},
        {"an integer column made real late", plain + "999,0,1,2.5\n", {}, 0},
    };
    // one thread, many, many with the host's data file in between, and
    // with the values on disk past a few kB: the same bytes
    struct Way {
        const char* threads;
        bool host;
        const char* keptBytes;
    };
    // The first way, one thread with nothing forced, is the reference the four others are held to.
    // A null keptBytes leaves that variable unset.
    const Way ways[] = {{"1", false, nullptr}, {"6", false, nullptr}, {"6", true, nullptr}, {"6", false, "20000"},
                        {"1", false, "20000"}};
    setenv("SOURCE_DATE_EPOCH", "1710234567", 1);
    for (const Case& c : cases) {
        WriteText(P("t.csv"), c.csv);
        std::vector<Outcome> runs;
        std::vector<std::string> files;
        for (const Way& way : ways) {
            // Set before each run and cleared right after it, so that no way inherits a setting
            // from the one before.
            setenv("GBN_CSV_THREADS", way.threads, 1);
            setenv("GBN_CSV_BLOCK_BYTES", "65536", 1);
            if (way.host) setenv("GBN_CONVERT_THROUGH_HOST", "1", 1);
            if (way.keptBytes) setenv("GBN_CONVERT_KEPT_BYTES", way.keptBytes, 1);
            std::vector<std::string> args = {"convert", "t.csv", "t.gbn"};
            args.insert(args.end(), c.options.begin(), c.options.end());
            runs.push_back(Gbn(args));
            unsetenv("GBN_CSV_THREADS");
            unsetenv("GBN_CSV_BLOCK_BYTES");
            unsetenv("GBN_CONVERT_THROUGH_HOST");
            unsetenv("GBN_CONVERT_KEPT_BYTES");
            // Read whatever the status was: the text is empty when there is no file, and the last
            // check of the case relies on that.
            files.push_back(ReadText(P("t.gbn")));
            // t.csv alone after a refusal, t.csv and t.gbn after a success. Values that were put
            // on disk for a while must be gone in both cases.
            EXPECT_EQ(Entries(work.dir()).size(), runs.back().status == 0 ? 2u : 1u) << c.what << ": what is left";
            unlink(P("t.gbn").c_str());
        }
        EXPECT_EQ(runs[0].status, c.status) << c.what << ": " << runs[0].err;
        // The messages are compared too: an error found by several threads has to name the same
        // place as the one the single thread meets first, and warnings have to be the same.
        for (size_t k = 1; k < runs.size(); ++k) {
            EXPECT_EQ(runs[k].status, runs[0].status) << c.what << ", way " << k;
            EXPECT_EQ(runs[k].err, runs[0].err) << c.what << ", way " << k;
            EXPECT_TRUE(files[k] == files[0]) << c.what << ", way " << k;
        }
        EXPECT_EQ(files[0].empty(), c.status != 0) << c.what;
    }
    unsetenv("SOURCE_DATE_EPOCH");
}

// A gzip-compressed CSV is read as what it holds, by name or on standard input.
TEST_F(ConvertTest, GzipInputIsReadDirectly) {
    std::string csv = "line,fid,A\n";
    for (int f = 0; f < 5000; ++f) csv += "1," + std::to_string(f) + "," + std::to_string(f) + ".5\n";
    WriteText(P("a.csv"), csv);
    ASSERT_EQ(Gbn({"convert", "a.csv", "ref.gbn"}).status, 0);
    // -k keeps a.csv beside the compressed copy; without it gzip would remove the original.
    ASSERT_EQ(std::system(("gzip -k '" + P("a.csv") + "'").c_str()), 0);
    setenv("GBN_CONVERT_THROUGH_HOST", "1", 1);  // and read twice
    const Outcome r = Gbn({"convert", "a.csv.gz", "a.gbn"});
    unsetenv("GBN_CONVERT_THROUGH_HOST");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Dump("a.gbn") == Dump("ref.gbn"));
    // Goes through a shell for the redirection, because Start always gives the program /dev/null
    // as its standard input.
    const std::string piped = "cd '" + work.dir() + "' && '" + std::string(GBN_CLI_PATH) + "' convert - b.gbn < a.csv.gz";
    ASSERT_EQ(std::system(piped.c_str()), 0);
    EXPECT_TRUE(Dump("b.gbn") == Dump("ref.gbn"));
    // The first 200 bytes are a proper gzip beginning whose stream then stops short. That must be
    // an error, not a file made from the rows that could still be unpacked.
    WriteText(P("cut.csv.gz"), ReadText(P("a.csv.gz")).substr(0, 200));
    const Outcome cut = Gbn({"convert", "cut.csv.gz", "c.gbn"});
    EXPECT_EQ(cut.status, 1);
    EXPECT_EQ(ReadText(P("c.gbn")), "");
}

// Records cut where the reader's buffer ends, quoted ones among them, come
// back whole.
TEST_F(ConvertTest, ALargeCsvComesBackExactly) {
    std::string csv = "line,fid,A,B\n", back = "line,line_type,flight,date,fid,A,B\n";
    for (int f = 0; f < 150000; ++f) {
        // Adding 1000 keeps the leading zeros, and 3 - f % 3 takes 3, 2 or 1 of the digits behind
        // the 1. For f = 7 that is "007" cut to two, so the cell is "7.00".
        const std::string a = std::to_string(f) + "." + std::to_string(f % 1000 + 1000).substr(1, 3 - f % 3);
        const std::string b = std::to_string(-f * 3);
        // one quoted record in every few thousand, wherever they fall
        csv += f % 4999 == 0 ? "3," + std::to_string(f) + ",\"" + a + "\"," + b + "\r\n"
                             : "3," + std::to_string(f) + "," + a + "," + b + "\n";
        // The dump shows no trailing zeros: "7.00" loses both and then its point, leaving "7". The
        // stripping cannot run into the whole part, because it stops at the point.
        std::string shown = a;
        while (shown.back() == '0') shown.pop_back();
        if (shown.back() == '.') shown.pop_back();
        back += "3,0,1,0," + std::to_string(f) + "," + shown + "," + b + "\n";
    }
    // Guards what the test depends on: a text shorter than the reader's buffer would have no
    // records cut at its end.
    ASSERT_GT(csv.size(), size_t(3) << 20);
    WriteText(P("big.csv"), csv);
    // values kept from the first pass, and read a second time into the host's data file
    for (const char* kept : std::vector<const char*>{nullptr, "1"}) {
        if (kept) setenv("GBN_CONVERT_THROUGH_HOST", kept, 1);
        const Outcome r = Gbn({"convert", "big.csv", "big.gbn"});
        unsetenv("GBN_CONVERT_THROUGH_HOST");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(Dump("big.gbn") == back) << (kept ? "read twice" : "kept");
    }
}

// --lossy stores what the type rounds and counts it; --rename keeps a
// column's data under the name asked for.
TEST_F(ConvertTest, LossyCountsWhatItRoundsAndRenameKeepsTheData) {
    // 16777217 is 2^24 + 1 and becomes 16777216 in float32; it is the one value here that is
    // rounded. The column "A B" is renamed by the name it has in the CSV, blank included.
    WriteText(P("t.csv"), "line,fid,A,A B\n1,0,16777217,1\n1,1,2,2\n");
    const Outcome lossy = Gbn({"convert", "t.csv", "t.gbn", "--type", "A=float32", "--lossy", "--rename", "A B=AB"});
    EXPECT_EQ(lossy.status, 0) << lossy.err;
    EXPECT_NE(lossy.err.find("1 value was rounded"), std::string::npos) << lossy.err;
    EXPECT_EQ(Dump("t.gbn"), "line,line_type,flight,date,fid,A,AB\n1,0,1,0,0,16777216,1\n1,0,1,0,1,2,2\n");
}

// An option is done as said or refused: never a file that quietly differs.
TEST_F(ConvertTest, OptionsThatWouldLieAreRefusedOrSaid) {
    WriteText(P("t.csv"), "line,fid,MAG,A\n7,1,1.5,1\n7,4,2,2\n8,0,1,3\n8,2,3,4\n");
    const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
        {{"--rename", "MAG=fid"}, "--rename 'MAG=fid': fid is a key column"},
        {{"--rename", "MAG=Line_Type"}, "line_type is a key column"},
        {{"--type", "A=int8", "--type", "A=int16"}, "--type 'A' is given twice"},
        {{"--hits", "A=1", "--hits", "A=1"}, "--hits 'A' is given twice"},
        {{"--max-gap", "5"}, "--max-gap bounds --fill-gaps, which is not given"},
        {{"--fill-gaps", "--max-gap", "0"}, "--max-gap needs a count of fids, 1 or more"},
        {{"--decimal", ","}, "--decimal ',' needs cells cut at another character"},
        {{"--decimal", ";"}, "--decimal takes ',' or '.'"},
    };
    for (const auto& c : refused) {
        std::vector<std::string> args = {"convert", "t.csv", "t.gbn"};
        args.insert(args.end(), c.first.begin(), c.first.end());
        const Outcome r = Gbn(args);
        EXPECT_EQ(r.status, 2) << c.second;
        EXPECT_NE(r.err.find(c.second), std::string::npos) << r.err;
    }
    // Checked once after all the refusals, so a file left by any of them shows.
    EXPECT_EQ(Entries(work.dir()), std::vector<std::string>{"t.csv"});

    // every fill is said, line by line
    const Outcome filled = Gbn({"convert", "t.csv", "t.gbn", "--fill-gaps", "--type", "A=float32"});
    EXPECT_EQ(filled.status, 0) << filled.err;
    // The whole of stderr is compared, so no further message may come with the fills. A is asked
    // for as float32, which has a NaN to fill with.
    EXPECT_EQ(filled.err, "gbn: t.csv: warning: line 7: 2 fids filled with NaN (--fill-gaps)\n"
                          "gbn: t.csv: warning: line 8: 1 fid filled with NaN (--fill-gaps)\n");
    // and a gap past --max-gap (10000 unless given) is refused with where it is
    WriteText(P("g.csv"), "line,fid,A\n3,0,1.5\n3,10002,2\n");
    // From fid 0 to fid 10002 the fids 1 to 10001 are missing, one more than the default limit
    // allows. The next run shows that a gap of exactly --max-gap is still filled.
    const Outcome far = Gbn({"convert", "g.csv", "g.gbn", "--fill-gaps"});
    EXPECT_EQ(far.status, 1);
    EXPECT_NE(far.err.find("g.csv:3: fid 10002 follows fid 0 on line 3: a gap of 10001 fids, longer than --max-gap 10000"),
              std::string::npos) << far.err;
    const Outcome allowed = Gbn({"convert", "g.csv", "g.gbn", "--fill-gaps", "--max-gap", "10001"});
    EXPECT_EQ(allowed.status, 0) << allowed.err;
    EXPECT_NE(allowed.err.find("line 3: 10001 fids filled with NaN"), std::string::npos) << allowed.err;
}

// Inputs that cannot be read twice: a FIFO whose CSV needs a second pass,
// and a pipe, are copied once and converted whole.
TEST_F(ConvertTest, InputsThatArePipesAreReadOnce) {
    std::string csv = "line,fid,A\n";
    for (int f = 0; f < 3000; ++f) csv += "1," + std::to_string(f) + "," + std::to_string(f) + ".5\n";
    WriteText(P("a.csv"), csv);
    ASSERT_EQ(Gbn({"convert", "a.csv", "ref.gbn"}).status, 0);
    const std::string want = Dump("ref.gbn");
    ASSERT_EQ(mkfifo(P("fifo").c_str(), 0600), 0);
    // the host's way, which needs a second pass
    setenv("GBN_CONVERT_THROUGH_HOST", "1", 1);
    // Start and not Gbn, because the test has to write into the FIFO while the program reads it.
    const pid_t pid = Start({"convert", "fifo", "out.gbn"}, "fifo");
    unsetenv("GBN_CONVERT_THROUGH_HOST");
    {
        // The open waits for the program to open its end. The end of the block closes the only
        // writer, which is how the program learns that the input is over.
        std::ofstream writer(P("fifo"), std::ios::binary);
        writer << csv;
    }
    // a reader that waits for a second writer is let go after a while, to fail rather than hang
    int ws = 0;
    bool ended = false;
    for (int i = 0; i < 3000 && !ended; ++i) {
        // With WNOHANG, waitpid returns 0 while the child still runs, so the loop gives it at
        // least 15 seconds before it counts as stuck.
        ended = waitpid(pid, &ws, WNOHANG) == pid;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!ended) {
        // Opening and closing the FIFO makes the test a second writer for a moment, and a program
        // waiting for one then reads an empty input. O_NONBLOCK keeps the test itself from hanging
        // if nobody is reading.
        const int fd = open(P("fifo").c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) close(fd);
        waitpid(pid, &ws, 0);
    }
    EXPECT_TRUE(ended) << "convert of a FIFO waited for a second writer";
    // Finish cannot be used here: the child has already been collected, so its status is taken
    // from `ws` and its messages from the file of the tag.
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << ReadText(io.Path("fifo.err"));
    EXPECT_TRUE(Dump("out.gbn") == want);

    // a pipe as /dev/fd/N, as a shell's <(...) gives it
    const std::string command = "cd '" + work.dir() + "' && GBN_CONVERT_THROUGH_HOST=1 bash -c '\"" +
                                std::string(GBN_CLI_PATH) + "\" convert <(cat a.csv) piped.gbn' 2>'" +
                                io.Path("piped.err") + "'";
    // std::system runs sh, and <(...) belongs to bash, hence the inner bash -c.
    EXPECT_EQ(std::system(command.c_str()), 0) << ReadText(io.Path("piped.err"));
    EXPECT_TRUE(Dump("piped.gbn") == want);
    // a GBN file through a pipe is named, not misread as CSV
    const std::string gbnPipe = "cd '" + work.dir() + "' && bash -c '\"" + std::string(GBN_CLI_PATH) +
                                "\" convert <(cat ref.gbn) again.gbn' 2>'" + io.Path("gbnpipe.err") + "'";
    EXPECT_NE(std::system(gbnPipe.c_str()), 0);
    EXPECT_NE(ReadText(io.Path("gbnpipe.err")).find("holds a GBN file"), std::string::npos)
        << ReadText(io.Path("gbnpipe.err"));
}

// Processes whose command line holds `text`.
std::vector<std::string> ProcessesWith(const std::string& text) {
    // Goes through /proc, which has one directory for each process, named by its pid; other names
    // there are passed over.
    std::vector<std::string> found;
    for (const std::string& pid : Entries("/proc")) {
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string line = ReadText("/proc/" + pid + "/cmdline");
        // The arguments in cmdline are separated by NUL bytes. Turned into blanks they can be
        // searched, and read in a test's message, as one line.
        std::replace(line.begin(), line.end(), '\0', ' ');
        if (line.find(text) != std::string::npos) found.push_back(pid + ": " + line);
    }
    return found;
}

// The netCDF writer is a child that ends with us: stopped by a signal, or
// failing on a full disk, nothing of it stays, and the error is one line.
TEST_F(ConvertTest, TheNetcdfWriterEndsWithItAndLeavesNothing) {
    std::string csv = "line,fid,A,B\n";
    for (int f = 0; f < 20000; ++f) csv += "1," + std::to_string(f) + "," + std::to_string(f) + ".5,7\n";
    WriteText(P("a.csv"), csv);
    ASSERT_EQ(Gbn({"convert", "a.csv", "a.gbn"}).status, 0);
    // A trial run that tells whether netCDF can be written on this machine at all; if not, there
    // is nothing to test.
    const Outcome plain = Gbn({"convert", "a.gbn", "plain.nc"});
    if (plain.status != 0) GTEST_SKIP() << "the Python package cannot write netCDF here: " << plain.err;
    // Removed so that `work` holds just a.csv and a.gbn again, the count that the waiting below
    // starts from.
    ASSERT_EQ(unlink(P("plain.nc").c_str()), 0);

    for (int sig : {SIGTERM, SIGINT}) {
        // the path in full, so that the writer's command line names this test's directory
        const pid_t pid = Start({"convert", "a.gbn", P("o.nc")}, "nc");
        bool begun = false;
        for (int i = 0; i < 2000 && !begun; ++i) {
            begun = Entries(work.dir()).size() > 2;
            if (!begun) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(begun);
        // the writer is starting up by now
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        kill(pid, sig);
        const Outcome r = Finish(pid, "nc");
        if (r.status == 0) {
            // The finished file has to go before the next signal's run, whose start is seen by a
            // third entry in `work`.
            unlink(P("o.nc").c_str());
            continue;  // it was done before the signal came: proves nothing
        }
        EXPECT_EQ(r.status, 128 + sig) << r.err;
        // Two processes were at work on the output, and nothing written by either may be left.
        EXPECT_EQ(Entries(work.dir()), (std::vector<std::string>{"a.csv", "a.gbn"})) << "signal " << sig;
        // The program's own end does not show that its child ended as well, so the process table
        // is searched for the output's full path, which no other test uses.
        EXPECT_TRUE(ProcessesWith(work.dir() + "/o.nc").empty()) << ProcessesWith(work.dir() + "/o.nc")[0];
    }

    // A plain return and not a skip, as the part on signals has already been tested and should
    // count as passed.
    if (geteuid() != 0) return;
    const std::string small = io.Path("small");
    ASSERT_EQ(mkdir(small.c_str(), 0700), 0);
    if (std::system(("mount -t tmpfs -o size=32k tmpfs '" + small + "' 2>/dev/null").c_str()) != 0) return;
    const Outcome full = Gbn({"convert", "a.gbn", small + "/o.nc"});
    const std::vector<std::string> left = Entries(small);
    EXPECT_EQ(std::system(("umount '" + small + "'").c_str()), 0);
    EXPECT_EQ(full.status, 1);
    // Compared as a whole, so that anything the child prints about the failure by itself would
    // make this fail.
    EXPECT_EQ(full.err, "gbn: " + small + "/o.nc: cannot be written: No space left on device\n");
    EXPECT_TRUE(left.empty()) << left[0];
}

// What info --json says of a file, but for the file's own name.
std::string Described(const std::string& json) { return json.substr(json.find('\n', json.find("\"file\""))); }

// A file's structure survives: GBN -> GBN keeps every attribute record, and
// dump -> convert --schema (or --like) gives back the types, shapes,
// display formats and attributes, not only the values.
TEST_F(ConvertTest, StructureIsKeptGbnToGbnAndThroughCsvWithASchema) {
    const std::vector<float> f32 = {1.5f, -2.25f};
    const std::vector<uint16_t> u16 = {7, 65535};
    // 24 values are two fids of 12, each the 4 samples of 3 that the refusal at the end names. The
    // step of 0.25 fid in the block below is what makes 4 samples a fid.
    std::vector<int16_t> em;
    for (int i = 0; i < 24; ++i) em.push_back(static_cast<int16_t>(i * 3 - 20));
    const gbntest::Bytes bytes = gbntest::GbnBuilder()
                                 .Header()
                                 .Def("F32", 4, 10, 3)
                                 .Attr("CLASS", "MF")
                                 .Attr("UNITS", "nT")
                                 .Attr("_PJ_NAME", "WGS 84")
                                 .Def("U16", 1, 8, 0)
                                 .Attr("CLASS", "FOO")
                                 .Attr("NOTE", "kept as it is")
                                 .DefArray("EM", 2, 3, 6, 0)
                                 .Attr("LABEL", "coil")
                                 .Line(1010, 0, 0, 1, 2024, 3, 12)
                                 .Block(0, 4, 100.0, 1.0, f32)
                                 .Block(1, 1, 100.0, 1.0, u16)
                                 .Block(2, 2, 100.0, 0.25, em)
                                 .End()
                                 .bytes();
    // Built from the range of bytes, as the file holds NUL bytes at which a C string would end.
    WriteText(P("orig.gbn"), std::string(bytes.begin(), bytes.end()));
    const Outcome info = Gbn({"info", "orig.gbn", "--json"});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("\"attributes\": {\"CLASS\": \"FOO\"}"), std::string::npos) << info.out;
    // Serves twice: as what every copy is measured against, and as the description given to
    // --schema.
    WriteText(P("info.json"), info.out);
    const std::string values = Dump("orig.gbn");

    const Outcome copy = Gbn({"convert", "orig.gbn", "copy.gbn"});
    ASSERT_EQ(copy.status, 0) << copy.err;
    // Compared through Described, because the file's name is part of the output and differs
    // between the two.
    EXPECT_EQ(Described(Gbn({"info", "copy.gbn", "--json"}).out), Described(info.out));
    EXPECT_EQ(Dump("copy.gbn"), values);
    EXPECT_NE(ReadText(P("copy.gbn")).find("kept as it is"), std::string::npos) << "a record no reader knows";

    ASSERT_EQ(Gbn({"convert", "orig.gbn", "d.csv"}).status, 0);
    // A fixed time, since the files of the two routes are compared byte for byte below and the
    // time of writing is part of them.
    setenv("SOURCE_DATE_EPOCH", "1710234567", 1);
    for (const std::vector<std::string>& how : {std::vector<std::string>{"--schema", "info.json"},
                                                std::vector<std::string>{"--like", "orig.gbn"}}) {
        std::vector<std::string> args = {"convert", "d.csv", "back.gbn"};
        args.insert(args.end(), how.begin(), how.end());
        const Outcome r = Gbn(args);
        EXPECT_EQ(r.status, 0) << how[0] << ": " << r.err;
        EXPECT_EQ(Described(Gbn({"info", "back.gbn", "--json"}).out), Described(info.out)) << how[0];
        EXPECT_EQ(Dump("back.gbn"), values) << how[0];
        // the host's data file saved by the plug-in, its records replaced as well: the same bytes
        args[2] = "host.gbn";
        setenv("GBN_CONVERT_THROUGH_HOST", "1", 1);
        EXPECT_EQ(Gbn(args).status, 0) << how[0];
        unsetenv("GBN_CONVERT_THROUGH_HOST");
        EXPECT_TRUE(ReadText(P("host.gbn")) == ReadText(P("back.gbn"))) << how[0];
    }
    unsetenv("SOURCE_DATE_EPOCH");
    // without a description, the CSV alone says less
    ASSERT_EQ(Gbn({"convert", "d.csv", "plain.gbn"}).status, 0);
    // The counterpart to the loop above: if the CSV alone gave the same structure, the equal
    // results there would say nothing about --schema and --like.
    EXPECT_NE(Described(Gbn({"info", "plain.gbn", "--json"}).out), Described(info.out));

    // a description that does not fit the columns is refused
    WriteText(P("narrow.csv"), "line,fid,EM[0],EM[1]\n1,0,1,2\n");
    // The CSV has two columns of EM where orig.gbn has 12 values a fid. Other data cannot be made
    // to fit that shape, so it is refused.
    const Outcome narrow = Gbn({"convert", "narrow.csv", "n.gbn", "--like", "orig.gbn"});
    EXPECT_EQ(narrow.status, 1);
    EXPECT_NE(narrow.err.find("field 'EM' has 2 values per fid; orig.gbn gives it 4 samples of 3"), std::string::npos)
        << narrow.err;
    WriteText(P("bad.json"), "{\"fields\": [{\"name\": \"EM\", \"type\": 99}]}");
    const Outcome bad = Gbn({"convert", "narrow.csv", "n.gbn", "--schema", "bad.json"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("\"type\" is not a host type code"), std::string::npos) << bad.err;
}

// The table pins where the notation changes: 0.00001 is written out but 9.9e-06 is not, and
// 123456789 is but 1e+09 is not. Apart from the infinities, the text must also give back the very
// same double.
TEST(NumberFormat, ShortestTextReadsBackPlainInTheMiddleRange) {
    const std::vector<std::pair<double, const char*>> cases = {
        {0.0, "0"}, {-0.0, "-0"}, {2.5, "2.5"}, {-3.0, "-3"}, {0.001, "0.001"}, {1e-5, "0.00001"},
        {9.9e-6, "9.9e-06"}, {123456789.0, "123456789"}, {1e9, "1e+09"}, {1e23, "1e+23"},
        {0.1 + 0.2, "0.30000000000000004"}, {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e+308"},
        {HUGE_VAL, "inf"}, {-HUGE_VAL, "-inf"}};
    char text[NUMBER_CHARS];
    for (const auto& c : cases) {
        // The length comes from what FormatNumber returns; nothing here counts on a NUL after the
        // text.
        const std::string got(text, FormatNumber(text, c.first));
        EXPECT_EQ(got, c.second);
        double back = 0;
        if (std::isfinite(c.first)) {
            std::from_chars(got.data(), got.data() + got.size(), back);
            // The bytes are compared because 0.0 == -0.0 is true, and a lost minus sign would go
            // unnoticed.
            EXPECT_EQ(std::memcmp(&back, &c.first, sizeof back), 0) << got;
        }
    }
    // The literal itself is already rounded: float has no 16777217, so the function is handed
    // 16777216.
    EXPECT_EQ(std::string(text, FormatNumber(text, 16777217.0f)), "16777216");
    // Shortest for a float, not for the double it converts to, which would need
    // 0.10000000149011612.
    EXPECT_EQ(std::string(text, FormatNumber(text, 0.1f)), "0.1");
    EXPECT_EQ(std::string(text, FormatNumber(text, std::nan(""))), "nan");
    // The one 64-bit value whose negation overflows, so formatting it as a minus sign and the
    // negated number would not work.
    EXPECT_EQ(std::string(text, FormatNumber(text, INT64_MIN)), "-9223372036854775808");
    // Four equal bytes, so the value is the same in either byte order.
    const unsigned char u32[4] = {0xff, 0xff, 0xff, 0xff};
    EXPECT_EQ(std::string(text, FormatHostValue(text, u32, HT_UINT32)), "4294967295");
    // For a type code it does not format, FormatHostValue returns null and no end of text, so
    // callers have to check before they use the result.
    EXPECT_EQ(FormatHostValue(text, u32, 9), nullptr);
}

}  // namespace

#endif
