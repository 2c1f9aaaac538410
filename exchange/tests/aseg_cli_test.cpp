// `gbn convert` of ASEG-GDF2 as a user runs it: a subprocess, what it says,
// its exit status, and the files it leaves.
#if defined(GBN_CLI_PATH) && !defined(_WIN32)

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// status is -1 unless the shell exited normally; out and err hold all that the run printed.
struct Outcome {
    int status = -1;
    std::string out, err;
};

// Gives each test a random directory of its own, so that runs side by side do not meet. Tests Put
// files into work/, run gbn there through the shell, and look at the streams, the exit status and
// the files. The captured streams are kept beside work/, not in it, so that Files() sees only what
// the test and gbn made.
class AsegCli : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device r;
        dir = fs::temp_directory_path() / ("gbn-aseg-cli-" + std::to_string(r()) + std::to_string(r()));
        fs::create_directories(dir / "work");
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string P(const std::string& name) const { return (dir / "work" / name).string(); }
    void Put(const std::string& name, const std::string& text) const {
        fs::create_directories(fs::path(P(name)).parent_path());
        std::ofstream(P(name), std::ios::binary) << text;
    }
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Top-level names only, without contents: a file overwritten in place goes unnoticed here, so
    // tests compare it with Read as well.
    std::set<std::string> Files() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir / "work")) names.insert(e.path().filename().string());
        return names;
    }
    // `gbn ARGS` in the work directory, with `env` before it.
    Outcome Gbn(const std::string& args, const std::string& env = "") const {
        const std::string out = (dir / "out").string(), err = (dir / "err").string();
        // The paths are quoted but `args` is not, so the shell splits it into words. The empty
        // standard input keeps gbn from waiting on a terminal.
        const std::string command = "cd '" + (dir / "work").string() + "' && " + env + " '" + GBN_CLI_PATH + "' " + args +
                                    " </dev/null >'" + out + "' 2>'" + err + "'";
        Outcome r;
        const int status = std::system(command.c_str());
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = Read(out);
        r.err = Read(err);
        return r;
    }

    fs::path dir;
};

// The export test expects these very bytes back, so spacing, widths and the order of attributes
// count. A record is 10 + 6 + 10 + 9 + 10 + 2 * 10 = 65 characters wide.
const char* const DFN =
    "DEFN   ST=RECD,RT=COMM;RT:A4;COMMENTS:A76\n"
    "DEFN 1 ST=RECD,RT=;LINE:I10:NAME=line number\n"
    "DEFN 2 ST=RECD,RT=;FLIGHT:I6:NAME=flight number\n"
    "DEFN 3 ST=RECD,RT=;FID:I10:NAME=fiducial\n"
    "DEFN 4 ST=RECD,RT=;DATE:I9:NAME=date YYYYMMDD\n"
    "DEFN 5 ST=RECD,RT=;MAG:F10.2:UNIT=nT,NULL=-99999.99,NAME=total magnetic intensity\n"
    "DEFN 6 ST=RECD,RT=;EM:2F10.3:UNIT=ppm,NULL=-9999.999\n"
    "DEFN 7 ST=RECD,RT=;END DEFN\n";
// Two lines, of different flights and dates, which the test of --line FLIGHT needs. The second
// record holds the NULL values of MAG and of the first EM element, which a dump shows as nan.
const char* const DAT =
    "      1010     1      1000 20240312  53480.25     1.250     2.500\n"
    "      1010     1      1001 20240312 -99999.99 -9999.999     3.750\n"
    "      9010     2      2000 20240313  53481.00     1.000     2.000\n";

