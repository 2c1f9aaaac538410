// gbn view's server, run as a user runs it, and its decimation.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "cli/view/decimate.h"
#include "gbn/core/file.h"

namespace {

using gbnview::ProfileIndices;
using gbnview::TrackIndices;

// --- decimation ----------------------------------------------------------

TEST(ViewDecimate, ProfileKeepsEveryBucketsLowestHighestAndGaps) {
    // The fixed seed gives the same curves on every run.
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0, 1);
    const size_t n = 100000, buckets = 300;
    std::vector<double> x(n), a(n), b(n);
    for (size_t i = 0; i < n; ++i) {
        x[i] = static_cast<double>(i) + 1000;
        a[i] = std::sin(i / 500.0) + noise(random);
        b[i] = noise(random) * 10;
    }
    // The gap is in the first curve alone; the second has values throughout, so the two curves
    // must be handled separately.
    for (size_t i = 40000; i < 40010; ++i) a[i] = NAN;
    const std::vector<size_t> at = ProfileIndices(x.data(), {a.data(), b.data()}, n, buckets);
    // A lowest and a highest for two curves make at most 1,200 points in 300 buckets; the bound of
    // 3,000 leaves room for the ends and the gap.
    ASSERT_LT(at.size(), buckets * 10);
    // The binary searches below need this order.
    ASSERT_TRUE(std::is_sorted(at.begin(), at.end()));
    EXPECT_EQ(at.front(), 0u);
    EXPECT_EQ(at.back(), n - 1);
    // every bucket's extremes, found here by brute force, are among the kept points
    const double width = (x[n - 1] - x[0]) / buckets;
    for (const std::vector<double>* curve : {&a, &b}) {
        for (size_t k = 0; k < buckets; ++k) {
            // n stands for none found yet. A bucket holds about 333 points and the gap takes only
            // ten, so each bucket has both extremes.
            size_t lo = n, hi = n;
            for (size_t i = 0; i < n; ++i) {
                // The width is 99999 / 300 = 333.33, so point 333 falls in bucket 0 and point 334
                // in bucket 1. The last point divides to 300 and is clamped into bucket 299.
                const size_t bucket = std::min<size_t>(buckets - 1, static_cast<size_t>((x[i] - x[0]) / width));
                if (bucket != k || std::isnan((*curve)[i])) continue;
                if (lo == n || (*curve)[i] < (*curve)[lo]) lo = i;
                if (hi == n || (*curve)[i] > (*curve)[hi]) hi = i;
            }
            ASSERT_TRUE(std::binary_search(at.begin(), at.end(), lo)) << "bucket " << k;
            ASSERT_TRUE(std::binary_search(at.begin(), at.end(), hi)) << "bucket " << k;
        }
    }
    EXPECT_TRUE(std::binary_search(at.begin(), at.end(), size_t(40000))) << "the gap's first NaN";
    // few points: every one of them
    EXPECT_EQ(ProfileIndices(x.data(), {a.data()}, 1000, 300).size(), 1000u);
}

TEST(ViewDecimate, TrackKeepsTurnsBreaksAndColourExtremes) {
    // an L of 2,001 points, a break at 1500, a colour spike at 300
    std::vector<double> x, y, c;
    // Indices 0 to 1000 run along y = 0, and 1001 to 2000 climb at x = 1000, which puts the corner
    // at index 1000.
    for (int i = 0; i <= 1000; ++i) x.push_back(i), y.push_back(0), c.push_back(1);
    for (int i = 1; i <= 1000; ++i) x.push_back(1000), y.push_back(i), c.push_back(1);
    x[1500] = NAN;
    c[300] = 50;
    const std::vector<size_t> shape = TrackIndices(x.data(), y.data(), nullptr, x.size(), 0.5, 1e9);
    // The start, the corner, the last point before the break, the first after it, and the end.
    // Without colours the spike at 300 lies on a straight run and is dropped.
    EXPECT_EQ(shape, (std::vector<size_t>{0, 1000, 1499, 1501, 2000}));
    const std::vector<size_t> coloured = TrackIndices(x.data(), y.data(), c.data(), x.size(), 0.5, 1e9);
    EXPECT_TRUE(std::binary_search(coloured.begin(), coloured.end(), size_t(300)));
    for (size_t i : coloured) EXPECT_TRUE(std::isfinite(x[i]));
    // a colour that varies, sampled every 100 along 2,000: a lowest and a highest in each stretch
    for (size_t i = 0; i < c.size(); ++i) c[i] = std::sin(static_cast<double>(i) / 7);
    const std::vector<size_t> stretched = TrackIndices(x.data(), y.data(), c.data(), x.size(), 0.5, 100);
    // Five points carry the shape, and 2,000 / 100 is about 20 stretches with two points each. The
    // range of 19 to 22 allows for stretches cut short by the break, the corner or the ends.
    EXPECT_GE(stretched.size(), 5u + 2 * 19);
    EXPECT_LE(stretched.size(), 5u + 2 * 22);
}

