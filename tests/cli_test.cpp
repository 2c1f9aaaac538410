// The `gbn` program run as a user runs it: a subprocess, its output and its
// exit status.
#if defined(GBN_CLI_PATH)

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/gbn_builder.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using gbntest::GbnBuilder;
using gbntest::TempDir;

struct Result {
    int status = -1;
    std::string out, err;
};

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string BinDir() {
    const std::string cli = GBN_CLI_PATH;
    return cli.substr(0, cli.find_last_of("/\\") + 1);
}

class CliTest : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(_WIN32)
        GTEST_SKIP() << "the program is run as a subprocess with POSIX calls; the native build runs these";
#endif
    }

    // Runs a program with the arguments, standard input empty.
    Result Exec(const std::string& program, const std::vector<std::string>& args) {
        Result run;
#if defined(_WIN32)
        (void)program;
        (void)args;
#else
        const std::string outPath = dir.Path("stdout.txt"), errPath = dir.Path("stderr.txt");
        const pid_t pid = fork();
        if (pid == 0) {
            const int in = open("/dev/null", O_RDONLY);
            const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (in < 0 || out < 0 || err < 0 || chdir(dir.dir().c_str()) != 0) _exit(127);
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(program.c_str()));
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        int wstatus = 0;
        if (pid > 0 && waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
        run.out = ReadText(outPath);
        run.err = ReadText(errPath);
#endif
        return run;
    }
    Result Gbn(const std::vector<std::string>& args) { return Exec(GBN_CLI_PATH, args); }

    // The bundled example converted to GBN, in this test's directory.
    std::string ExampleGbn() {
        const std::string gbn = dir.Path("survey.gbn");
        const Result r = Gbn({"convert", ExampleCsv(), gbn, "--hits", "EM=2"});
        EXPECT_EQ(r.status, 0) << r.err;
        return gbn;
    }
    static std::string ExampleCsv() { return std::string(GBN_SOURCE_DIR) + "/examples/survey.csv"; }

    TempDir dir;
};

// ---- a small JSON reader, enough to take `info --json` apart ----

struct Json {
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    double number = 0;
    std::string text;
    std::vector<Json> items;
    std::map<std::string, Json> members;
    const Json& operator[](const std::string& key) const {
        static const Json missing;
        auto it = members.find(key);
        return it == members.end() ? missing : it->second;
    }
};

