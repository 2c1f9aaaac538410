// The `gbn` program run as a user runs it: a subprocess, its output and its
// exit status.
#if defined(GBN_CLI_PATH)

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/gbn_builder.h"
#include "support/run_program.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using gbntest::GbnBuilder;
using gbntest::TempDir;

// What one run of a program left behind. The status of -1 stands until Exec copies in a real one,
// so a Result that was never filled cannot pass a check for exit 0, 1 or 2.
struct Result {
    int status = -1;
    std::string out, err;
};

using gbntest::ReadText;
using gbntest::WriteText;

// The directory of the gbn program, with its trailing separator kept so that a sibling's name can
// be appended directly. A path without any separator gives an empty string: find_last_of returns
// npos, npos + 1 wraps to 0, and substr takes nothing.
std::string BinDir() {
    const std::string cli = GBN_CLI_PATH;
    return cli.substr(0, cli.find_last_of("/\\") + 1);
}

// Fixture shared by the tests below. GoogleTest builds a fresh fixture for each test, so each one
// has its own TempDir and files such as "out.gbn" cannot leak from one test into another. Within a
// single test the directory persists, and several tests count on files that an earlier command
// left there.
class CliTest : public ::testing::Test {
protected:
    // A skip raised in SetUp keeps the test body from running at all. On Windows this matters
    // because Exec there runs nothing and returns a Result with status -1.
    void SetUp() override {
#if defined(_WIN32)
        GTEST_SKIP() << "the program is run as a subprocess with POSIX calls; the native build runs these";
#endif
    }

    // Runs a program with the arguments, standard input empty; standard
    // output to `outTo` when given.
    Result Exec(const std::string& program, const std::vector<std::string>& args, const std::string& outTo = "") {
        // The program runs with the test's directory as its working directory, so a bare name such
        // as "again.gbn" means the same file as dir.Path("again.gbn"). Messages repeat a path the
        // way it was given, which is why some tests compare against a relative name and others
        // against a full one.
        Result run;
#if defined(_WIN32)
        (void)program;
        (void)args;
        (void)outTo;
#else
        const gbntest::RunResult r = gbntest::RunProgram(dir.dir(), program, args, outTo);
        run.status = r.status;
        run.out = r.out;
        run.err = r.err;
#endif
        return run;
    }
    // Shorthand for the common case: the program under test, with its standard output captured in
    // the Result.
    Result Gbn(const std::vector<std::string>& args) { return Exec(GBN_CLI_PATH, args); }

    // A picture a real SVG renderer draws without an error.
    void ExpectRenders(const std::string& svg) {
        // Both tools are looked for before either one runs. A missing tool is reported as a test
        // failure and not as a skip, so a machine without them cannot report the picture tests as
        // passed. The function then returns early, and the caller carries on with its remaining
        // checks.
        const char* renderer = "/usr/bin/rsvg-convert";
#if !defined(_WIN32)
        if (access(renderer, X_OK) != 0) {
            ADD_FAILURE() << "rsvg-convert is needed to check the pictures: install librsvg2-bin";
            return;
        }
#endif
        const char* lint = "/usr/bin/xmllint";
#if !defined(_WIN32)
        if (access(lint, X_OK) != 0) {
            ADD_FAILURE() << "xmllint is needed to check the pictures: install libxml2-utils";
            return;
        }
#endif
        // The strict XML parse comes before the rendering, so a syntax error is reported by
        // xmllint with its own message instead of surfacing as a vaguer complaint from the
        // renderer. The --nonet option keeps the parser from fetching anything over the network.
        const Result parsed = Exec(lint, {"--noout", "--nonet", svg});
        EXPECT_EQ(parsed.status, 0) << svg << ": " << parsed.err;
        // Three things are asked of the renderer: exit status 0, nothing on standard error, and a
        // PNG of more than 1000 bytes. A warning printed alongside a successful exit therefore
        // still fails the check. The output name is fixed, so each call within a test overwrites
        // the picture of the call before.
        const Result r = Exec(renderer, {"--format=png", "-o", dir.Path("rendered.png"), svg});
        EXPECT_EQ(r.status, 0) << svg << ": " << r.err;
        EXPECT_TRUE(r.err.empty()) << svg << ": " << r.err;
        EXPECT_GT(ReadText(dir.Path("rendered.png")).size(), 1000u) << svg;
    }

    // The bundled example converted to GBN, in this test's directory.
    std::string ExampleGbn() {
        // The file is always named survey.gbn, and tests that have called this once go on to use
        // that bare name. With EM=2 the eight EM values of a fid are stored as 2 samples of 4
        // channels, which the info and plot tests expect to find.
        const std::string gbn = dir.Path("survey.gbn");
        const Result r = Gbn({"convert", ExampleCsv(), gbn, "--hits", "EM=2"});
        // EXPECT is used here because the ASSERT macros need a function that returns void. After a
        // failed conversion the path is still returned, and the commands that use it then fail in
        // their turn.
        EXPECT_EQ(r.status, 0) << r.err;
        return gbn;
    }
    // The example comes from the source tree by its full path, so reading it does not depend on
    // the working directory that Exec sets.
    static std::string ExampleCsv() { return std::string(GBN_SOURCE_DIR) + "/examples/survey.csv"; }

    TempDir dir;
};

// ---- a small JSON reader, enough to take `info --json` apart ----

struct Json {
    // One node for any JSON value, with the fields that do not apply left at their defaults. True
    // is stored as number 1 and false as number 0, both with kind Bool. A null leaves the node
    // exactly as it was constructed.
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    double number = 0;
    std::string text;
    std::vector<Json> items;
    std::map<std::string, Json> members;
    // Looking up an absent key yields a shared empty node instead of throwing or inserting, so
    // chained lookups in a test fail as plain comparisons. Such a node reads as number 0 and empty
    // text, the same as a real zero or an empty string; where presence itself matters, compare
    // kind, as the test of show_width does.
    const Json& operator[](const std::string& key) const {
        static const Json missing;
        auto it = members.find(key);
        return it == members.end() ? missing : it->second;
    }
};

// Recursive descent over a string held by reference, with m_i as the one cursor shared by all the
// helpers. The text must outlive the parser, which holds for the way the tests use it: a temporary
// parser that is finished within a single expression. A parser serves for one Parse, since the
// cursor is not reset.
class JsonParser {
public:
    explicit JsonParser(const std::string& s) : m_s(s) {}
    // False unless the whole text is exactly one JSON value.
    bool Parse(Json& out) {
        // Value stops right after the first complete value. Only trailing white space may follow,
        // so for example "{} {}" is refused because the cursor rests on the second brace and not
        // at the end of the text.
        if (!Value(out)) return false;
        Space();
        return m_i == m_s.size();
    }

private:
    void Space() {
        while (m_i < m_s.size() && std::isspace(static_cast<unsigned char>(m_s[m_i]))) ++m_i;
    }
    // Skips white space, then consumes c if it comes next. On a mismatch the cursor stays past the
    // white space but before the other character, so a caller can try something else, as the loops
    // do with a comma and then a closing bracket.
    bool Eat(char c) {
        Space();
        if (m_i < m_s.size() && m_s[m_i] == c) return ++m_i, true;
        return false;
    }
    // Consumes a literal if the text at the cursor starts with it. Fewer characters left than the
    // word has simply compares unequal. Nothing checks what comes after the match, so in "nullx"
    // the x is left over and makes the caller fail instead.
    bool Word(const char* w) {
        const std::string word = w;
        if (m_s.compare(m_i, word.size(), word) != 0) return false;
        m_i += word.size();
        return true;
    }
    bool Str(std::string& out) {
        if (!Eat('"')) return false;
        while (m_i < m_s.size() && m_s[m_i] != '"') {
            char c = m_s[m_i++];
            // JSON requires control characters inside strings to be escaped, so a raw byte below
            // 0x20 makes the parse fail. This is how a field name written out unescaped would be
            // noticed.
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c == '\\') {
                if (m_i >= m_s.size()) return false;
                const char e = m_s[m_i++];
                if (e == 'u') {
                    if (m_i + 4 > m_s.size()) return false;
                    c = static_cast<char>(std::stoi(m_s.substr(m_i, 4), nullptr, 16));
                    m_i += 4;
                } else {
                    // The two strings are parallel: the position of the escape letter in the first
                    // gives the character it stands for in the second. The letter n is at index 5,
                    // and index 5 of the other string is a newline. Any edit must keep both in the
                    // same order and of the same length.
                    const std::string from = "\"\\/bfnrt", to = "\"\\/\b\f\n\r\t";
                    const size_t k = from.find(e);
                    if (k == std::string::npos) return false;
                    c = to[k];
                }
            }
            out += c;
        }
        return Eat('"');
    }
    // Fills v from the value at the cursor, choosing the kind by its first character. It expects v
    // to be freshly constructed, because a null or a false writes nothing into number. On failure
    // v may be partly filled, so a caller should look at it only after true.
    bool Value(Json& v) {
        Space();
        if (m_i >= m_s.size()) return false;
        const char c = m_s[m_i];
        if (c == '{') {
            v.kind = Json::Object;
            ++m_i;
            // The empty object is settled before the loop, because the loop requires a member
            // after the opening brace and after each comma. That same rule refuses a trailing
            // comma: in {"a":1,} the key is sought at the closing brace and Str fails.
            if (Eat('}')) return true;
            do {
                std::string key;
                Json member;
                if (!Str(key) || !Eat(':') || !Value(member)) return false;
                // emplace does not replace an existing key and reports false instead, so an object
                // that repeats a key is refused. A report that wrote the same member twice would
                // otherwise pass unnoticed.
                if (!v.members.emplace(key, member).second) return false;
            } while (Eat(','));
            return Eat('}');
        }
        if (c == '[') {
            v.kind = Json::Array;
            ++m_i;
            if (Eat(']')) return true;
            do {
                // The element is created first and then parsed in place. The recursive call grows
                // that element's own vectors and not this one, so the reference from back() stays
                // valid throughout.
                v.items.emplace_back();
                if (!Value(v.items.back())) return false;
            } while (Eat(','));
            return Eat(']');
        }
        if (c == '"') return v.kind = Json::String, Str(v.text);
        if (Word("true")) return v.kind = Json::Bool, v.number = 1, true;
        if (Word("false")) return v.kind = Json::Bool, true;
        if (Word("null")) return true;
        size_t used = 0;
        try {
            // The conversion is given a piece of at most 40 characters, so parsing one number does
            // not copy the rest of a long report. stod stops at the first character that is not
            // part of the number: from "1260}," it takes 4, and the cursor then moves to the
            // brace. When no number can be read it throws, which becomes a plain false.
            v.number = std::stod(m_s.substr(m_i, 40), &used);
        } catch (...) {
            return false;
        }
        m_i += used;
        v.kind = Json::Number;
        return used > 0;
    }

    const std::string& m_s;
    size_t m_i = 0;
};

