// `gbn convert` on CSV as surveys bring it, read in both of its passes, and
// headers made reproducible by SOURCE_DATE_EPOCH.
#if defined(GBN_CLI_PATH) && !defined(_WIN32)

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "support/gbn_builder.h"

namespace {

struct Outcome {
    int status = -1;
    std::string out, err;
};

using gbntest::ReadText;
using gbntest::WriteText;

class DialectTest : public ::testing::Test {
protected:
    // `gbn ARGS` in the test's directory through the shell, with `env` before it.
    Outcome Gbn(const std::string& args, const std::string& env = "") {
        const std::string command = "cd '" + dir.dir() + "' && " + env + " '" + GBN_CLI_PATH + "' " + args +
                                    " >'" + dir.Path("run.out") + "' 2>'" + dir.Path("run.err") + "'";
        Outcome r;
        const int ws = std::system(command.c_str());
        r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
        r.out = ReadText(dir.Path("run.out"));
        r.err = ReadText(dir.Path("run.err"));
        return r;
    }
    std::string P(const std::string& name) const { return dir.Path(name); }

    gbntest::TempDir dir;
};

}  // namespace

// A CSV of several buffers' length with CR-only ends, semicolons, empty
// cells and filled gaps comes back the same whether it is written from the
// values the first pass kept (in memory or on disk) or the host's data file
// is filled by a second pass, from a file or from a pipe.
TEST_F(DialectTest, EveryDialectFeatureSurvivesBothPassesAndStandardInput) {
    std::string csv = "Line;FID;Flight;Date;A;B[0];B[1];C\r";
    std::string back = "line,line_type,flight,date,fid,A,B[0],B[1],C\n";
    const int fids = 120000;
    for (int f = 0; f < fids; ++f) {
        const bool gap = f % 997 == 5, empty = f % 1009 == 3;  // a gap is filled, never written
        const std::string a = std::to_string(f) + ".25", b0 = std::to_string(-f) + ".5";
        const std::string fid = std::to_string(f), line = f < fids / 2 ? "10" : "20";
        const std::string date = f < fids / 2 ? "2024-03-12" : "2024/03/13";
        const std::string shownDate = f < fids / 2 ? "20240312" : "20240313";
        const std::string flight = f < fids / 2 ? "1" : "2";
        if (gap && f != fids / 2) {
            back += line + ",0," + flight + "," + shownDate + "," + fid + ",nan,nan,nan,nan\n";
            continue;
        }
        csv += line + ";" + fid + ";" + flight + ";" + date + ";" + (empty ? "" : a) + ";" + b0 + ";" + (empty ? " " : "7") + ";" + (empty ? "" : "3") + "\r";
        back += line + ",0," + flight + "," + shownDate + "," + fid + "," + (empty ? "nan" : a) + "," + b0 + "," +
                (empty ? "nan" : "7") + "," + (empty ? "nan" : "3") + "\n";
    }
    ASSERT_GT(csv.size(), size_t(3) << 20);
    WriteText(P("d.csv"), csv);
    const char* const runs[][2] = {{"d.csv d.gbn", ""},
                                   {"d.csv d.gbn", "GBN_CONVERT_THROUGH_HOST=1"},
                                   {"- d.gbn <d.csv", "GBN_CONVERT_THROUGH_HOST=1"},
                                   {"- - <d.csv", ""},
                                   {"d.csv d.gbn", "GBN_CONVERT_KEPT_BYTES=100000"},
                                   {"- - <d.csv", "GBN_CONVERT_KEPT_BYTES=100000"}};
    for (const auto& run : runs) {
        const Outcome r = Gbn(std::string("convert ") + run[0] + " --fill-gaps --type B=float32 --type C=float64", run[1]);
        ASSERT_EQ(r.status, 0) << run[0] << " " << run[1] << ": " << r.err;
        if (std::string(run[0]).find("- -") == 0) WriteText(P("d.gbn"), r.out);
        const Outcome dump = Gbn("dump d.gbn");
        EXPECT_TRUE(dump.out == back) << run[0] << " " << run[1] << ": " << dump.err;
    }
    // without --fill-gaps the first gap is named; an integer column refuses the empty cell
    EXPECT_NE(Gbn("convert d.csv d.gbn").err.find("d.csv:7: fid 6 follows fid 4 on line 10"), std::string::npos);
    const Outcome integer = Gbn("convert d.csv e.gbn --fill-gaps --type B=float32");
    EXPECT_EQ(integer.status, 1);
    EXPECT_NE(integer.err.find("d.csv:5: C: an empty cell in an integer column; give it a float type "
                               "(--type C=float64)"), std::string::npos) << integer.err;
}