class JsonParser {
public:
    explicit JsonParser(const std::string& s) : m_s(s) {}
    // False unless the whole text is exactly one JSON value.
    bool Parse(Json& out) {
        if (!Value(out)) return false;
        Space();
        return m_i == m_s.size();
    }

private:
    void Space() {
        while (m_i < m_s.size() && std::isspace(static_cast<unsigned char>(m_s[m_i]))) ++m_i;
    }
    bool Eat(char c) {
        Space();
        if (m_i < m_s.size() && m_s[m_i] == c) return ++m_i, true;
        return false;
    }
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
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c == '\\') {
                if (m_i >= m_s.size()) return false;
                const char e = m_s[m_i++];
                if (e == 'u') {
                    if (m_i + 4 > m_s.size()) return false;
                    c = static_cast<char>(std::stoi(m_s.substr(m_i, 4), nullptr, 16));
                    m_i += 4;
                } else {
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
    bool Value(Json& v) {
        Space();
        if (m_i >= m_s.size()) return false;
        const char c = m_s[m_i];
        if (c == '{') {
            v.kind = Json::Object;
            ++m_i;
            if (Eat('}')) return true;
            do {
                std::string key;
                Json member;
                if (!Str(key) || !Eat(':') || !Value(member)) return false;
                if (!v.members.emplace(key, member).second) return false;
            } while (Eat(','));
            return Eat('}');
        }
        if (c == '[') {
            v.kind = Json::Array;
            ++m_i;
            if (Eat(']')) return true;
            do {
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
    bool wellFormed = false;
    std::string root;
    std::map<std::string, int> elements;  // count per name
    std::vector<std::string> texts;       // contents of <text> elements
    std::vector<std::string> points;      // points of each <polyline>
};

Xml ParseXml(const std::string& s) {
    Xml x;
    std::vector<std::string> open;
    size_t i = 0;
    std::string pendingText;
    bool inText = false;
    while (i < s.size()) {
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
            if (open.empty() || open.back() != name) return x;
            if (name == "text") x.texts.push_back(pendingText), inText = false;
            open.pop_back();
            continue;
        }
        const bool selfClosing = !tag.empty() && tag.back() == '/';
        if (selfClosing) tag.pop_back();
        const std::string name = tag.substr(0, tag.find_first_of(" \t\r\n"));
        if (name.empty()) return x;
        // attribute values are quoted in pairs
        size_t quotes = 0;
        for (char c : tag) quotes += c == '"';
        if (quotes % 2) return x;
        if (open.empty()) {
            if (!x.root.empty()) return x;
            x.root = name;
        }
        ++x.elements[name];
        if (name == "polyline") {
            const size_t p = tag.find("points=\"");
            if (p != std::string::npos) x.points.push_back(tag.substr(p + 8, tag.find('"', p + 8) - p - 8));
        }
        if (!selfClosing) {
            open.push_back(name);
            if (name == "text") inText = true, pendingText.clear();
        }
    }
    x.wellFormed = open.empty() && !x.root.empty();
    return x;
}

// ---- the example, end to end ----

TEST_F(CliTest, ExampleIsWhatTheGeneratorMakesAndSurvivesDumpConvertDump) {
    const Result made = Exec(BinDir() + "gbn-make-survey", {dir.Path("made.csv")});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string example = ReadText(ExampleCsv());
    ASSERT_FALSE(example.empty());
    EXPECT_EQ(ReadText(dir.Path("made.csv")), example) << "examples/survey.csv is stale: rerun the generator";

    const std::string gbn = ExampleGbn();
    const Result first = Gbn({"dump", gbn});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, example);

    WriteText(dir.Path("dumped.csv"), first.out);
    ASSERT_EQ(Gbn({"convert", "dumped.csv", "again.gbn"}).status, 0);
    const Result second = Gbn({"dump", "again.gbn"});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out, first.out);
}

TEST_F(CliTest, ProbeTellsGbnFilesFromOthers) {
    const std::string gbn = ExampleGbn();
    const Result r = Gbn({"probe", gbn, ExampleCsv(), "missing.gbn", "missing.txt"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, gbn + ": GBN\n" + ExampleCsv() + ": not GBN\nmissing.gbn: GBN\nmissing.txt: not GBN\n");
}

TEST_F(CliTest, InfoJsonDescribesTheExample) {
    const Result r = Gbn({"info", ExampleGbn(), "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    Json info;
    ASSERT_TRUE(JsonParser(r.out).Parse(info)) << r.out;
    ASSERT_EQ(info.kind, Json::Object);
    EXPECT_EQ(info.members.size(), 3u);

    const Json& fields = info["fields"];
    ASSERT_EQ(fields.items.size(), 6u);
    std::vector<std::string> names;
    for (const Json& f : fields.items) names.push_back(f["name"].text);
    EXPECT_EQ(names, (std::vector<std::string>{"TIME", "X", "Y", "ALT", "MAG", "EM"}));
    const Json& mag = fields.items[4];
    EXPECT_EQ(mag["type"].number, 18);
    EXPECT_EQ(mag["type_bytes"].number, 8);
    EXPECT_EQ(mag["show_decimals"].number, 2);
    const Json& em = fields.items[5];
    EXPECT_EQ(em["type"].number, 3);  // small integers take the smallest type that holds them
    EXPECT_EQ(em["type_bytes"].number, 2);
    EXPECT_EQ(em["hits_per_fid"].number, 2);
    EXPECT_EQ(em["channels"].number, 4);
    for (const char* key : {"class_code", "show_width"}) EXPECT_EQ(em[key].kind, Json::Number) << key;

    const Json& lines = info["lines"];
    ASSERT_EQ(lines.items.size(), 6u);
    const Json& tie = lines.items[5];
    EXPECT_EQ(tie["line"].number, 9010);
    EXPECT_EQ(tie["line_type"].number, 2);
    EXPECT_EQ(tie["flight"].number, 2);
    EXPECT_EQ(tie["start_fid"].number, 2600);
    EXPECT_EQ(tie["end_fid"].number, 2659);

    const Json& flights = info["flights"];
    ASSERT_EQ(flights.items.size(), 2u);
    EXPECT_EQ(flights.items[0]["date"].number, 20240312);
    EXPECT_EQ(flights.items[0]["start_fid"].number, 1000);
    EXPECT_EQ(flights.items[0]["end_fid"].number, 1839);
    EXPECT_EQ(flights.items[1]["flight"].number, 2);
    EXPECT_EQ(flights.items[1]["date"].number, 20240313);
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
    EXPECT_EQ(header, "line,line_type,flight,date,fid,EM[0],EM[1],EM[2],EM[3],EM[4],EM[5],EM[6],EM[7],MAG");
    int n = 0;
    while (std::getline(rows, row)) {
        const std::string keys = "9010,2,2,20240313," + std::to_string(2600 + n) + ",";
        EXPECT_EQ(row.compare(0, keys.size(), keys), 0) << row;
        EXPECT_EQ(std::count(row.begin(), row.end(), ','), 13) << row;
        ++n;
    }
    EXPECT_EQ(n, 60);

    EXPECT_EQ(Gbn({"dump", gbn, "--line", "9010:0"}).status, 1);
    const Result missing = Gbn({"dump", gbn, "--fields", "NOPE"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("no field named NOPE"), std::string::npos) << missing.err;
}

TEST_F(CliTest, ConvertKeepsChosenFieldsOfAGbnFile) {
    ASSERT_EQ(Gbn({"convert", ExampleGbn(), "part.gbn", "--fields", "MAG,X"}).status, 0);
    const Result whole = Gbn({"dump", "survey.gbn", "--fields", "MAG,X"});
    const Result part = Gbn({"dump", "part.gbn"});
    ASSERT_EQ(part.status, 0) << part.err;
    EXPECT_EQ(part.out, whole.out);
}

TEST_F(CliTest, CsvTypesAreInferredOrGiven) {
    WriteText(dir.Path("types.csv"),
              "line,fid,I8,I16,I32,REAL,NEGZERO,F32,A[0],A[1],A[2],A[3]\n"
              "7,1,-128,300,70000,1,-0,0.1,1,2,3,4\n"
              "7,2,127,-5,0,2.5,0,1e-3,5,6,7,8\n");
    const Result conv = Gbn({"convert", "types.csv", "types.gbn", "--type", "F32=17", "--hits", "A=2"});
    ASSERT_EQ(conv.status, 0) << conv.err;
    const Result r = Gbn({"info", "types.gbn", "--json"});
    Json info;
    ASSERT_TRUE(JsonParser(r.out).Parse(info)) << r.out;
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

// Lines far longer than the chunks the program reads and writes at a time.
TEST_F(CliTest, LongLinesCrossChunkBoundaries) {
    const int fids = 2500, values = 1000;  // 8000 bytes a fid as float64: about 1050 fids a chunk
    std::string csv = "line,line_type,flight,date,fid";
    for (int k = 0; k < values; ++k) csv += ",A[" + std::to_string(k) + "]";
    csv += '\n';
    for (int f = 0; f < fids; ++f) {
        csv += "5,0,3,20200101," + std::to_string(f);
        for (int k = 0; k < values; ++k) csv += "," + std::to_string((f * 7 + k) % 97);
        csv += '\n';
    }
    WriteText(dir.Path("long.csv"), csv);
    const Result conv = Gbn({"convert", "long.csv", "long.gbn", "--type", "A=18"});
    ASSERT_EQ(conv.status, 0) << conv.err;
    const Result dump = Gbn({"dump", "long.gbn"});
    ASSERT_EQ(dump.status, 0) << dump.err;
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
    const std::vector<Case> cases = {
        {"not GBN", GbnBuilder().Raw({'h', 'e', 'l', 'l', 'o', '\n'}).bytes(), ": error 1000203: "},
        {"attribute first", GbnBuilder().Header().Attr("LABEL", "x").Def("A", 3).bytes(), ": error 1000403: "},
        {"block cut short",
         GbnBuilder().Header().Def("A", 3).Line(1, 0, 0, 1, 2020, 1, 1).Block(0, 3, 0.0, 1.0, 4, {1, 2}).bytes(),
         ": error 1000108: "},
    };
    for (const Case& c : cases) {
        const std::string path = dir.Write("bad.gbn", c.bytes);
        for (const char* command : {"info", "dump"}) {
            const Result r = Gbn({command, path});
            EXPECT_EQ(r.status, 1) << c.name << " " << command;
            EXPECT_NE(r.err.find("gbn: " + path + c.message), std::string::npos) << c.name << ": " << r.err;
        }
    }
    const Result missing = Gbn({"info", "nothing-here.gbn"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "gbn: nothing-here.gbn: no such file\n");
}

TEST_F(CliTest, UsageErrorsExitWith2) {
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
    EXPECT_GT(version.out.size(), 6u);
}

TEST_F(CliTest, PluginIsFoundBesideTheProgramOrGivenByPath) {
    const std::string gbn = ExampleGbn();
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
    for (const Case& c : {Case{"MAG", "1030", 1, 1600, 1839}, Case{"EM", "9010:2", 4, 2600, 2659}}) {
        const Result r = Gbn({"plot", gbn, "--field", c.field, "--line", c.line, "-o", "plot.svg"});
        ASSERT_EQ(r.status, 0) << r.err;
        const Xml svg = ParseXml(ReadText(dir.Path("plot.svg")));
        ASSERT_TRUE(svg.wellFormed) << c.field;
        EXPECT_EQ(svg.root, "svg");
        EXPECT_EQ(svg.elements.at("polyline"), c.polylines) << c.field;
        for (const std::string& points : svg.points) EXPECT_GT(std::count(points.begin(), points.end(), ','), 50);

        // a title that names file, line and field, and numeric fid labels within the line
        const std::string title = gbn + ": line " + c.line + ", " + c.field;
        EXPECT_NE(std::find(svg.texts.begin(), svg.texts.end(), title), svg.texts.end()) << title;
        int fidLabels = 0;
        for (const std::string& t : svg.texts) {
            char* end = nullptr;
            const double v = std::strtod(t.c_str(), &end);
            if (end != t.c_str() && *end == 0 && v >= c.firstFid && v <= c.lastFid && v == static_cast<int>(v))
                ++fidLabels;
        }
        EXPECT_GE(fidLabels, 3) << c.field;
        EXPECT_NE(std::find(svg.texts.begin(), svg.texts.end(), "fid"), svg.texts.end());
    }

    const Result toStdout = Gbn({"plot", gbn, "--field", "ALT", "--line", "1010"});
    EXPECT_EQ(toStdout.status, 0);
    EXPECT_TRUE(ParseXml(toStdout.out).wellFormed);
    EXPECT_EQ(Gbn({"plot", gbn, "--field", "ALT", "--line", "4242"}).status, 1);
}

}  // namespace

#endif  // GBN_CLI_PATH