// ---- a small XML well-formedness check, with what the SVG holds ----

struct Xml {
    // Stays false until ParseXml has reached the end of the text without an objection. After an
    // early return the other members hold whatever was gathered up to that point, so tests assert
    // this first.
    bool wellFormed = false;
    std::string root;
    std::map<std::string, int> elements;  // count per name
    std::vector<std::string> texts;       // contents of <text> elements
    std::vector<std::string> points;      // points of each <polyline>
};

// Walks the text once, from one '<' to the next, with a stack of the open element names. It checks
// nesting, a single root, paired quotes and terminated entities, and collects names, text and
// polyline points on the way. Every objection is an early return that leaves wellFormed false.
// Text is collected as written, with entities such as &amp; not decoded.
Xml ParseXml(const std::string& s) {
    Xml x;
    std::vector<std::string> open;
    size_t i = 0;
    std::string pendingText;
    bool inText = false;
    while (i < s.size()) {
        // A run of character data up to the next tag or the end. Outside the root only white space
        // is allowed. Inside, each '&' needs a ';' somewhere later in the same run, so a bare
        // ampersand in a title is caught when no semicolon happens to follow it.
        if (s[i] != '<') {
            const size_t next = s.find('<', i);
            const std::string content = s.substr(i, next == std::string::npos ? std::string::npos : next - i);
            if (open.empty() && content.find_first_not_of(" \t\r\n") != std::string::npos) return x;
            for (size_t a = content.find('&'); a != std::string::npos; a = content.find('&', a + 1))
                if (content.find(';', a) == std::string::npos) return x;
            if (inText) pendingText += content;
            if (next == std::string::npos) break;
            i = next;
            continue;
        }
        if (s.compare(i, 2, "<?") == 0 || s.compare(i, 4, "<!--") == 0) {
            const size_t end = s.find(s[i + 1] == '?' ? "?>" : "-->", i);
            if (end == std::string::npos) return x;
            i = end + 2;
            continue;
        }
        const size_t end = s.find('>', i);
        if (end == std::string::npos) return x;
        std::string tag = s.substr(i + 1, end - i - 1);
        i = end + 1;
        if (!tag.empty() && tag[0] == '/') {
            const std::string name = tag.substr(1);
            // The closing name must equal the innermost open one, which refuses both crossed
            // elements such as <a><b></a></b> and a closing tag with nothing open.
            if (open.empty() || open.back() != name) return x;
            if (name == "text") x.texts.push_back(pendingText), inText = false;
            open.pop_back();
            continue;
        }
        // The slash of a self-closing tag is removed before the name is cut out; otherwise <rect/>
        // would be counted under "rect/". Such a tag is counted but not pushed on the stack, as no
        // closing tag will follow.
        const bool selfClosing = !tag.empty() && tag.back() == '/';
        if (selfClosing) tag.pop_back();
        const std::string name = tag.substr(0, tag.find_first_of(" \t\r\n"));
        if (name.empty()) return x;
        // attribute values are quoted in pairs
        size_t quotes = 0;
        for (char c : tag) quotes += c == '"';
        if (quotes % 2) return x;
        // An empty stack here means this tag begins a root element. If a root name is already
        // recorded, the text holds a second root and is not one XML document.
        if (open.empty()) {
            if (!x.root.empty()) return x;
            x.root = name;
        }
        ++x.elements[name];
        if (name == "polyline") {
            const size_t p = tag.find("points=\"");
            // The 8 is the length of points=" so the copy starts just after the opening quote and
            // runs to the closing one. A polyline without the attribute is still counted in
            // elements but adds no entry to points.
            if (p != std::string::npos) x.points.push_back(tag.substr(p + 8, tag.find('"', p + 8) - p - 8));
        }
        if (!selfClosing) {
            open.push_back(name);
            // Text is gathered from here to the matching end tag. Child elements do not reset the
            // buffer, so words split over several inner elements are joined into one entry.
            if (name == "text") inText = true, pendingText.clear();
        }
    }
    x.wellFormed = open.empty() && !x.root.empty();
    return x;
}

// ---- the example, end to end ----

TEST_F(CliTest, ExampleIsWhatTheGeneratorMakesAndSurvivesDumpConvertDump) {
    // The generator is expected in the same directory as gbn. Its output is compared byte for byte
    // with the stored example, so a change in either one alone shows up here, before the
    // conversions below rely on the file.
    const Result made = Exec(BinDir() + "gbn-make-survey", {dir.Path("made.csv")});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string example = ReadText(ExampleCsv());
    ASSERT_FALSE(example.empty());
    EXPECT_EQ(ReadText(dir.Path("made.csv")), example) << "examples/survey.csv is stale: rerun the generator";

    const std::string gbn = ExampleGbn();
    const Result first = Gbn({"dump", gbn});
    ASSERT_EQ(first.status, 0) << first.err;
    // This equality holds because the example is already written the way dump prints: all five key
    // columns present and numbers in dump's own notation. A CSV in another style would be read
    // just as well but come back in a different form.
    EXPECT_EQ(first.out, example);

    WriteText(dir.Path("dumped.csv"), first.out);
    // This conversion is made without --hits, and the second dump must still match the first. Dump
    // numbers the values of a fid straight through, EM[0] to EM[7], so the split into samples and
    // channels does not appear in its columns.
    ASSERT_EQ(Gbn({"convert", "dumped.csv", "again.gbn"}).status, 0);
    const Result second = Gbn({"dump", "again.gbn"});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out, first.out);
}