// A line end that falls on the last byte of the reader's first read (1 MiB)
// is one end of line, CRLF or CR alone: the line of a later error says so.
TEST_F(DialectTest, ALineEndAtTheEdgeOfARead) {
    for (const char* end : {"\r\n", "\r"}) {
        std::string csv = std::string("line,fid,A") + end;
        int fid = 0;
        while (csv.size() < (size_t(1) << 20) - 40) csv += "1," + std::to_string(fid++) + ",2.5" + end;
        // padding digits put the next record's CR last among the first read's bytes
        std::string row = "1," + std::to_string(fid++) + ",2.5";
        row += std::string((size_t(1) << 20) - 1 - csv.size() - row.size(), '0');
        csv += row + end;
        ASSERT_EQ(csv[(size_t(1) << 20) - 1], '\r');
        csv += "1," + std::to_string(fid) + ",2.5" + end;
        csv += "1," + std::to_string(fid + 1) + ",x" + end;
        fid += 2;
        WriteText(P("edge.csv"), csv);
        const Outcome r = Gbn("convert edge.csv edge.gbn");
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("edge.csv:" + std::to_string(fid + 1) + ": A: 'x' is not a number"), std::string::npos)
            << (end[1] ? "CRLF" : "CR") << ": " << r.err;
    }
}

// With SOURCE_DATE_EPOCH two converts give the same bytes, its UTC date and
// time in the header; a value that is not a count of seconds is refused.
TEST_F(DialectTest, SourceDateEpochFixesTheHeadersDateAndTime) {
    WriteText(P("s.csv"), "line,fid,A\n1,0,1.5\n1,1,2\n");
    ASSERT_EQ(Gbn("convert s.csv from-csv.gbn").status, 0);
    for (const char* input : {"s.csv", "from-csv.gbn"}) {
        std::string first;
        for (const char* output : {"one.gbn", "two.gbn"}) {
            const Outcome r = Gbn(std::string("convert ") + input + " " + output, "SOURCE_DATE_EPOCH=1710234567");
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            if (first.empty()) first = ReadText(P(output));
            sleep(1);  // a clock's second apart, were it the clock's
        }
        EXPECT_EQ(ReadText(P("two.gbn")), first) << input;
        EXPECT_NE(first.find("Date    : 2024/03/12 "), std::string::npos) << input;
        EXPECT_NE(first.find("Time    : 09:09:27 "), std::string::npos) << input;
        EXPECT_EQ(Gbn("dump two.gbn").out, Gbn("dump from-csv.gbn").out) << input;
    }
    for (const char* bad : {"abc", "-1", "''", "1e9", "253402300800", "99999999999999999999"}) {
        const Outcome r = Gbn("convert s.csv bad.gbn", std::string("SOURCE_DATE_EPOCH=") + bad);
        EXPECT_EQ(r.status, 1) << bad;
        EXPECT_NE(r.err.find("SOURCE_DATE_EPOCH"), std::string::npos) << bad << ": " << r.err;
        EXPECT_NE(access(P("bad.gbn").c_str(), F_OK), 0) << bad;
    }
}

#endif