TEST_F(AsegCli, ImportsThePairAndWhatItWritesReadsBack) {
    Put("survey.dfn", DFN);
    Put("survey.dat", DAT);
    const Outcome r = Gbn("convert survey.dat survey.gbn");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const Outcome dump = Gbn("dump survey.gbn");
    ASSERT_EQ(dump.status, 0) << dump.err;
    EXPECT_EQ(dump.out,
              "line,line_type,flight,date,fid,MAG,EM[0],EM[1]\n"
              "1010,0,1,20240312,1000,53480.25,1.25,2.5\n"
              "1010,0,1,20240312,1001,nan,nan,3.75\n"
              "9010,0,2,20240313,2000,53481,1,2\n");
    // the .dfn names the pair as well, and the .dat of another name is found by --dfn
    Put("defs/other.dfn", DFN);
    Put("data/late.dat", DAT);
    EXPECT_EQ(Gbn("convert survey.dfn again.gbn").status, 0);
    const Outcome named = Gbn("convert data/late.dat late.gbn --dfn defs/other.dfn");
    EXPECT_EQ(named.status, 0) << named.err;
    // Only the sizes are compared: no SOURCE_DATE_EPOCH was set for these runs, so their bytes may
    // differ.
    EXPECT_EQ(Read(P("again.gbn")).size(), Read(P("survey.gbn")).size());
}

TEST_F(AsegCli, ExportWritesTheThreeFilesAndTheRoundTripGivesTheDataBack) {
    Put("survey.dfn", DFN);
    Put("survey.dat", DAT);
    // 1710234567 is 2024-03-12 09:09:27 UTC. The export below runs without the variable, so the
    // date in OUT.DES must come from survey.gbn.
    ASSERT_EQ(Gbn("convert survey.dat survey.gbn", "SOURCE_DATE_EPOCH=1710234567").status, 0);
    const Outcome r = Gbn("convert survey.gbn OUT.DAT");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Read(P("OUT.DAT")), DAT);
    EXPECT_EQ(Read(P("OUT.DFN")), DFN);
    EXPECT_EQ(Read(P("OUT.DES")), "COMM Date    : 2024/03/12\nCOMM Time    : 09:09:27\nCOMM Database: survey.dat\n");

    // Naming the .dfn is enough to get the .dat too. EM is left out while the key fields stay, and
    // the null of the second record is written as -1 with MAG's three decimals.
    const Outcome chosen = Gbn("convert survey.gbn mag.dfn --fields MAG --null -1 --decimals MAG=3");
    ASSERT_EQ(chosen.status, 0) << chosen.err;
    EXPECT_EQ(Read(P("mag.dat")),
              "      1010     1      1000 20240312 53480.250\n"
              "      1010     1      1001 20240312    -1.000\n"
              "      9010     2      2000 20240313 53481.000\n");
}

TEST_F(AsegCli, ReproducibleWhereSourceDateEpochIsSet) {
    Put("survey.dfn", DFN);
    Put("survey.dat", DAT);
    ASSERT_EQ(Gbn("convert survey.dat a.gbn", "SOURCE_DATE_EPOCH=1710234567").status, 0);
    ASSERT_EQ(Gbn("convert survey.dat b.gbn", "SOURCE_DATE_EPOCH=1710234567").status, 0);
    EXPECT_EQ(Read(P("a.gbn")), Read(P("b.gbn")));
    // A value that is not a number must stop the convert before it leaves a file, not be passed
    // over.
    const Outcome bad = Gbn("convert survey.dat c.gbn", "SOURCE_DATE_EPOCH=soon");
    EXPECT_EQ(bad.status, 1);
    EXPECT_FALSE(fs::exists(P("c.gbn")));
}

TEST_F(AsegCli, BadInputIsNamedWithItsRecordAndColumnsAndWritesNothing) {
    // LINE takes columns 1 to 4 and MAG the next 8, hence columns 5-12 in the message.
    Put("bad.dfn", "DEFN ST=RECD,RT=;LINE:I4;MAG:F8.1\n");
    Put("bad.dat", "  10  5000.5\n  10  50a0.5\n");
    Put("old.gbn", "an older file");
    // Compared after the failures, so a temporary file left behind in work/ would show up as well.
    const std::set<std::string> before = Files();
    Outcome r = Gbn("convert bad.dat new.gbn");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "gbn: bad.dat:2: columns 5-12: field 'MAG': '50a0.5' is not a number\n");
    r = Gbn("convert bad.dat old.gbn");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(Files(), before);
    EXPECT_EQ(Read(P("old.gbn")), "an older file");

    Put("lonely.dat", "  10  5000.5\n");
    r = Gbn("convert lonely.dat x.gbn");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "gbn: lonely.dat: no definition file beside it (lonely.dfn); name it with --dfn PATH\n");

    // an export that its decimals would round leaves no file either
    Put("survey.dfn", DFN);
    Put("survey.dat", DAT);
    ASSERT_EQ(Gbn("convert survey.dat survey.gbn").status, 0);
    const std::set<std::string> written = Files();
    r = Gbn("convert survey.gbn coarse.dat --decimals MAG=1");
    EXPECT_EQ(r.status, 1);
    // 53480.25 lies midway between 53480.2 and 53480.3 and is expected to go up.
    EXPECT_NE(r.err.find("channel 'MAG': 53480.25 on line 1010 at fid 1000 would be written as 53480.3"), std::string::npos)
        << r.err;
    EXPECT_EQ(Files(), written);
    EXPECT_EQ(Gbn("convert survey.gbn coarse.dat --decimals MAG=1 --lossy").status, 0);
}