TEST_F(CliTest, ProbeExitsZeroOnlyWhenEveryFileIsGbnAndSaysWhatAPathIs) {
    const std::string gbn = ExampleGbn();
    const Result one = Gbn({"probe", gbn});
    EXPECT_EQ(one.status, 0);
    EXPECT_EQ(one.out, gbn + ": GBN\n");

    ASSERT_TRUE(std::filesystem::create_directory(dir.Path("folder.gbn")));
    // One path that is GBN and four awkward ones in a single run, to pin down that the answers
    // come in argument order and that one "not GBN" is enough for status 1. A path with no
    // readable file behind it is judged by its extension, and the reason is given in parentheses.
    const Result r = Gbn({"probe", gbn, ExampleCsv(), "missing.gbn", "missing.txt", "folder.gbn"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, gbn + ": GBN\n" + ExampleCsv() +
                         ": not GBN\n"
                         "missing.gbn: GBN (no such file; judged by its name)\n"
                         "missing.txt: not GBN (no such file; judged by its name)\n"
                         "folder.gbn: GBN (is a directory; judged by its name)\n");

#if !defined(_WIN32)
    // Skipping at this point leaves the rest of the test undone for root, while the expectations
    // above have already been evaluated. It has to come before the chmod because permission bits
    // do not stop root from reading.
    if (geteuid() == 0) GTEST_SKIP() << "root reads any file, so an unreadable one cannot be made";
    WriteText(dir.Path("locked.gbn"), ReadText(gbn));
    ASSERT_EQ(chmod(dir.Path("locked.gbn").c_str(), 0), 0);
#endif
    const Result locked = Gbn({"probe", "locked.gbn"});
    // The name alone would say GBN, yet the exit status is 1. A file that exists but cannot be
    // opened counts as a failure even when its extension is the right one.
    EXPECT_EQ(locked.status, 1);
    EXPECT_NE(locked.out.find("locked.gbn: GBN (cannot be read: Permission denied; judged by its name)"),
              std::string::npos)
        << locked.out;
}

TEST_F(CliTest, InfoJsonDescribesTheExample) {
    const std::string gbn = ExampleGbn();
    const Result r = Gbn({"info", gbn, "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    Json info;
    ASSERT_TRUE(JsonParser(r.out).Parse(info)) << r.out;
    ASSERT_EQ(info.kind, Json::Object);
    // Exactly five members: file, fields, lines, flights and totals. A member added to the report
    // has to be counted here too.
    EXPECT_EQ(info.members.size(), 5u);
    EXPECT_EQ(info["file"].text, gbn);

    const Json& fields = info["fields"];
    ASSERT_EQ(fields.items.size(), 6u);
    std::vector<std::string> names;
    for (const Json& f : fields.items) names.push_back(f["name"].text);
    EXPECT_EQ(names, (std::vector<std::string>{"TIME", "X", "Y", "ALT", "MAG", "EM"}));
    const Json& mag = fields.items[4];
    // The code 18 is the one the text form of info prints as float64, at 8 bytes a value. The
    // numbers after it are looked up by position, so the order of names asserted above must hold
    // before fields.items[4] can be taken for MAG.
    EXPECT_EQ(mag["type"].number, 18);
    EXPECT_EQ(mag["type_bytes"].number, 8);
    EXPECT_EQ(mag["show_decimals"].number, 2);
    const Json& em = fields.items[5];
    EXPECT_EQ(em["type"].number, 3);  // small integers take the smallest type that holds them
    EXPECT_EQ(em["type_bytes"].number, 2);
    EXPECT_EQ(em["hits_per_fid"].number, 2);
    // Eight values per fid, divided into the 2 samples that ExampleGbn asked for, leave 4
    // channels.
    EXPECT_EQ(em["channels"].number, 4);
    EXPECT_EQ(em["class_code"].number, 0);
    EXPECT_EQ(em["class"].text, "Unknown");
    EXPECT_EQ(em["show_width"].kind, Json::Number);

    const Json& lines = info["lines"];
    ASSERT_EQ(lines.items.size(), 6u);
    EXPECT_EQ(lines.items[0]["rows"].number, 240);
    const Json& tie = lines.items[5];
    EXPECT_EQ(tie["line"].number, 9010);
    EXPECT_EQ(tie["line_type"].number, 2);
    EXPECT_EQ(tie["flight"].number, 2);
    EXPECT_EQ(tie["start_fid"].number, 2600);
    // The end is inclusive: 2659 - 2600 + 1 = 60, the row count expected next.
    EXPECT_EQ(tie["end_fid"].number, 2659);
    EXPECT_EQ(tie["rows"].number, 60);

    const Json& flights = info["flights"];
    ASSERT_EQ(flights.items.size(), 2u);
    EXPECT_EQ(flights.items[0]["date"].number, 20240312);
    EXPECT_EQ(flights.items[0]["start_fid"].number, 1000);
    EXPECT_EQ(flights.items[0]["end_fid"].number, 1839);
    EXPECT_EQ(flights.items[0]["lines"].number, 3);
    EXPECT_EQ(flights.items[1]["flight"].number, 2);
    EXPECT_EQ(flights.items[1]["date"].number, 20240313);

    const Json& totals = info["totals"];
    EXPECT_EQ(totals["fields"].number, 6);
    EXPECT_EQ(totals["lines"].number, 6);
    EXPECT_EQ(totals["flights"].number, 2);
    EXPECT_EQ(totals["rows"].number, 1260);
}

// Class names beside their codes, and columns aligned by what a terminal
// shows: a GBK name of two Chinese characters takes four columns.
TEST_F(CliTest, InfoShowsClassNamesAndAlignsWideNames) {
    // One value is enough for each field, since this test looks at definitions and not at data.
    // The blocks name their field by its index in order of definition, 0 to 3. The builder's type
    // 5 is what info reports as 18 float64, so the two numberings must not be mixed up.
    const std::vector<double> one = {1.0};
    const std::string path = dir.Write(
        "classes.gbn", GbnBuilder()
                           .Header()
                           .Def("\xB4\xC5\xB3\xA1", 5)  // "磁场" in GBK
                           .Attr("CLASS", "mf")
                           .Def("ALT", 5)
                           .Attr("CLASS", "ALT")
                           .Def("Q", 5)
                           .Attr("CLASS", "FOO")
                           .Def("R", 5)
                           .Line(1, 0, 0, 1, 2024, 3, 12)
                           .Block(0, 5, 0.0, 1.0, one)
                           .Block(1, 5, 0.0, 1.0, one)
                           .Block(2, 5, 0.0, 1.0, one)
                           .Block(3, 5, 0.0, 1.0, one)
                           .End()
                           .bytes());
    const Result r = Gbn({"info", path});
    ASSERT_EQ(r.status, 0) << r.err;
    // The four rows cover the ways a class can be given: lower case "mf" is matched to MF with
    // code 80, ALT to code 48, an unrecognised FOO is shown in parentheses with code 0, and no
    // class at all reads as Unknown. Each row is compared with its full padding, so the alignment
    // is checked together with the content.
    for (const char* row : {"  name type       bytes hits channels class     format\n",
                            "  \xE7\xA3\x81\xE5\x9C\xBA 18 float64     8    1        1 80 MF     10.2\n",
                            "  ALT  18 float64     8    1        1 48 ALT    10.2\n",
                            "  Q    18 float64     8    1        1 0 (FOO)   10.2\n",
                            "  R    18 float64     8    1        1 0 Unknown 10.2\n"})
        EXPECT_NE(r.out.find(row), std::string::npos) << row << "in\n" << r.out;

    const Result json = Gbn({"info", path, "--json"});
    Json info;
    ASSERT_TRUE(JsonParser(json.out).Parse(info)) << json.out;
    // The JSON form gives the name in UTF-8 as well, although the file stores it in GBK. The class
    // name also comes back in its canonical spelling, not as the "mf" of the file.
    EXPECT_EQ(info["fields"].items[0]["name"].text, "\xE7\xA3\x81\xE5\x9C\xBA");
    EXPECT_EQ(info["fields"].items[0]["class_code"].number, 80);
    EXPECT_EQ(info["fields"].items[0]["class"].text, "MF");
}

TEST_F(CliTest, CheckOpensAsTheHostDoesAndLoadsEveryValue) {
    const Result ok = Gbn({"check", ExampleGbn()});
    EXPECT_EQ(ok.status, 0) << ok.err;
    // The number of values follows from the fields: five of them hold one value per fid and EM
    // holds eight, so 1260 rows of 13 values make 16380.
    EXPECT_NE(ok.out.find(": the host opens it: 6 fields, 6 lines, 2 flights, 1260 rows, 16380 values read\n"),
              std::string::npos)
        << ok.out;

    const std::vector<unsigned char> values(4, 0);
    // The block announces a size of 4 but is followed by just two bytes, and the file ends there.
    // The definitions and the line header are complete, so the fault lies in the data alone.
    const std::string cut = dir.Write(
        "cut.gbn",
        GbnBuilder().Header().Def("A", 3).Line(1, 0, 0, 1, 2020, 1, 1).Block(0, 3, 0.0, 1.0, 4, {1, 2}).bytes());
    const Result bad = Gbn({"check", cut});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("gbn: " + cut + ": error 1000108: "), std::string::npos) << bad.err;
    // A failed check must leave standard output empty, so a script that reads it does not mistake
    // half a report for an answer.
    EXPECT_TRUE(bad.out.empty());
}

TEST_F(CliTest, InfoTextListsFieldsLinesFlightsAndTotals) {
    const Result r = Gbn({"info", ExampleGbn()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("fields (6):"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("3 int16"), std::string::npos);
    EXPECT_NE(r.out.find("total: 6 fields, 6 lines, 2 flights, 1260 rows"), std::string::npos);
}

// ---- dump and convert ----

TEST_F(CliTest, DumpSelectsLinesAndFields) {
    const std::string gbn = ExampleGbn();
    const Result r = Gbn({"dump", gbn, "--line", "9010", "--fields", "EM,MAG"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream rows(r.out);
    std::string header, row;
    std::getline(rows, header);
    // The columns follow the order given to --fields and not the order in the file, where MAG
    // comes before EM. An array field is spread over one column per value.
    EXPECT_EQ(header, "line,line_type,flight,date,fid,EM[0],EM[1],EM[2],EM[3],EM[4],EM[5],EM[6],EM[7],MAG");
    int n = 0;
    while (std::getline(rows, row)) {
        const std::string keys = "9010,2,2,20240313," + std::to_string(2600 + n) + ",";
        EXPECT_EQ(row.compare(0, keys.size(), keys), 0) << row;
        // Thirteen commas separate fourteen cells: five keys, eight values of EM and one of MAG.
        EXPECT_EQ(std::count(row.begin(), row.end(), ','), 13) << row;
        ++n;
    }
    EXPECT_EQ(n, 60);

    EXPECT_EQ(Gbn({"dump", gbn, "--line", "9010:0"}).status, 1);
    const Result missing = Gbn({"dump", gbn, "--fields", "NOPE"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("no field named NOPE"), std::string::npos) << missing.err;
}

// The smaller promises: one value of a field, one rule for names, what a
// terminal is shown, the end of options, no plug-in where none is needed.
TEST_F(CliTest, FieldsAreNamedByOneRuleAndLookingNeedsNoPlugin) {
    const std::string gbn = ExampleGbn();
    // EM[2] is the third column of EM, in dump as in plot and map
    const Result em = Gbn({"dump", gbn, "--line", "1030", "--fields", "EM[2],mag"});
    ASSERT_EQ(em.status, 0) << em.err;
    const Result all = Gbn({"dump", gbn, "--line", "1030", "--fields", "EM,MAG"});
    std::istringstream a(em.out), b(all.out);
    std::string ra, rb;
    std::getline(a, ra);
    EXPECT_EQ(ra, "line,line_type,flight,date,fid,EM[2],MAG");
    std::getline(b, rb);
    int rows = 0;
    // The same rows are read from both dumps in step. With five key columns in front, EM[2] sits
    // at index 5 of the narrow dump and at 5 + 2 = 7 of the wide one; MAG sits at 6 and at 5 + 8 =
    // 13. The cells are compared as text, so the formatting must agree too.
    while (std::getline(a, ra) && std::getline(b, rb)) {
        std::vector<std::string> ca, cb;
        std::stringstream sa(ra), sb(rb);
        for (std::string c; std::getline(sa, c, ',');) ca.push_back(c);
        for (std::string c; std::getline(sb, c, ',');) cb.push_back(c);
        ASSERT_EQ(ca.size(), 7u);
        ASSERT_EQ(cb.size(), 14u);
        EXPECT_EQ(ca[5], cb[7]);
        EXPECT_EQ(ca[6], cb[13]);
        ++rows;
    }
    // Guards against the loop passing by comparing nothing, as it would if either dump had no more
    // than a header.
    EXPECT_GT(rows, 0);

    // exact first, then the one name that differs in case alone
    WriteText(dir.Path("c.csv"), "line,fid,Ab,AB,x\n1,0,1,2,3\n");
    ASSERT_EQ(Gbn({"convert", "c.csv", "c.gbn"}).status, 0);
    // Ab and AB differ in case alone, so AB must be taken by its exact spelling. X has no exact
    // match but one candidate, x, and the header shows the name as the file spells it. The ab
    // below matches both and neither exactly, so it is refused as ambiguous.
    EXPECT_EQ(Gbn({"dump", "c.gbn", "--fields", "AB,X"}).out, "line,line_type,flight,date,fid,AB,x\n1,0,1,0,0,2,3\n");
    const Result twoMatch = Gbn({"dump", "c.gbn", "--fields", "ab"});
    EXPECT_EQ(twoMatch.status, 1);
    EXPECT_NE(twoMatch.err.find("'ab' names several fields that differ in case alone"), std::string::npos)
        << twoMatch.err;
    // The same rule has to hold where convert reads names from a CSV header, both in --fields and
    // in the name part of --type, and then in plot.
    EXPECT_EQ(Gbn({"convert", "c.csv", "d.gbn", "--fields", "X", "--type", "X=float32"}).status, 0);
    EXPECT_EQ(Gbn({"plot", "c.gbn", "--field", "X", "--line", "1", "-o", "p.svg"}).status, 0);
    ExpectRenders(dir.Path("p.svg"));

    // the end of options
    WriteText(dir.Path("-c.gbn"), ReadText(dir.Path("c.gbn")));
    EXPECT_EQ(Gbn({"dump", "--", "-c.gbn", "--fields", "x"}).status, 2);  // after --, no option: too many files
    EXPECT_EQ(Gbn({"dump", "--fields", "x", "--", "-c.gbn"}).out, "line,line_type,flight,date,fid,x\n1,0,1,0,0,3\n");

    // looking reads the file alone: a plug-in that is not there is not missed
    const Result info = Gbn({"--plugin", dir.Path("none.so"), "info", gbn});
    EXPECT_EQ(info.status, 0) << info.err;
    // The same absent plug-in makes check fail, because check opens the file through it. Together
    // the two runs show that info passes for lack of need and not because the option was ignored.
    EXPECT_EQ(Gbn({"--plugin", dir.Path("none.so"), "check", gbn}).status, 1);

#if !defined(_WIN32)
    // control bytes of a name are escaped on a terminal, kept in a file
    const std::vector<double> one = {1.0};
    const std::string odd = dir.Write("odd.gbn", GbnBuilder()
                                                     .Header()
                                                     .Def("A\x1b[2J", 5)
                                                     .Line(1, 0, 0, 1, 2024, 3, 12)
                                                     .Block(0, 5, 0.0, 1.0, one)
                                                     .End()
                                                     .bytes());
    // Output captured by the test is not a terminal, so the escape byte must come through
    // unchanged; a file made from a dump has to keep the real name.
    EXPECT_NE(Gbn({"dump", odd}).out.find("A\x1b[2J"), std::string::npos);
    const std::string typescript = dir.Path("typescript");
    // The script utility gives the program a pseudo-terminal as its output; -q drops its banner
    // and -e passes on the exit status of the command. The command is quoted twice: single quotes
    // hold it together for the outer shell, and the double quotes inside protect the paths from
    // the shell that script starts.
    const std::string command = "script -qec '\"" + std::string(GBN_CLI_PATH) + "\" dump \"" + odd + "\"' '" +
                                typescript + "' > '" + dir.Path("script.out") + "' 2>&1";
    // Where script is not installed this part is left out quietly, unlike the picture tools, whose
    // absence is a failure.
    if (access("/usr/bin/script", X_OK) == 0) {
        EXPECT_EQ(std::system(command.c_str()), 0) << ReadText(dir.Path("script.out"));
        const std::string shown = ReadText(typescript);
        EXPECT_NE(shown.find("A\\x1B[2J"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("\x1b[2J"), std::string::npos) << shown;
    }

    // a write that fails says why: a full device of our own
    if (geteuid() == 0 && mknod(dir.Path("full").c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0) {
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"map", gbn}, {"dump", gbn}, {"plot", gbn, "--field", "MAG", "--line", "1010"}}) {
            const Result r = Exec(GBN_CLI_PATH, args, dir.Path("full"));
            EXPECT_EQ(r.status, 1) << args[0];
            EXPECT_NE(r.err.find("standard output: cannot be written: No space left on device"), std::string::npos)
                << r.err;
        }
        // The same device reached through -o, where the program opens the file itself instead of
        // inheriting it as standard output.
        std::vector<std::string> args = {"map", gbn, "-o", dir.Path("full")};
        const Result r = Gbn(args);
        EXPECT_NE(r.err.find("cannot be written: No space left on device"), std::string::npos) << r.err;
    }
#endif
}

TEST_F(CliTest, ConvertKeepsChosenFieldsOfAGbnFile) {
    // ExampleGbn runs inside this statement and leaves survey.gbn behind, which the next command
    // reads by its bare name. The order of the two statements therefore matters.
    ASSERT_EQ(Gbn({"convert", ExampleGbn(), "part.gbn", "--fields", "MAG,X"}).status, 0);
    const Result whole = Gbn({"dump", "survey.gbn", "--fields", "MAG,X"});
    const Result part = Gbn({"dump", "part.gbn"});
    ASSERT_EQ(part.status, 0) << part.err;
    // Dumping the smaller file in full must equal dumping the two fields out of the whole one,
    // which also shows that the order MAG, X given to --fields is the order in which the new file
    // stores them.
    EXPECT_EQ(part.out, whole.out);
}

TEST_F(CliTest, CsvTypesAreInferredOrGiven) {
    // Each column aims at one inferred type. The range -128 to 127 fits one byte, 300 needs two
    // and 70000 needs four. A 2.5 makes a column real, and so does -0, because an integer cannot
    // keep the sign of zero. F32 and A are steered by options instead.
    WriteText(dir.Path("types.csv"),
              "line,fid,I8,I16,I32,REAL,NEGZERO,F32,A[0],A[1],A[2],A[3]\n"
              "7,1,-128,300,70000,1,-0,0.1,1,2,3,4\n"
              "7,2,127,-5,0,2.5,0,1e-3,5,6,7,8\n");
    const Result conv = Gbn({"convert", "types.csv", "types.gbn", "--type", "F32=17", "--hits", "A=2"});
    ASSERT_EQ(conv.status, 0) << conv.err;
    const Result r = Gbn({"info", "types.gbn", "--json"});
    Json info;
    ASSERT_TRUE(JsonParser(r.out).Parse(info)) << r.out;
    // The expected fields in the order of the CSV header. The four A columns fold into a single
    // field whose values, 1 to 8, fit the one-byte type.
    const std::vector<std::pair<std::string, int>> want = {{"I8", 1},   {"I16", 3},     {"I32", 5}, {"REAL", 18},
                                                           {"NEGZERO", 18}, {"F32", 17}, {"A", 1}};
    ASSERT_EQ(info["fields"].items.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(info["fields"].items[i]["name"].text, want[i].first);
        EXPECT_EQ(info["fields"].items[i]["type"].number, want[i].second) << want[i].first;
    }
    EXPECT_EQ(info["fields"].items[6]["hits_per_fid"].number, 2);
    EXPECT_EQ(info["fields"].items[6]["channels"].number, 2);

    // the optional columns take their defaults, and every value reads back as written
    const Result dump = Gbn({"dump", "types.gbn"});
    EXPECT_EQ(dump.out,
              "line,line_type,flight,date,fid,I8,I16,I32,REAL,NEGZERO,F32,A[0],A[1],A[2],A[3]\n"
              "7,0,1,0,1,-128,300,70000,1,-0,0.1,1,2,3,4\n"
              "7,0,1,0,2,127,-5,0,2.5,0,0.001,5,6,7,8\n");
}

// Values in plain notation where the shortest digits allow, an exponent only
// at the far ends, and the text reads back to the same bits.
TEST_F(CliTest, NumbersPrintAsPeopleReadThemAndReadBack) {
    WriteText(dir.Path("n.csv"),
              "line,fid,A,B\n"
              "1,1,1710234567.123,0.1\n"
              "1,2,4294967295.0,1e-7\n"
              "1,3,1e20,-0.00001\n"
              "1,4,123456789012345.5,3\n");
    ASSERT_EQ(Gbn({"convert", "n.csv", "n.gbn", "--type", "B=float32"}).status, 0);
    const Result dump = Gbn({"dump", "n.gbn", "--fields", "A,B"});
    ASSERT_EQ(dump.status, 0) << dump.err;
    // a whole number beyond 32 bits keeps ".0", so it reads back as a real
    EXPECT_EQ(dump.out,
              "line,line_type,flight,date,fid,A,B\n"
              "1,0,1,0,1,1710234567.123,0.1\n"
              "1,0,1,0,2,4294967295.0,1e-07\n"
              "1,0,1,0,3,1e+20,-0.00001\n"
              "1,0,1,0,4,123456789012345.5,3\n");
    // The dump is converted and dumped once more, and the text must not change. B needs its type
    // given again, as a CSV carries no types and the column would otherwise be inferred as
    // float64.
    WriteText(dir.Path("again.csv"), dump.out);
    const Result back = Gbn({"convert", "again.csv", "again.gbn", "--type", "B=float32"});
    ASSERT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(Gbn({"dump", "again.gbn"}).out, dump.out);
}

// CSV as surveys bring it: names in any case, three delimiters, CR-only
// ends, three forms of date checked as calendar dates, empty cells, fid gaps.
TEST_F(CliTest, CsvDialectsReadOrAreRefusedWithTheReason) {
    // The key columns in the order and spelling dump uses, whatever order, case or delimiter the
    // input had. The expected rows below are written against this header.
    const std::string head = "line,line_type,flight,date,fid,A\n";
    struct Case {
        const char* name;
        std::string csv;
        std::vector<std::string> extra;
        // An empty string here marks the case as one that must be refused, and then error is
        // compared instead. A case has one of the two filled in.
        std::string dump;   // what dump gives back, or empty when refused
        std::string error;  // the refusal's message
    };
    // Cases come in related pairs where one rule has two outcomes. An empty cell becomes nan in a
    // real column but is refused in an integer one, as integers have no NaN. Likewise fids 1 and 3
    // are refused on their own, gain a row for fid 2 with --fill-gaps, and are refused again when
    // the field cannot hold the nan that such a row needs.
    const std::vector<Case> cases = {
        {"names in any case", "LINE,Fid,Flight,DATE,Line_Type,A\n7,1,2,20240312,0,5\n", {},
         head + "7,0,2,20240312,1,5\n", ""},
        {"semicolons", "line;fid;A\n7;1;2.5\n7;2;3\n", {}, head + "7,0,1,0,1,2.5\n7,0,1,0,2,3\n", ""},
        {"tabs", "line\tfid\tA\n7\t1\t2\n", {}, head + "7,0,1,0,1,2\n", ""},
        {"delimiter forced", "line|fid|A\n7|1|2\n", {"--delimiter", "|"}, head + "7,0,1,0,1,2\n", ""},
        {"carriage returns alone", "line,fid,A\r7,1,2\r7,2,3\r", {}, head + "7,0,1,0,1,2\n7,0,1,0,2,3\n", ""},
        {"date with dashes", "line,fid,date,A\n7,1,2024-03-12,2\n", {}, head + "7,0,1,20240312,1,2\n", ""},
        {"date with slashes", "line,fid,date,A\n7,1,2024/03/12,2\n", {}, head + "7,0,1,20240312,1,2\n", ""},
        {"leap day", "line,fid,date,A\n7,1,20240229,2\n", {}, head + "7,0,1,20240229,1,2\n", ""},
        {"month 13", "line,fid,date,A\n7,1,20241332,2\n", {}, "", "in.csv:2: date 20241332 is not a calendar date"},
        {"no leap day", "line,fid,date,A\n7,1,2023-02-29,2\n", {}, "", "in.csv:2: date 2023-02-29 is not a calendar date"},
        {"empty real cell", "line,fid,A\n7,1,2.5\n7,2,\n", {}, head + "7,0,1,0,1,2.5\n7,0,1,0,2,nan\n", ""},
        {"empty integer cell", "line,fid,A\n7,1,2\n7,2,\n", {}, "",
         "in.csv:3: A: an empty cell in an integer column; give it a float type (--type A=float64)"},
        {"fid gap", "line,fid,A\n7,1,2.5\n7,3,3\n", {}, "", "in.csv:3: fid 3 follows fid 1 on line 7"},
        {"fid gap filled", "line,fid,A\n7,1,2.5\n7,3,3\n", {"--fill-gaps"},
         head + "7,0,1,0,1,2.5\n7,0,1,0,2,nan\n7,0,1,0,3,3\n", ""},
        {"gap in an integer field", "line,fid,A\n7,1,2\n7,3,3\n", {"--fill-gaps"}, "", "A cannot hold NaN"},
    };
    for (const Case& c : cases) {
        WriteText(dir.Path("in.csv"), c.csv);
        std::vector<std::string> args = {"convert", "in.csv", "out.gbn"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const Result r = Gbn(args);
        if (c.dump.empty()) {
            EXPECT_EQ(r.status, 1) << c.name;
            EXPECT_NE(r.err.find(c.error), std::string::npos) << c.name << ": " << r.err;
            continue;
        }
        EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
        if (r.status != 0) continue;
        EXPECT_EQ(Gbn({"dump", "out.gbn"}).out, c.dump) << c.name;
        // Removed so that the next case cannot pass by reading the output of this one.
        std::remove(dir.Path("out.gbn").c_str());
    }

    // "-" is standard input, and as the output of convert standard output
    WriteText(dir.Path("in.csv"), "line,fid,A\n7,1,2\n");
    // A shell is needed for the redirections, since Exec gives a program empty standard input. It
    // runs in the test's directory as well, so in.csv and piped.gbn are found there. The output is
    // binary, and the dump that follows proves it arrived intact.
    const Result piped = Exec("/bin/sh", {"-c", std::string(GBN_CLI_PATH) + " convert - - < in.csv > piped.gbn"});
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(Gbn({"dump", "piped.gbn"}).out, head + "7,0,1,0,1,2\n");
}

// Lines far longer than the chunks the program reads and writes at a time.
TEST_F(CliTest, LongLinesCrossChunkBoundaries) {
    // With about 1050 fids to a chunk, 2500 fids take three chunks, the last of them partly
    // filled. Both the boundaries between chunks and the short remainder are therefore crossed.
    const int fids = 2500, values = 1000;  // 8000 bytes a fid as float64: about 1050 fids a chunk
    std::string csv = "line,line_type,flight,date,fid";
    for (int k = 0; k < values; ++k) csv += ",A[" + std::to_string(k) + "]";
    csv += '\n';
    for (int f = 0; f < fids; ++f) {
        csv += "5,0,3,20200101," + std::to_string(f);
        // The values depend on row and column, and neighbouring rows differ by a shift of 7, so a
        // row lost, repeated or displaced at a boundary changes the text. They stay within 0 to
        // 96, which lets the dump print them exactly as written here.
        for (int k = 0; k < values; ++k) csv += "," + std::to_string((f * 7 + k) % 97);
        csv += '\n';
    }
    WriteText(dir.Path("long.csv"), csv);
    // The type is forced because integers from 0 to 96 would be stored in one byte each, making
    // the rows eight times smaller and the data too short to fill a chunk.
    const Result conv = Gbn({"convert", "long.csv", "long.gbn", "--type", "A=18"});
    ASSERT_EQ(conv.status, 0) << conv.err;
    const Result dump = Gbn({"dump", "long.gbn"});
    ASSERT_EQ(dump.status, 0) << dump.err;
    // The strings are compared inside EXPECT_TRUE because EXPECT_EQ would print both of them on a
    // failure, and each is several megabytes long.
    EXPECT_TRUE(dump.out == csv) << "the dump differs from the CSV it was made from";
}

TEST_F(CliTest, BadCsvNamesTheFileAndLine) {
    struct Case {
        const char* name;
        std::string csv;
        std::vector<std::string> extra;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no fid column", "line,A\n1,2\n", {}, "bad.csv:1: the columns line and fid are needed"},
        {"gap in fids", "line,fid,A\n1,1,0\n1,2,0\n1,4,0\n", {}, "bad.csv:4: fid 4 follows fid 2"},
        {"line split in two", "line,fid,A\n1,1,0\n2,1,0\n1,2,0\n", {}, "bad.csv:4: line 1 appears again"},
        {"not a number", "line,fid,A\n1,1,x\n", {}, "bad.csv:2: A: 'x' is not a number"},
        {"short row", "line,fid,A\n1,1\n", {}, "bad.csv:2: 2 cells where the header has 3"},
        {"date not yyyymmdd", "line,fid,date,A\n1,1,123456789,0\n", {}, "bad.csv:2: date 123456789 is not"},
        {"missing array column", "line,fid,A[0],A[2]\n1,1,0,0\n", {}, "bad.csv:1: column A[1] is missing"},
        {"value too big for the type", "line,fid,A\n1,1,300\n", {"--type", "A=1"}, "bad.csv:2: A: '300': not an integer"},
        {"hits that do not divide", "line,fid,A[0],A[1],A[2]\n1,1,0,0,0\n", {"--hits", "A=2"}, "the field has 3 values"},
    };
    for (const Case& c : cases) {
        WriteText(dir.Path("bad.csv"), c.csv);
        std::vector<std::string> args = {"convert", "bad.csv", "out.gbn"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const Result r = Gbn(args);
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
        // a failed conversion leaves nothing behind
        EXPECT_TRUE(ReadText(dir.Path("out.gbn")).empty()) << c.name;
        // The name with .part added is checked as well as the final one, so neither a
        // finished-looking file nor a partial one may remain after a refusal.
        EXPECT_TRUE(ReadText(dir.Path("out.gbn.part")).empty()) << c.name;
    }
}

// ---- errors and usage ----

TEST_F(CliTest, BadFilesFailWithTheHostsCode) {
    const std::vector<unsigned char> values(4, 0);
    struct Case {
        const char* name;
        gbntest::Bytes bytes;
        std::string message;
    };
    // Three places where a file can go wrong: the very start, the definitions, where an attribute
    // has no field before it to belong to, and the data, where a block ends early. Each has its
    // own code, which info and dump must both report.
    const std::vector<Case> cases = {
        {"not GBN", GbnBuilder().Raw({'h', 'e', 'l', 'l', 'o', '\n'}).bytes(), ": error 1000203: "},
        {"attribute first", GbnBuilder().Header().Attr("LABEL", "x").Def("A", 3).bytes(), ": error 1000403: "},
        {"block cut short",
         GbnBuilder().Header().Def("A", 3).Line(1, 0, 0, 1, 2020, 1, 1).Block(0, 3, 0.0, 1.0, 4, {1, 2}).bytes(),
         ": error 1000108: "},
    };
    for (const Case& c : cases) {
        const std::string path = dir.Write("bad.gbn", c.bytes);
        // Info has no need of the values, yet it must fail on the short block with the same code
        // as dump.
        for (const char* command : {"info", "dump"}) {
            const Result r = Gbn({command, path});
            EXPECT_EQ(r.status, 1) << c.name << " " << command;
            EXPECT_NE(r.err.find("gbn: " + path + c.message), std::string::npos) << c.name << ": " << r.err;
        }
    }
    const Result missing = Gbn({"info", "nothing-here.gbn"});
    EXPECT_EQ(missing.status, 1);
    // The whole message is compared here, which shows that a missing file gets a plain sentence
    // and no numeric code.
    EXPECT_EQ(missing.err, "gbn: nothing-here.gbn: no such file\n");
}

TEST_F(CliTest, UsageErrorsExitWith2) {
    // Status 2 means the command line itself is wrong, as opposed to 1 for a failure while doing
    // the work. None of the files named here exist, so a 2 also shows that the arguments are
    // judged before any file is opened; otherwise a missing a.gbn would give 1.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"--frobnicate"},
        {"info"},
        {"info", "a.gbn", "b.gbn"},
        {"info", "a.gbn", "--colour"},
        {"dump", "a.gbn", "--line"},
        {"dump", "a.gbn", "--line", "ten"},
        {"convert", "a.csv"},
        {"convert", "a.csv", "b.gbn", "--type", "A"},
        {"convert", "a.csv", "b.gbn", "--type", "A=9"},
        {"convert", "a.csv", "b.gbn", "--hits", "A=0"},
        {"plot", "a.gbn", "--line", "1"},
        {"plot", "a.gbn", "--field", "MAG"},
        {"probe"},
        {"--plugin"},
    };
    for (const auto& args : cases) {
        const Result r = Gbn(args);
        // The arguments joined into one string, so that a failure tells which of the cases it
        // belongs to.
        std::string shown;
        for (const auto& a : args) shown += a + " ";
        EXPECT_EQ(r.status, 2) << shown;
        EXPECT_EQ(r.err.compare(0, 5, "gbn: "), 0) << shown << r.err;
        EXPECT_TRUE(r.out.empty()) << shown;
    }
    // options that belong to CSV input are refused for a GBN file
    EXPECT_EQ(Gbn({"convert", ExampleGbn(), "x.gbn", "--type", "MAG=17"}).status, 2);
}

TEST_F(CliTest, HelpAndVersion) {
    for (const char* command : {"probe", "info", "dump", "convert", "plot"}) {
        const Result r = Gbn({command, "--help"});
        EXPECT_EQ(r.status, 0) << command;
        // The 11 is the length of "Usage: gbn " with its trailing space; adding the length of the
        // command compares the beginning of the help up to and including the command's name.
        EXPECT_EQ(r.out.compare(0, 11 + std::string(command).size(), std::string("Usage: gbn ") + command), 0)
            << r.out;
    }
    const Result help = Gbn({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* command : {"probe", "info", "dump", "convert", "plot"})
        EXPECT_NE(help.out.find(std::string("  ") + command + " "), std::string::npos) << command;
    const Result version = Gbn({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.compare(0, 4, "gbn "), 0);
    // The prefix "gbn " takes four characters, so this asks for some text after it and not just a
    // bare name and a line end.
    EXPECT_GT(version.out.size(), 6u);
}

TEST_F(CliTest, PluginIsFoundBesideTheProgramOrGivenByPath) {
    const std::string gbn = ExampleGbn();
    // The path of the built plug-in is given outright here, while the probes in other tests leave
    // it out and depend on the default place. The wrong path below must fail instead of falling
    // back to that default, or a mistyped option would go unnoticed.
    const Result given = Gbn({"--plugin", GBN_PLUGIN_PATH, "probe", gbn});
    EXPECT_EQ(given.status, 0) << given.err;
    EXPECT_EQ(given.out, gbn + ": GBN\n");
    const Result wrong = Gbn({"--plugin", dir.Path("no-such-plugin.so"), "probe", gbn});
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.err.find("cannot load the plug-in"), std::string::npos) << wrong.err;
}

// ---- plot ----

TEST_F(CliTest, PlotIsAWellFormedSvgWithAxesAndOnePolylinePerValue) {
    const std::string gbn = ExampleGbn();
    struct Case {
        const char* field;
        const char* line;
        int polylines;
        double firstFid, lastFid;
    };
    // EM holds eight values per fid but is drawn as four curves: it was converted with two samples
    // per fid, so it has four channels and each gets a polyline. The second case also names the
    // line with its type, which the title then repeats.
    for (const Case& c : {Case{"MAG", "1030", 1, 1600, 1839}, Case{"EM", "9010:2", 4, 2600, 2659}}) {
        const Result r = Gbn({"plot", gbn, "--field", c.field, "--line", c.line, "-o", "plot.svg"});
        ASSERT_EQ(r.status, 0) << r.err;
        const Xml svg = ParseXml(ReadText(dir.Path("plot.svg")));
        ASSERT_TRUE(svg.wellFormed) << c.field;
        ExpectRenders(dir.Path("plot.svg"));
        EXPECT_EQ(svg.root, "svg");
        EXPECT_EQ(svg.elements.at("polyline"), c.polylines) << c.field;
        // Each point is written as x,y, so the number of commas is the number of points. More than
        // 50 rules out a curve reduced to a few points, even for the line of 60 fids.
        for (const std::string& points : svg.points) EXPECT_GT(std::count(points.begin(), points.end(), ','), 50);

        // a title that names file, line and field, and numeric fid labels within the line
        const std::string title = gbn + ": line " + c.line + ", " + c.field;
        EXPECT_NE(std::find(svg.texts.begin(), svg.texts.end(), title), svg.texts.end()) << title;
        int fidLabels = 0;
        for (const std::string& t : svg.texts) {
            char* end = nullptr;
            const double v = std::strtod(t.c_str(), &end);
            // A text counts as a fid label if it is a number from its first character to its last,
            // is whole, and lies within the line. The first two conditions on end leave out words
            // and texts that merely start with a number.
            if (end != t.c_str() && *end == 0 && v >= c.firstFid && v <= c.lastFid && v == static_cast<int>(v))
                ++fidLabels;
        }
        EXPECT_GE(fidLabels, 3) << c.field;
        EXPECT_NE(std::find(svg.texts.begin(), svg.texts.end(), "fid"), svg.texts.end());
    }

    // Without -o the picture goes to standard output, so it is checked from the captured text and
    // then saved, because the renderer needs a file.
    const Result toStdout = Gbn({"plot", gbn, "--field", "ALT", "--line", "1010"});
    EXPECT_EQ(toStdout.status, 0);
    EXPECT_TRUE(ParseXml(toStdout.out).wellFormed);
    WriteText(dir.Path("stdout.svg"), toStdout.out);
    ExpectRenders(dir.Path("stdout.svg"));
    // A line that is not in the file is a failure of the work, status 1, and not a usage error.
    EXPECT_EQ(Gbn({"plot", gbn, "--field", "ALT", "--line", "4242"}).status, 1);
}

// Profiles of a file with what real data has: missing values, a line of one
// fid, a field with nothing to draw, an array field.
TEST_F(CliTest, PlotsBreakAtNaNMarkLonePointsAndNameTheirCurves) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::string path = dir.Write("gaps.gbn", GbnBuilder()
                                                       .Header()
                                                       .Def("A", 5)
                                                       .Def("B", 5)
                                                       .DefArray("W", 3, 3)
                                                       .Line(1, 0, 0, 1, 2024, 3, 12)
                                                       .Block(0, 5, 10.0, 1.0, std::vector<double>{1, 2, nan, 4, 5})
                                                       .Block(1, 5, 10.0, 1.0, std::vector<double>(5, nan))
                                                       .Block(2, 3, 10.0, 1.0, std::vector<int32_t>(15, 3))
                                                       .Line(2, 0, 0, 1, 2024, 3, 12)
                                                       .Block(0, 5, 40.0, 1.0, std::vector<double>{7})
                                                       .Block(1, 5, 40.0, 1.0, std::vector<double>{nan})
                                                       .Block(2, 3, 40.0, 1.0, std::vector<int32_t>{1, 2, 3})
                                                       .End()
                                                       .bytes());
    struct Case {
        std::vector<std::string> lines;
        const char* field;
        int polylines, markers;
        std::vector<std::string> legend;  // texts that must be in it
    };
    const std::vector<Case> cases = {
        {{"1"}, "A", 2, 0, {}},
        {{"2"}, "A", 0, 1, {}},
        {{"1", "2"}, "A", 2, 1, {"line 1: A", "line 2: A"}},
        {{"1"}, "W", 3, 0, {"W[0]", "W[1]", "W[2]"}},
        {{"1"}, "W[1]", 1, 0, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"plot", path, "--field", c.field, "-o", "p.svg"};
        for (const std::string& l : c.lines) args.insert(args.end(), {"--line", l});
        const Result r = Gbn(args);
        ASSERT_EQ(r.status, 0) << c.field << " " << c.lines.size() << ": " << r.err;
        const Xml svg = ParseXml(ReadText(dir.Path("p.svg")));
        ASSERT_TRUE(svg.wellFormed);
        // The count is tested first because at() throws for an element that does not occur, and
        // zero is a valid expectation here.
        EXPECT_EQ(svg.elements.count("polyline") ? svg.elements.at("polyline") : 0, c.polylines) << c.field;
        EXPECT_EQ(svg.elements.count("circle") ? svg.elements.at("circle") : 0, c.markers) << c.field;
        for (const std::string& entry : c.legend)
            EXPECT_NE(std::find(svg.texts.begin(), svg.texts.end(), entry), svg.texts.end()) << entry;
        // a legend stands on a background of its own
        if (!c.legend.empty()) {
            EXPECT_NE(ReadText(dir.Path("p.svg")).find("<g class=\"legend\">\n<rect "), std::string::npos);
        }
        ExpectRenders(dir.Path("p.svg"));
    }

    const Result empty = Gbn({"plot", path, "--field", "B", "--line", "1", "-o", "b.svg"});
    EXPECT_EQ(empty.status, 1);
    // The message names the field and the line, and no picture may be written in this case, not
    // even an empty one.
    EXPECT_EQ(empty.err, "gbn: " + path + ": field B has no finite value on line 1; nothing to draw\n");
    EXPECT_TRUE(ReadText(dir.Path("b.svg")).empty());

    // the picture never takes the place of the file it is drawn from
    const std::string before = ReadText(path);
    const Result onto = Gbn({"plot", path, "--field", "A", "--line", "1", "-o", path});
    EXPECT_EQ(onto.status, 1);
    EXPECT_EQ(ReadText(path), before);
}

// Coordinates found by class, equal scale, lines labelled at both ends, a
// tie line dashed, the colour bar of the field.
TEST_F(CliTest, MapFindsCoordinatesDrawsTracksAtEqualScale) {
    const std::string path = dir.Write("square.gbn", GbnBuilder()
                                                         .Header()
                                                         .Def("E1", 5)
                                                         .Attr("CLASS", "pcs")
                                                         .Def("N1", 5)
                                                         .Attr("CLASS", "PCS")
                                                         .Def("V", 5)
                                                         .Line(10, 0, 0, 1, 2024, 3, 12)
                                                         .Block(0, 5, 0.0, 1.0, std::vector<double>{0, 50, 100})
                                                         .Block(1, 5, 0.0, 1.0, std::vector<double>{0, 0, 0})
                                                         .Block(2, 5, 0.0, 1.0, std::vector<double>{1, 2, 3})
                                                         .Line(20, 0, 1, 1, 2024, 3, 12)  // type 2
                                                         .Block(0, 5, 5.0, 1.0, std::vector<double>{0, 0, 0})
                                                         .Block(1, 5, 5.0, 1.0, std::vector<double>{0, 25, 50})
                                                         .Block(2, 5, 5.0, 1.0, std::vector<double>{3, 2, 1})
                                                         .End()
                                                         .bytes());
    const Result r = Gbn({"map", path, "--field", "V", "-o", "map.svg"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "gbn: " + path + ": map: E1 across, N1 up (by their CLASS PCS)\n");
    const std::string text = ReadText(dir.Path("map.svg"));
    const Xml svg = ParseXml(text);
    ASSERT_TRUE(svg.wellFormed);
    ExpectRenders(dir.Path("map.svg"));

    // every track point, in pixels, and which were dashed
    double xLo = 1e9, xHi = -1e9, yLo = 1e9, yHi = -1e9;
    std::vector<double> dashedX;
    std::set<std::string> colours;
    for (size_t at = text.find("<path "); at != std::string::npos; at = text.find("<path ", at + 1)) {
        const std::string tag = text.substr(at, text.find('>', at) - at);
        // The 8 is the length of stroke=" and the 7 covers a colour such as #rrggbb. The space in
        // front of d=" in the search for the path data keeps an attribute whose name merely ends
        // in d from matching.
        colours.insert(tag.substr(tag.find("stroke=\"") + 8, 7));
        const bool dashed = tag.find("stroke-dasharray") != std::string::npos;
        const std::string d = tag.substr(tag.find(" d=\"") + 4);
        for (size_t i = 0; i < d.size(); ++i) {
            // Coordinates follow each M (move) and L (line to) command as x,y. The other
            // characters are passed over one at a time, which also steps through the digits just
            // read.
            if (d[i] != 'M' && d[i] != 'L') continue;
            double x = 0, y = 0;
            ASSERT_EQ(std::sscanf(d.c_str() + i + 1, "%lf,%lf", &x, &y), 2) << d;
            xLo = std::min(xLo, x), xHi = std::max(xHi, x), yLo = std::min(yLo, y), yHi = std::max(yHi, y);
            if (dashed) dashedX.push_back(x);
        }
    }
    // 100 across and 50 up take pixels in the same ratio
    ASSERT_GT(yHi - yLo, 10);
    EXPECT_NEAR((xHi - xLo) / (yHi - yLo), 2.0, 0.02);
    // the tie line, and only it, is dashed: it runs up at one x
    ASSERT_FALSE(dashedX.empty());
    for (double x : dashedX) EXPECT_NEAR(x, xLo, 0.01);
    EXPECT_GE(colours.size(), 3u) << "the tracks are coloured by V";
    // Two occurrences each, one for either end of the line. A line of type 2 is labelled 20:2,
    // while one of type 0 is labelled by its number alone.
    EXPECT_EQ(std::count(svg.texts.begin(), svg.texts.end(), "10"), 2);
    EXPECT_EQ(std::count(svg.texts.begin(), svg.texts.end(), "20:2"), 2);
    EXPECT_NE(text.find("<g class=\"colour-bar\">"), std::string::npos);
    EXPECT_NE(std::find(svg.texts.begin(), svg.texts.end(), "V"), svg.texts.end());

    // coordinates given, a field of several values, and none to be found
    const Result given = Gbn({"map", path, "-x", "N1", "-y", "E1"});
    EXPECT_EQ(given.status, 0);
    EXPECT_EQ(given.err, "gbn: " + path + ": map: N1 across, E1 up (as given)\n");
    EXPECT_TRUE(ParseXml(given.out).wellFormed);
    WriteText(dir.Path("given.svg"), given.out);
    ExpectRenders(dir.Path("given.svg"));
    const Result example = Gbn({"map", ExampleGbn(), "--field", "EM", "-o", "em.svg"});
    EXPECT_EQ(example.status, 1);
    EXPECT_NE(example.err.find("field EM has 8 values per fid; give one of EM[0] to EM[7]"), std::string::npos)
        << example.err;
    // Survey.gbn is the file ExampleGbn made for the command before. Its fields carry no
    // coordinate class that is used here, so the names X and Y decide, and the message says so.
    const Result byName = Gbn({"map", "survey.gbn", "--field", "EM[3]", "-o", "em.svg"});
    EXPECT_EQ(byName.status, 0) << byName.err;
    EXPECT_NE(byName.err.find("map: X across, Y up (by their names)"), std::string::npos) << byName.err;
    ExpectRenders(dir.Path("em.svg"));
    const Result none = Gbn({"map", dir.Write("flat.gbn", GbnBuilder()
                                                              .Header()
                                                              .Def("V", 5)
                                                              .Line(1, 0, 0, 1, 2024, 3, 12)
                                                              .Block(0, 5, 0.0, 1.0, std::vector<double>{1})
                                                              .End()
                                                              .bytes())});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("no coordinate fields found"), std::string::npos) << none.err;
    EXPECT_NE(none.err.find("give them with -x and -y; the fields are V"), std::string::npos) << none.err;
    // One coordinate without the other is a usage error; the second is not filled in by a search.
    EXPECT_EQ(Gbn({"map", path, "-x", "E1"}).status, 2);
}

// The habits of Unix tools: one value per single option, help by command,
// a plug-in path taken as a path, output failures seen.
// ---- pictures that are true ----

// A survey of lines, each of `fids` fids: x, y and a value per fid from `make`.
std::string Survey(TempDir& dir, const std::string& name, const std::vector<std::string>& defs, int lines, int fids,
                   const std::function<void(int line, int fid, double& x, double& y, double& v)>& make,
                   const std::vector<std::pair<std::string, std::string>>& xAttrs = {}) {
    // Builds a file of three float64 fields named by defs, which must hold at least three names.
    // Lines are numbered 10, 20, 30 and so on, and the fids of each start at 0. Despite its name,
    // xAttrs is given to both the x and the y field; each loop has to follow its own Def, as an
    // attribute belongs to the field defined last.
    GbnBuilder b;
    b.Header().Def(defs[0], 5);
    for (const auto& a : xAttrs) b.Attr(a.first, a.second);
    b.Def(defs[1], 5);
    for (const auto& a : xAttrs) b.Attr(a.first, a.second);
    b.Def(defs[2], 5);
    for (int l = 0; l < lines; ++l) {
        std::vector<double> xs, ys, vs;
        for (int f = 0; f < fids; ++f) {
            // These start without a value, so make must set all three on each call.
            double x, y, v;
            make(l, f, x, y, v);
            xs.push_back(x), ys.push_back(y), vs.push_back(v);
        }
        b.Line(10 * (l + 1), 0, 0, 1, 2024, 3, 12).Block(0, 5, 0.0, 1.0, xs).Block(1, 5, 0.0, 1.0, ys).Block(2, 5, 0.0, 1.0, vs);
    }
    return dir.Write(name, b.End().bytes());
}

// Every point of the tracks, in pixels, path by path in the order drawn.
std::vector<std::pair<std::string, std::vector<std::pair<double, double>>>> Tracks(const std::string& svg) {
    // Pairs a stroke colour with the points of one path. A line may be broken into several paths
    // where its colour changes, so the number of entries is not the number of survey lines unless
    // each is of one colour. Later entries lie on top, which the test of drawing order uses.
    std::vector<std::pair<std::string, std::vector<std::pair<double, double>>>> out;
    for (size_t at = svg.find("<path "); at != std::string::npos; at = svg.find("<path ", at + 1)) {
        const std::string tag = svg.substr(at, svg.find('>', at) - at);
        out.emplace_back(tag.substr(tag.find("stroke=\"") + 8, 7), std::vector<std::pair<double, double>>());
        const std::string d = tag.substr(tag.find(" d=\"") + 4);
        for (size_t i = 0; i < d.size(); ++i) {
            double x = 0, y = 0;
            if ((d[i] == 'M' || d[i] == 'L') && std::sscanf(d.c_str() + i + 1, "%lf,%lf", &x, &y) == 2)
                out.back().second.emplace_back(x, y);
        }
    }
    return out;
}

TEST_F(CliTest, MapsAreTrueOnTheEarth) {
    // a square of one degree at 60 degrees north is half as wide as it is high
    const std::string square = Survey(dir, "geo.gbn", {"LON", "LAT", "V"}, 2, 2, [](int l, int f, double& x, double& y, double& v) {
        x = 10 + f, y = 60 + l, v = 1;
    }, {{"_PJ_NAME", "WGS 84"}});
    const Result r = Gbn({"map", square, "-o", "geo.svg"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string svg = ReadText(dir.Path("geo.svg"));
    ExpectRenders(dir.Path("geo.svg"));
    double xLo = 1e9, xHi = -1e9, yLo = 1e9, yHi = -1e9;
    for (const auto& t : Tracks(svg))
        for (const auto& pt : t.second)
            xLo = std::min(xLo, pt.first), xHi = std::max(xHi, pt.first), yLo = std::min(yLo, pt.second), yHi = std::max(yHi, pt.second);
    // The square spans latitudes 60 to 61, so its middle is 60.5, and the cosine of that is about
    // 0.49: a degree of longitude there is about half as long as a degree of latitude.
    EXPECT_NEAR((xHi - xLo) / (yHi - yLo), std::cos(60.5 * 3.14159265358979 / 180), 0.01);
    EXPECT_NE(svg.find("longitude scaled by cos 60.5"), std::string::npos);
    EXPECT_NE(svg.find("CRS: WGS 84"), std::string::npos);

    // across the antimeridian: 179.9 to -179.95 is a line 0.15 degrees long, drawn in one piece
    const std::string across = Survey(dir, "am.gbn", {"LON", "LAT", "V"}, 1, 4, [](int, int f, double& x, double& y, double& v) {
        const double lon[4] = {179.9, 179.95, -179.95, -179.9};
        x = lon[f], y = -17, v = f;
    });
    ASSERT_EQ(Gbn({"map", across, "-o", "am.svg"}).status, 0);
    const std::string am = ReadText(dir.Path("am.svg"));
    ExpectRenders(dir.Path("am.svg"));
    const auto tracks = Tracks(am);
    ASSERT_EQ(tracks.size(), 1u);
    ASSERT_GE(tracks[0].second.size(), 2u);
    // The x must grow from each point to the next. If the jump from 179.95 to -179.95 were taken
    // literally, the track would run back across the whole map and one of these steps would be
    // negative.
    for (size_t i = 1; i < tracks[0].second.size(); ++i) EXPECT_GT(tracks[0].second[i].first, tracks[0].second[i - 1].first);
    EXPECT_NE(am.find("across the antimeridian"), std::string::npos);
    const Xml parsed = ParseXml(am);
    for (const std::string& t : parsed.texts) {
        char* end = nullptr;
        const double v = std::strtod(t.c_str(), &end);
        // For the track to stay in one piece its longitudes must continue past 180 inside the
        // program, for example -179.95 as 180.05. The labels have to be folded back, so no number
        // shown may exceed 180 in size.
        if (end != t.c_str() && *end == 0) {
            EXPECT_LE(std::fabs(v), 180) << t;
        }
    }
}

TEST_F(CliTest, MapColoursFollowTheFileAndStretchOverMostValues) {
    // two lines on one track: the later lies on top
    const std::string over = Survey(dir, "over.gbn", {"X", "Y", "V"}, 2, 50, [](int l, int f, double& x, double& y, double& v) {
        x = f, y = 0, v = l * 10;
    });
    ASSERT_EQ(Gbn({"map", over, "--field", "V", "--range", "0,10", "-o", "over.svg"}).status, 0);
    const auto tracks = Tracks(ReadText(dir.Path("over.svg")));
    ASSERT_EQ(tracks.size(), 2u);
    // the first drawn is line 10's, at the bottom of the scale; line 20's, at the top, comes after
    EXPECT_EQ(tracks[0].first.substr(0, 2), "#4") << tracks[0].first;
    EXPECT_EQ(tracks[1].first.substr(0, 2), "#f") << tracks[1].first;
    ExpectRenders(dir.Path("over.svg"));

    // one outlier does not paint the map one colour
    const std::string spike = Survey(dir, "spike.gbn", {"X", "Y", "V"}, 1, 500, [](int, int f, double& x, double& y, double& v) {
        // The values run from 0 to 499 except for a single 1e7. On a scale reaching up to that
        // value the others would all fall into its lowest step, and the map would have about two
        // colours. Cutting at 2 and 98 percent keeps the range near the ordinary values, so at
        // least 30 are expected.
        x = f, y = (f % 2) * 40, v = f == 250 ? 1e7 : f;
    });
    ASSERT_EQ(Gbn({"map", spike, "--field", "V", "-o", "spike.svg"}).status, 0);
    std::set<std::string> colours;
    for (const auto& t : Tracks(ReadText(dir.Path("spike.svg")))) colours.insert(t.first);
    EXPECT_GE(colours.size(), 30u);
    EXPECT_NE(ReadText(dir.Path("spike.svg")).find("2 to 98 %"), std::string::npos);
    ExpectRenders(dir.Path("spike.svg"));
    // A range whose low end is above its high end is refused as a usage error.
    EXPECT_EQ(Gbn({"map", spike, "--range", "3,1"}).status, 2);
}

TEST_F(CliTest, PicturesSayWhatTheyDropAndKeepTheirNumbersReadable) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // values in the billions, a NaN, an infinity and the survey dummy
    const std::string big = Survey(dir, "big.gbn", {"X", "Y", "V"}, 1, 40, [&](int, int f, double& x, double& y, double& v) {
        // Fids 3, 4 and 5 carry the values that cannot be drawn, which gives the counts in the
        // message: two that are not finite and one dummy. The others run from 2.5e9 to 2.89e9.
        x = f, y = f, v = f == 3 ? nan : f == 4 ? HUGE_VAL : f == 5 ? -1e32 : 2.5e9 + f * 1e7;
    });
    const Result plot = Gbn({"plot", big, "--field", "V", "--line", "10", "-o", "big.svg"});
    ASSERT_EQ(plot.status, 0) << plot.err;
    EXPECT_EQ(plot.err, "gbn: " + big + ": plot: 3 values not drawn (2 NaN or infinite, 1 the dummy -1e+32)\n");
    const std::string svg = ReadText(dir.Path("big.svg"));
    // "dominant-baseline" holds "nan": look for numbers only
    for (const char* bad : {">nan", ">-nan", ">inf", ">-inf", "nan,", ",nan", "inf,", ",inf", "\"nan", "\"inf", "e+32"})
        EXPECT_EQ(svg.find(bad), std::string::npos) << bad;
    EXPECT_NE(svg.find("e+09</text>"), std::string::npos);
    ExpectRenders(dir.Path("big.svg"));
    // The dummy given here is exactly the value of fid 0, 2.5e9 + 0 * 1e7, so one value must be
    // reported under it.
    const Result other = Gbn({"plot", big, "--field", "V", "--line", "10", "--null", "2.5e9", "-o", "o.svg"});
    EXPECT_NE(other.err.find("1 the dummy 2.5e+09"), std::string::npos) << other.err;
    ExpectRenders(dir.Path("o.svg"));

    // twenty-five lines overlaid: colours that differ, then dashes too
    const std::string many = Survey(dir, "many.gbn", {"X", "Y", "V"}, 25, 20, [](int l, int f, double& x, double& y, double& v) {
        x = f, y = l, v = std::sin(f + l);
    });
    std::vector<std::string> args = {"plot", many, "--field", "V", "-o", "many.svg"};
    for (int l = 1; l <= 25; ++l) args.insert(args.end(), {"--line", std::to_string(10 * l)});
    ASSERT_EQ(Gbn(args).status, 0);
    const std::string m = ReadText(dir.Path("many.svg"));
    // A set of the colours used, so a repeat makes it smaller than the number of lines. The 18 is
    // the length of the text searched for, which ends just before the colour.
    std::set<std::string> strokes;
    for (size_t at = m.find("<polyline stroke=\""); at != std::string::npos; at = m.find("<polyline stroke=\"", at + 1))
        strokes.insert(m.substr(at + 18, 7));
    EXPECT_EQ(strokes.size(), 25u);
    EXPECT_NE(m.find("stroke-dasharray"), std::string::npos);
    // curves everywhere: the legend stands beside them, not over them
    EXPECT_NE(m.find("width=\"1150\""), std::string::npos);
    ExpectRenders(dir.Path("many.svg"));

    // distance along the line: a 3-4-5 step each fid
    const std::string steps = Survey(dir, "steps.gbn", {"X", "Y", "V"}, 1, 3, [](int, int f, double& x, double& y, double& v) {
        // Each step is sqrt(9 + 16) = 5 long, so the three fids lie at 0, 5 and 10. The values go
        // no higher than 2, so a label of 10 belongs to the distance axis.
        x = 3 * f, y = 4 * f, v = f;
    });
    ASSERT_EQ(Gbn({"plot", steps, "--field", "V", "--line", "10", "--distance", "-o", "d.svg"}).status, 0);
    const Xml d = ParseXml(ReadText(dir.Path("d.svg")));
    EXPECT_NE(std::find(d.texts.begin(), d.texts.end(), "10"), d.texts.end());
    EXPECT_NE(std::find(d.texts.begin(), d.texts.end(), "distance along the line (X, Y units)"), d.texts.end());
    ExpectRenders(dir.Path("d.svg"));
}

TEST_F(CliTest, MapLabelsNeverOverlapAndLargeMapsStaySmall) {
    // sixty lines through one point
    const std::string star = Survey(dir, "star.gbn", {"X", "Y", "V"}, 60, 2, [](int l, int f, double& x, double& y, double& v) {
        // The lines are turned by 3 degrees each and run from one side of a circle of radius 100
        // to the other. Their 120 ends are crowded around its rim, too close for each to have a
        // label.
        const double a = l * 3.14159265358979 / 60;
        x = (f ? 1 : -1) * 100 * std::cos(a), y = (f ? 1 : -1) * 100 * std::sin(a), v = 0;
    });
    ASSERT_EQ(Gbn({"map", star, "-o", "star.svg"}).status, 0);
    const std::string text = ReadText(dir.Path("star.svg"));
    ExpectRenders(dir.Path("star.svg"));
    const std::string labels = text.substr(text.find("<g class=\"line-labels\""));
    struct Box { double x, y, w; };
    std::vector<Box> boxes;
    for (size_t at = labels.find("<text x=\""); at != std::string::npos && at < labels.find("</g>"); at = labels.find("<text x=\"", at + 1)) {
        double x = 0, y = 0;
        ASSERT_EQ(std::sscanf(labels.c_str() + at, "<text x=\"%lf\" y=\"%lf\"", &x, &y), 2);
        const size_t open = labels.find('>', at) + 1;
        // The width of a label is estimated at 6 pixels a character, with the characters counted
        // between the tag's end and the next '<'.
        boxes.push_back({x, y, 6.0 * static_cast<double>(labels.find('<', open) - open)});
    }
    // Without this the overlap check could be met by drawing no labels.
    EXPECT_GT(boxes.size(), 10u);
    // Each pair is compared once. The x of a label is treated as its middle, so two of them
    // collide sideways when twice the distance is less than the sum of the widths, and vertically
    // when the baselines are less than 11 pixels apart. Both must hold for an overlap.
    for (size_t i = 0; i < boxes.size(); ++i)
        for (size_t j = i + 1; j < boxes.size(); ++j)
            EXPECT_FALSE(std::fabs(boxes[i].x - boxes[j].x) * 2 < boxes[i].w + boxes[j].w && std::fabs(boxes[i].y - boxes[j].y) < 11)
                << i << " and " << j;

    // 300,000 fids of wandering tracks, coloured by a noisy field: a picture well under 2 MB
    const std::string large = Survey(dir, "large.gbn", {"X", "Y", "V"}, 150, 2000, [](int l, int f, double& x, double& y, double& v) {
        x = f * 0.5 + std::sin(f * 0.01) * 20, y = l * 10 + std::cos(f * 0.013) * 3, v = std::sin(f * 7.7 + l) * 100;
    });
    ASSERT_EQ(Gbn({"map", large, "--field", "V", "-o", "large.svg"}).status, 0);
    // The limit is 2 * 2^20 = 2097152 bytes, about 7 for each of the 300,000 fids. That is too
    // little to write out a coordinate pair for every fid, so the drawing has to drop points that
    // add nothing visible.
    EXPECT_LT(ReadText(dir.Path("large.svg")).size(), size_t(2) << 20);
    ExpectRenders(dir.Path("large.svg"));
}

// -o FILE.png draws the same picture as PNG, at the picture's size.
TEST_F(CliTest, PicturesAsPng) {
    const std::string gbn = ExampleGbn();
    for (const std::vector<std::string>& args : {std::vector<std::string>{"map", gbn, "--field", "MAG", "-o", "m.png"},
                                                 std::vector<std::string>{"plot", gbn, "--field", "MAG", "--line", "1010", "-o", "m.png"}}) {
        const Result r = Gbn(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string png = ReadText(dir.Path("m.png"));
        // The size is asserted first because the reads below reach byte 23.
        ASSERT_GT(png.size(), 24u);
        EXPECT_EQ(png.compare(0, 8, "\x89PNG\r\n\x1a\n"), 0);
        // Reads four bytes, most significant first, as PNG stores its integers. Each goes through
        // unsigned char before it is widened, since a char above 0x7F may be negative and would
        // fill the upper bits with ones. The width is at byte 16, after the 8-byte signature and
        // the length and type of the IHDR chunk, and the height follows at 20.
        const auto be32 = [&](size_t at) {
            return (static_cast<uint32_t>(static_cast<unsigned char>(png[at])) << 24) |
                   (static_cast<uint32_t>(static_cast<unsigned char>(png[at + 1])) << 16) |
                   (static_cast<uint32_t>(static_cast<unsigned char>(png[at + 2])) << 8) | static_cast<unsigned char>(png[at + 3]);
        };
        EXPECT_EQ(be32(16), 960u) << args[0];
        EXPECT_EQ(be32(20), args[0] == "map" ? 760u : 540u);
    }
}

TEST_F(CliTest, OptionsBehaveAsUnixToolsDo) {
    const std::string gbn = ExampleGbn();
    // All of these end with status 2 and are compared from the beginning of the message, so the
    // program must name the command and the option first. Some list what would have been valid,
    // which means the file is opened to find its field names even though the result is a usage
    // error.
    const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
        {{"dump", gbn, "--line", "1010", "--line", "1020"}, "gbn: dump: --line is given twice ('1010' and '1020')"},
        {{"plot", gbn, "--field", "MAG", "--field", "ALT", "--line", "1010"}, "gbn: plot: --field is given twice"},
        {{"dump", gbn, "--fields", ","}, "gbn: dump: ',' names no field; the fields are TIME, X, Y, ALT, MAG, EM"},
        {{"convert", ExampleCsv(), "x.gbn", "--hits", "EM=0"},
         "gbn: convert: --hits EM=0: the samples per fid of EM must be 1 or more"},
        {{"--plugin", "a.so", "--plugin", "b.so", "probe", gbn}, "gbn: --plugin is given twice"},
        {{"help", "nope"}, "gbn: help: no command nope"},
    };
    for (const auto& c : refused) {
        const Result r = Gbn(c.first);
        EXPECT_EQ(r.status, 2) << c.second;
        EXPECT_EQ(r.err.compare(0, c.second.size(), c.second), 0) << r.err;
    }
    const Result missing = Gbn({"dump", gbn, "--fields", "MAG,NOPE"});
    // Naming a field that the file lacks is status 1, unlike the lone comma above, which names
    // nothing and is wrong for any file.
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "gbn: " + gbn + ": no field named NOPE; the fields are TIME, X, Y, ALT, MAG, EM\n");

    const std::string dumpHelp = Gbn({"dump", "--help"}).out;
    EXPECT_EQ(dumpHelp.compare(0, 14, "Usage: gbn dum"), 0);
    // The three ways of asking for help on a command must give identical text.
    EXPECT_EQ(Gbn({"help", "dump"}).out, dumpHelp);
    EXPECT_EQ(Gbn({"--help", "dump"}).out, dumpHelp);
    for (const char* command : {"check", "map"}) EXPECT_NE(Gbn({"--help"}).out.find(std::string("  ") + command + " "), std::string::npos);

    // help and version that cannot be written are failures; the full device is one of our own
#if !defined(_WIN32)
    if (geteuid() == 0 && mknod(dir.Path("full-device").c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0)
        for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, {"--version"}, {"help", "map"}}) {
            // These commands need no input at all, so writing is the one thing that can go wrong,
            // and it must still show in the exit status.
            const Result r = Exec(GBN_CLI_PATH, args, dir.Path("full-device"));
            EXPECT_EQ(r.status, 1) << args[0];
            EXPECT_NE(r.err.find("standard output: cannot be written: No space left on device"), std::string::npos)
                << r.err;
        }
#endif

    // a bare file name is a file here, not a name for the loader to search
    WriteText(dir.Path("libcopy.so"), ReadText(GBN_PLUGIN_PATH));
    const Result bare = Gbn({"--plugin", "libcopy.so", "probe", gbn});
    EXPECT_EQ(bare.status, 0) << bare.err;

    // types by name as well as by code
    WriteText(dir.Path("t.csv"), "line,fid,A,B\n1,1,5,0.5\n1,2,6,1.5\n");
    // A holds 5 and 6, which would be inferred as the one-byte type, so the code 3 found below
    // shows that the name int16 took effect. Float32 is written with a capital to show that case
    // is ignored, and --type may be repeated, once for each field.
    ASSERT_EQ(Gbn({"convert", "t.csv", "t.gbn", "--type", "A=int16", "--type", "B=Float32"}).status, 0);
    Json info;
    ASSERT_TRUE(JsonParser(Gbn({"info", "t.gbn", "--json"}).out).Parse(info));
    EXPECT_EQ(info["fields"].items[0]["type"].number, 3);
    EXPECT_EQ(info["fields"].items[1]["type"].number, 17);
}

}  // namespace

#endif  // GBN_CLI_PATH