// --- the server, through the program -----------------------------------------

class ViewServer : public ::testing::Test {
protected:
    // One folder and one converted survey serve all the tests of the suite, so a test that damages
    // a file must work on a copy. mkdtemp writes the final name into its argument, hence the
    // writable array.
    static void SetUpTestSuite() {
        char dir[] = "/tmp/gbn-view-test-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        s_dir = dir;
        const std::string cmd = std::string(GBN_CLI_PATH) + " convert " GBN_SOURCE_DIR "/examples/survey.csv " + s_dir +
                                "/survey.gbn 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    static void TearDownTestSuite() { std::system(("rm -rf " + s_dir).c_str()); }

    // Starts `gbn view FILE --no-browser ARGS...`; the first line it prints, or empty when it ended first.
    std::string Start(const std::string& file, const std::vector<std::string>& extra = {}) {
        int out[2];
        if (pipe(out) != 0) return std::string();
        m_child = fork();
        if (m_child == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            std::vector<std::string> args{GBN_CLI_PATH, "view", file, "--no-browser"};
            args.insert(args.end(), extra.begin(), extra.end());
            // The pointers reach into args, which must be complete before they are taken, since
            // growing it could move the strings.
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(&a[0]);
            argv.push_back(nullptr);
            execv(GBN_CLI_PATH, argv.data());
            // _exit ends a child whose exec failed without running the test program's own exit
            // handlers.
            _exit(127);
        }
        // The parent's copy of the write end has to go, or the read below would never see the end
        // of the pipe when the child stops without printing a line.
        close(out[1]);
        std::string line;
        char ch;
        while (read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
        close(out[0]);
        // The last colon is the one before the port, and atoi stops at the first character that is
        // no digit. With no line printed, port and token keep their former values.
        const size_t colon = line.rfind(':');
        if (colon != std::string::npos) m_port = std::atoi(line.c_str() + colon + 1);
        const size_t token = line.find("token=");
        if (token != std::string::npos) m_token = line.substr(token + 6);
        return line;
    }
    // Sends the signal, reaps the child and gives its exit status, or 128 plus the signal number
    // when a signal killed it, as shells do. An unhandled SIGINT would thus give 130, so a result
    // of 0 shows an orderly end.
    int Stop(int signal = SIGINT) {
        kill(m_child, signal);
        int status = 0;
        waitpid(m_child, &status, 0);
        m_child = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // This also runs after a failed assertion, so a server that a test left running does not
    // outlive it.
    void TearDown() override {
        if (m_child > 0) Stop(SIGKILL);
    }
    // A new client for each request, so no connection or cookie carries over from the one before.
    // The result is false when no response came, and must be tested before it is dereferenced
    // where that can happen.
    httplib::Result Get(const std::string& path, const std::string& cookie, const std::string& host = "") {
        httplib::Client client("127.0.0.1", m_port);
        httplib::Headers headers;
        if (!cookie.empty()) headers.emplace("Cookie", "gbnview=" + cookie);
        if (!host.empty()) headers.emplace("Host", host);
        return client.Get(path.c_str(), headers);
    }
    // Trades the token for the session cookie's value; empty when the server does not answer with
    // the 303 redirect, which the client does not follow by default.
    std::string Cookie() {
        auto r = Get("/?token=" + m_token, "");
        if (!r || r->status != 303) return std::string();
        const std::string set = r->get_header_value("Set-Cookie");
        const size_t at = set.find("gbnview="), end = set.find(';');
        // Eight is the length of "gbnview=". For "gbnview=ab12; HttpOnly" the semicolon is at 12,
        // so the four characters from 8 are taken.
        return set.substr(at + 8, end - at - 8);
    }

    static std::string s_dir;
    // Above zero only while there is a child to stop; Stop sets it back to -1 so that TearDown
    // does not signal a process already reaped.
    pid_t m_child = -1;
    int m_port = 0;
    std::string m_token;
};
std::string ViewServer::s_dir;

// The numbers of the JSON array that follows `key` in `json`, nulls as NaN.
std::vector<double> Numbers(const std::string& json, const std::string& key, size_t from = 0) {
    std::vector<double> out;
    // The search starts at from, so a caller can pass the position of a channel's name and get the
    // array that follows it rather than the first in the text.
    size_t at = json.find("\"" + key + "\":[", from);
    if (at == std::string::npos) return out;
    at = json.find('[', at) + 1;
    if (json[at] == '[') ++at;  // of an array of arrays, the first
    // Reading stops at the first closing bracket: "series":[[1,null,3],[4]] gives 1, NaN, 3.
    while (at < json.size() && json[at] != ']') {
        if (json.compare(at, 4, "null") == 0) {
            out.push_back(NAN);
            at += 4;
        } else {
            char* end = nullptr;
            out.push_back(std::strtod(json.c_str() + at, &end));
            if (end == json.c_str() + at) return std::vector<double>();  // not a number: not what we look for
            at = static_cast<size_t>(end - json.c_str());
        }
        if (json[at] == ',') ++at;
    }
    return out;
}

TEST_F(ViewServer, TheTokenBuysACookieAndNothingElseIsAnswered) {
    const std::string url = Start(s_dir + "/survey.gbn");
    ASSERT_EQ(url.compare(0, 17, "http://127.0.0.1:"), 0) << url;
    EXPECT_GE(m_token.size(), 32u) << "128 bits at least";
    // Without a cookie an unknown path gets the same 403 as a real one; the 404 for it comes only
    // once the cookie is sent, further down.
    for (const char* path : {"/", "/app.js", "/api/info", "/api/lines", "/nothing"}) {
        auto r = Get(path, "");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 403) << path;
    }
    // A wrong token of the right length, so that length alone cannot be what is compared.
    EXPECT_EQ(Get("/?token=" + std::string(m_token.size(), '0'), "")->status, 403);
    auto exchange = Get("/?token=" + m_token, "");
    ASSERT_TRUE(exchange);
    EXPECT_EQ(exchange->status, 303);
    const std::string set = exchange->get_header_value("Set-Cookie");
    EXPECT_NE(set.find("HttpOnly"), std::string::npos);
    EXPECT_NE(set.find("SameSite=Strict"), std::string::npos);
    const std::string cookie = Cookie();
    ASSERT_FALSE(cookie.empty());
    EXPECT_EQ(Get("/", cookie)->status, 200);
    EXPECT_EQ(Get("/api/info", cookie, "localhost:" + std::to_string(m_port))->status, 200);
    // DNS rebinding: the right cookie through another name is still refused
    EXPECT_EQ(Get("/api/info", cookie, "attacker.example:" + std::to_string(m_port))->status, 403);
    // The right address with another port in Host is refused too.
    EXPECT_EQ(Get("/api/info", cookie, "127.0.0.1:1")->status, 403);
    // The first character is changed to 0. A cookie that already begins with 0 is left as it was
    // and must still be accepted.
    EXPECT_EQ(Get("/api/info", "0" + cookie.substr(1))->status, cookie[0] == '0' ? 200 : 403);
    auto r = Get("/api/info", cookie);
    EXPECT_TRUE(r->get_header_value("Access-Control-Allow-Origin").empty());
    EXPECT_EQ(Get("/nothing", cookie)->status, 404);
    EXPECT_EQ(Get("/api/../etc/passwd", cookie)->status, 404);
    // A line or channel that the file does not have is 404, while a line that is not a number is
    // 400.
    EXPECT_EQ(Get("/api/profile?line=99&channels=MAG", cookie)->status, 404);
    EXPECT_EQ(Get("/api/profile?line=x", cookie)->status, 400);
    EXPECT_EQ(Get("/api/profile?line=0&channels=NOPE", cookie)->status, 404);
    EXPECT_EQ(Stop(), 0);
    httplib::Client after("127.0.0.1", m_port);
    EXPECT_FALSE(after.Get("/")) << "the port is closed after SIGINT";
}

TEST_F(ViewServer, TheApiGivesTheCoresValues) {
    const std::string path = s_dir + "/survey.gbn";
    ASSERT_FALSE(Start(path).empty());
    const std::string cookie = Cookie();
    // The same file is read directly through the core library, and its values are the reference
    // for what the server sends.
    gbn::core::FileSource source;
    ASSERT_TRUE(source.Open(path));
    gbn::core::File file;
    gbn::core::Error error;
    ASSERT_TRUE(file.Open(source, error)) << error.text;
    const std::string lines = Get("/api/lines", cookie)->body;
    for (const gbn::core::Line& l : file.lines())
        EXPECT_NE(lines.find("\"number\":" + std::to_string(l.number) + ",\"type\":" + std::to_string(l.lineType)),
                  std::string::npos);
    // a whole line of MAG (channel 4) and the eight EM values (channel 5) as stored
    const int line = 2;
    const gbn::core::Line& l = file.lines()[line];
    // EM holds eight values for each fid, stored together, so its buffer has eight times the rows.
    std::vector<double> mag(static_cast<size_t>(l.rows)), em(static_cast<size_t>(l.rows) * 8);
    // The sizes are in bytes, eight for each double.
    gbn::core::Destination d[2] = {{4, mag.data(), int64_t(mag.size() * 8), gbn::core::HOST_FLOAT64},
                                   {5, em.data(), int64_t(em.size() * 8), gbn::core::HOST_FLOAT64}};
    ASSERT_TRUE(file.Load(line, d, 2, gbn::core::AllFids, error));
    const std::string p = Get("/api/profile?line=2&channels=MAG,EM&width=2000", cookie)->body;
    // The exact comparisons below need undecimated data, so the width of 2000 must be enough for
    // the whole line.
    ASSERT_NE(p.find("\"raw\":true"), std::string::npos) << p.substr(0, 200);
    const std::vector<double> x = Numbers(p, "x"), got = Numbers(p, "series");
    ASSERT_EQ(x.size(), static_cast<size_t>(l.rows));
    EXPECT_EQ(x.front(), l.startFid);
    ASSERT_EQ(got.size(), mag.size());
    // The tolerance is relative, one part in a million: a value of 50,000 may differ by 0.05.
    for (size_t i = 0; i < mag.size(); ++i) EXPECT_NEAR(got[i], mag[i], std::fabs(mag[i]) * 1e-6) << i;
    const size_t emAt = p.find("\"name\":\"EM\"");
    ASSERT_NE(emAt, std::string::npos);
    // EM's eight values are eight curves; the first is value 0 of each fid
    const std::string emPart = p.substr(emAt);
    // Neighbouring curves are parted by "],[", one fewer than there are curves, so the count
    // starts at 1.
    size_t curves = 1;
    for (size_t at = emPart.find("],["); at != std::string::npos; at = emPart.find("],[", at + 1)) ++curves;
    EXPECT_EQ(curves, 8u);
    const std::vector<double> first = Numbers(p, "series", emAt);
    ASSERT_EQ(first.size(), static_cast<size_t>(l.rows));
    // Value 0 of row r is at r * 8, so row 3 is compared with em[24].
    for (size_t r = 0; r < first.size(); ++r) EXPECT_EQ(first[r], em[r * 8]) << r;
    // a narrow plot of the same line: fewer points, each an index of the line
    const std::vector<double> few = Numbers(Get("/api/profile?line=2&channels=MAG&width=20", cookie)->body, "x");
    EXPECT_LT(few.size(), x.size());
    const std::string map = Get("/api/map?channel=MAG&width=800", cookie)->body;
    EXPECT_EQ(Numbers(map, "extent").size(), 4u);
    EXPECT_EQ(Stop(SIGTERM), 0);
}

TEST_F(ViewServer, BadFilesAndOptionsStopBeforeServing) {
    EXPECT_EQ(Start(s_dir + "/missing.gbn"), "");
    // The child has already ended by itself, so the signal changes nothing and the status is its
    // own: 1 for a file that cannot be opened, 2 below for a refused option.
    EXPECT_EQ(Stop(), 1);
    EXPECT_EQ(Start(s_dir + "/survey.gbn", {"--bind", "0.0.0.0"}), "");
    EXPECT_EQ(Stop(), 2);
    // Ports end at 65535.
    EXPECT_EQ(Start(s_dir + "/survey.gbn", {"--port", "70000"}), "");
    EXPECT_EQ(Stop(), 2);
}

TEST_F(ViewServer, ALineThatFailsToReadIsAnErrorInThePageNotTheEnd) {
    const std::string path = s_dir + "/cut.gbn";
    // A copy, because the file is cut below and the other tests share the survey.
    ASSERT_EQ(std::system(("cp " + s_dir + "/survey.gbn " + path).c_str()), 0);
    ASSERT_FALSE(Start(path).empty());
    const std::string cookie = Cookie();
    // the values of the last lines go; their headers were indexed at the open
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const long size = static_cast<long>(in.tellg());
    // Cut while the server is running, after it has printed its address, so the failure comes at
    // the request and not at the open.
    ASSERT_EQ(truncate(path.c_str(), size / 2), 0);
    auto r = Get("/api/profile?line=5&channels=MAG", cookie);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    // The request names the line by its index, 5, but the message gives the line's own number.
    EXPECT_NE(r->body.find("\"error\":\"line 9010"), std::string::npos) << r->body;
    EXPECT_EQ(Get("/api/info", cookie)->status, 200) << "still serving";
    EXPECT_EQ(Stop(), 0);
}

}  // namespace