// Wrong usage exits with 2, where the tests of bad input expect 1.
TEST_F(AsegCli, OptionsOfTheOtherDirectionAreUsageErrors) {
    Put("survey.dfn", DFN);
    Put("survey.dat", DAT);
    ASSERT_EQ(Gbn("convert survey.dat survey.gbn").status, 0);
    for (const char* args : {"convert survey.dat x.gbn --null -1", "convert survey.dat x.gbn --type MAG=float64",
                             "convert survey.gbn x.dat --fid FID", "convert survey.gbn x.gbn --line LINE",
                             "convert survey.dat x.dat", "convert survey.gbn - --null 0"}) {
        SCOPED_TRACE(args);
        const Outcome r = Gbn(args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_FALSE(fs::exists(P("x.gbn")) || fs::exists(P("x.dat")));
    }
    // a field is one key at most: the flights as lines leave LINE a channel and every flight 1
    const Outcome byFlight = Gbn("convert survey.dat byflight.gbn --line FLIGHT");
    ASSERT_EQ(byFlight.status, 0);
    // a reader shows a flight's first date; each line header keeps its own, and the user hears so
    EXPECT_EQ(byFlight.err, "gbn: survey.dat: flight 1 has lines of the dates 20240312 and 20240313: GBN readers "
                            "show a flight's first date, and each line header keeps its own\n");
    const Outcome dump = Gbn("dump byflight.gbn --fields LINE");
    EXPECT_EQ(dump.out, "line,line_type,flight,date,fid,LINE\n1,0,1,20240312,1000,1010\n1,0,1,20240312,1001,1010\n"
                        "2,0,1,20240312,2000,9010\n");
}

TEST_F(AsegCli, APipeIsWrittenIntoAndTheInputIsNeverWrittenOver) {
    Put("survey.dfn", DFN);
    Put("survey.dat", DAT);
    ASSERT_EQ(Gbn("convert survey.dat plain.gbn", "SOURCE_DATE_EPOCH=1710234567").status, 0);
    const std::string pipe = P("pipe.gbn"), copy = P("copy.gbn");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    // Opening a pipe to write waits until someone opens it to read, so the reader needs a thread
    // of its own. Keep ASSERTs out of the stretch up to join: they return from the test, and
    // destroying a thread not yet joined ends the program.
    std::thread reader([&] {
        std::ifstream in(pipe, std::ios::binary);
        std::ofstream out(copy, std::ios::binary);
        out << in.rdbuf();
    });
    const Outcome r = Gbn("convert survey.dat pipe.gbn", "SOURCE_DATE_EPOCH=1710234567");
    // a convert that never opened the pipe leaves the reader waiting: let it go
    const int fd = open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
    // If the reader has already finished, the non-blocking open fails at once instead of hanging,
    // and there is nothing to close.
    if (fd >= 0) close(fd);
    reader.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Read(copy), Read(P("plain.gbn")));

    // a GBN input of the name one of the three outputs would take
    fs::copy_file(P("plain.gbn"), P("keep.des"));
    const std::set<std::string> before = Files();
    // An export to keep.dat would also write keep.dfn and keep.des, and keep.des is the input
    // itself.
    const Outcome over = Gbn("convert keep.des keep.dat");
    EXPECT_EQ(over.status, 1);
    EXPECT_EQ(Files(), before);
    EXPECT_EQ(Read(P("keep.des")), Read(P("plain.gbn")));
}

}  // namespace

#endif
