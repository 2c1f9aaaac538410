// The client library as a front end uses it: the real plug-in loaded by its
// export names, files made by the test builder, errors as values.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client/gbn_client.h"
#include "support/gbn_builder.h"
#include "support/host_fixture.h"

namespace {

using gbnclient::Error;
using gbnclient::ErrorKind;
using gbnclient::OpenedFile;
using gbnclient::Plugin;
using gbntest::Bytes;
using gbntest::GbnBuilder;

// With no separator in file, find_last_of gives npos; npos + 1 wraps to 0, so the prefix is empty
// and name comes back alone. Both kinds of slash count, since the plug-in path may have either.
std::string Beside(const std::string& file, const std::string& name) {
    return file.substr(0, file.find_last_of("/\\") + 1) + name;
}

// Two lines in two flights. MAG: float64, one value per fid. EM: int16, two
// hits of two values per fid, written as the array form.
Bytes Survey() {
    // The expected values in the tests below rest on these numbers. EM has two hits per fid, so
    // its blocks step by 0.5 where MAG steps by 1.0, and both cover the same fids: 12 values / (2
    // hits * 2 values) = 3 fids, 100 to 102. The second line holds 8 / 4 = 2 fids, 200 and 201.
    return GbnBuilder()
        .Header()
        .Def("MAG", 5)
        .DefArray("EM", 2, 2)
        .Line(10, 0, 0, 1, 2012, 4, 4)
        .Block(0, 5, 100.0, 1.0, std::vector<double>{1.5, 2.5, 3.5})
        .Block(1, 2, 100.0, 0.5, std::vector<int16_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})
        .Line(20, 0, 2, 7, 2013, 12, 31)
        .Block(0, 5, 200.0, 1.0, std::vector<double>{-4.25, 8.0})
        .Block(1, 2, 200.0, 0.5, std::vector<int16_t>{-1, -2, -3, -4, -5, -6, -7, -8})
        .End()
        .bytes();
}

class ClientTest : public gbntest::CleanHostTest {
protected:
    // The base fixture is set up first, then the plug-in is loaded. Taking the stray messages last
    // empties whatever loading left behind, so a test that later expects none sees only its own.
    void SetUp() override {
        CleanHostTest::SetUp();
        const Error e = Plugin::Load(GBN_PLUGIN_PATH, plugin);
        ASSERT_TRUE(e.ok()) << e.text;
        gbnclient::TakeStrayMessages();
    }
    // A failure is recorded with EXPECT, which doesn't stop the test, and the pointer then comes
    // back as Open left it. Callers therefore check it with ASSERT_NE before they use it.
    std::unique_ptr<OpenedFile> Open(const std::string& path) {
        std::unique_ptr<OpenedFile> file;
        const Error e = plugin->Open(path, file);
        EXPECT_TRUE(e.ok()) << path << ": " << e.text;
        return file;
    }
    // As a fixture member it outlives the locals of the test body, so each OpenedFile a test holds
    // is destroyed before this reference is given up.
    std::shared_ptr<Plugin> plugin;
};

TEST_F(ClientTest, LoadResolvesEveryEntryPointOrSaysWhyNot) {
    // The struct is walked as a plain array of pointers. This works only while every member is
    // pointer-sized with nothing between them; a member of another kind would upset both the slot
    // count and the null check.
    const void* const* slot = reinterpret_cast<const void* const*>(&plugin->entries());
    const size_t slots = sizeof(gbnclient::EntryPoints) / sizeof(void*);
    EXPECT_EQ(slots, static_cast<size_t>(gbnclient::EntryPointCount()));
    // The literal is there on purpose: the two counts compared above would change together if an
    // entry were added or dropped. The message checked further down repeats the same 103.
    EXPECT_EQ(gbnclient::EntryPointCount(), 103);
    for (size_t i = 0; i < slots; ++i) EXPECT_NE(slot[i], nullptr) << "entry " << i;

    std::shared_ptr<Plugin> none;
    Error e = Plugin::Load(dir.Path("no-such-plugin.so"), none);
    EXPECT_EQ(e.kind, ErrorKind::Load);
    // rfind with position 0 can match only at the very start, so this is a prefix test. What
    // follows the prefix isn't compared.
    EXPECT_EQ(e.text.rfind("cannot load the plug-in: ", 0), 0u) << e.text;
    EXPECT_EQ(none, nullptr);

    // a real library, but not the plug-in: the stand-in host beside it
#if defined(_WIN32)
    const std::string host = Beside(GBN_PLUGIN_PATH, "gbnhost.dll"), first = "_GetProfileType@4";
#else
    // Here the export name is plain. The Windows branch expects the 32-bit stdcall form, with an
    // underscore in front and the byte count of the arguments after the @.
    const std::string host = Beside(GBN_PLUGIN_PATH, "libgbnhost.so"), first = "GetProfileType";
#endif
    e = Plugin::Load(host, none);
    EXPECT_EQ(e.kind, ErrorKind::MissingEntry) << e.text;
    // Loading doesn't stop at the first gap: all 103 absent entries are counted and only the first
    // is named, so the order of the entry table decides which name appears.
    EXPECT_EQ(e.text, "not the GBN plug-in: 103 entry points missing, the first " + first);
    EXPECT_EQ(none, nullptr);
}

TEST_F(ClientTest, OpenListsFieldsLinesAndFlights) {
    const std::string path = dir.Write("survey.gbn", Survey());
    EXPECT_TRUE(plugin->IsGbn(path));
    std::unique_ptr<OpenedFile> file = Open(path);
    ASSERT_NE(file, nullptr);

    ASSERT_EQ(file->fields().size(), 2u);
    const gbnclient::Field& mag = file->fields()[0];
    const gbnclient::Field& em = file->fields()[1];
    EXPECT_EQ(mag.name, "MAG");
    EXPECT_EQ(mag.attr.DataType, HT_FLOAT64);
    EXPECT_EQ(mag.values, 1);
    // One value of 8 bytes per fid. EM reaches the same 8 by another way: 2 hits * 2 channels * 2
    // bytes.
    EXPECT_EQ(mag.rowBytes, 8);
    EXPECT_EQ(em.name, "EM");
    EXPECT_EQ(em.attr.DataType, HT_INT16);
    EXPECT_EQ(em.attr.HitsPerFid, 2);
    EXPECT_EQ(em.attr.Channels, 2);
    EXPECT_EQ(em.rowBytes, 8);

    const std::vector<gbnclient::Line>& lines = file->lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].number, 10);
    // A stored 0 is listed as 0, while the stored 2 of the other line is listed as 3.
    EXPECT_EQ(lines[0].type, 0);
    EXPECT_EQ(lines[0].flight, 1);
    // Year, month and day are packed into one decimal number: 2012 * 10000 + 4 * 100 + 4.
    EXPECT_EQ(lines[0].date, 20120404);
    EXPECT_EQ(lines[0].startFid, 100);
    // The last fid is inclusive: start 100 with 3 fids ends at 102, not 103.
    EXPECT_EQ(lines[0].endFid, 102);
    EXPECT_EQ(lines[1].number, 20);
    EXPECT_EQ(lines[1].type, 3);  // stored as 2, the host counts from 1
    EXPECT_EQ(lines[1].flight, 7);
    EXPECT_EQ(lines[1].date, 20131231);
    EXPECT_EQ(lines[1].fids(), 2);
    // Rows are numbered through the whole file, not per line. The first line takes rows 0 to 2, so
    // this one starts at 3.
    EXPECT_EQ(lines[1].startRow, 3);

    ASSERT_EQ(file->flights().size(), 2u);
    EXPECT_EQ(file->flights()[1].flight, 7);
    EXPECT_EQ(file->flights()[1].date, 20131231);
    EXPECT_EQ(file->flights()[1].startFid, 200);
    EXPECT_EQ(file->flights()[1].endFid, 201);

    // With true the type is left out of the match, so 0 finds a line whose type is 3. With false
    // the type must be equal, in the host's counting: 3 matches and 0 doesn't. No match is an
    // empty list, not an error.
    EXPECT_EQ(file->FindLines(20, true, 0).size(), 1u);
    EXPECT_EQ(file->FindLines(20, false, 3).size(), 1u);
    EXPECT_TRUE(file->FindLines(20, false, 0).empty());
    EXPECT_TRUE(file->FindLines(99, true, 0).empty());
}

TEST_F(ClientTest, TypedReadsViewsAndTheirRefusals) {
    std::unique_ptr<OpenedFile> file = Open(dir.Write("survey.gbn", Survey()));
    ASSERT_NE(file, nullptr);
    const gbnclient::Field* mag = nullptr;
    const gbnclient::Field* em = nullptr;
    ASSERT_TRUE(file->FindField("MAG", mag).ok());
    ASSERT_TRUE(file->FindField("EM", em).ok());
    const std::vector<gbnclient::Line>& lines = file->lines();

    // lines out of order, so the client has to move the host's current line
    std::vector<double> d;
    ASSERT_TRUE(file->Read(lines[1], *mag, 200, 201, d).ok());
    EXPECT_EQ(d, (std::vector<double>{-4.25, 8.0}));
    ASSERT_TRUE(file->Read(lines[0], *mag, 101, 102, d).ok());
    EXPECT_EQ(d, (std::vector<double>{2.5, 3.5}));
    std::vector<int32_t> wide;
    // Fid 101 is the second row of the line. At four values per row it skips 1 to 4 and gives 5 to
    // 8, hits and channels flattened in stored order and widened from int16 to int32.
    ASSERT_TRUE(file->Read(lines[0], *em, 101, 101, wide).ok());
    EXPECT_EQ(wide, (std::vector<int32_t>{5, 6, 7, 8}));
    std::vector<float> f;
    ASSERT_TRUE(file->Read(lines[1], *em, 200, 201, f).ok());
    EXPECT_EQ(f, (std::vector<float>{-1, -2, -3, -4, -5, -6, -7, -8}));

    // a caller that moves the host's line behind the client's back
    ASSERT_TRUE(file->Read(lines[0], *mag, 100, 100, d).ok());
    _LineIndex moved;
    // The last read left the client on the first line, and this direct call moves the host to the
    // second. The next read asks for that second line and must still get its values.
    ASSERT_TRUE(plugin->entries().RLineInd(file->handle(), lines[1].lineNo, &moved));
    ASSERT_TRUE(file->Read(lines[1], *mag, 201, 201, d).ok());
    EXPECT_EQ(d, std::vector<double>{8.0});
    ASSERT_TRUE(plugin->entries().RLineInd(file->handle(), -1, &moved));
    // Here the reads before and after ask for the same line, so a remembered position would seem
    // still good although the direct call has changed the host's state. Code that calls such
    // entries itself has to tell the client this way before it reads again.
    file->ForgetCurrentLine();
    ASSERT_TRUE(file->Read(lines[1], *mag, 200, 200, d).ok());
    EXPECT_EQ(d, std::vector<double>{-4.25});

    std::vector<unsigned char> stored;
    // No conversion here: the result is the column's own bytes, little-endian, 12 values * 2
    // bytes. The view below must show the same 24 bytes.
    ASSERT_TRUE(file->ReadStored(lines[0], *em, 100, 102, stored).ok());
    EXPECT_EQ(stored, gbntest::ValuesLE(std::vector<int16_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    gbnclient::ColumnView view;
    ASSERT_TRUE(file->View(lines[0], *em, view).ok());
    EXPECT_EQ(view.fids, 3);
    EXPECT_EQ(view.valuesPerFid, 4);
    EXPECT_EQ(view.hostType, HT_INT16);
    // 3 fids * 4 values * 2 bytes. This is an ASSERT because the next line builds a range from the
    // pointer and this length.
    ASSERT_EQ(view.bytes(), 24);
    EXPECT_EQ(Bytes(view.data, view.data + view.bytes()), stored);
    // The same view object is filled again, so nothing of the EM column, neither pointer nor
    // length, may remain in it.
    ASSERT_TRUE(file->View(lines[1], *mag, view).ok());
    EXPECT_EQ(Bytes(view.data, view.data + view.bytes()), gbntest::ValuesLE(std::vector<double>{-4.25, 8.0}));

    const gbnclient::Field* none = nullptr;
    Error e = file->FindField("NOPE", none);
    EXPECT_EQ(e.kind, ErrorKind::NotFound);
    EXPECT_EQ(e.text, "no field named NOPE");
    EXPECT_EQ(none, nullptr);

    // The output is given a known value first, so a refused read that clears or resizes it would
    // show.
    d = {42};
    e = file->Read(lines[0], *mag, 99, 101, d);
    EXPECT_EQ(e.kind, ErrorKind::Argument);
    EXPECT_EQ(e.text, "fids 99 to 101 are not within line 10 (100 to 102)");
    EXPECT_EQ(d, std::vector<double>{42}) << "a failed read leaves its output";
    // Line and Field are plain copies that a caller can alter or keep from another file. Read has
    // to check them against the open file: index 5 doesn't exist among two lines, and GAM below
    // isn't a field of it.
    gbnclient::Line stranger = lines[1];
    stranger.index = 5;
    EXPECT_EQ(file->Read(stranger, *mag, 200, 201, d).kind, ErrorKind::NotFound);
    gbnclient::Field renamed = *mag;
    renamed.name = "GAM";
    EXPECT_EQ(file->Read(lines[0], renamed, 100, 100, d).kind, ErrorKind::NotFound);
    double one[2];
    // The raw overload is told the size of its buffer. Three fids need 3 * 8 = 24 bytes and the
    // array has 16, so it must refuse before it writes.
    EXPECT_EQ(file->Read(lines[0], *mag, 100, 102, HT_FLOAT64, one, sizeof one).kind, ErrorKind::Argument);
}

TEST_F(ClientTest, BadFilesGiveTheHostsCodeAndWhere) {
    GbnBuilder cut;
    cut.Header().Def("A", 3).Line(1, 0, 0, 1, 2012, 1, 1);
    // Taken before the block is added, so it is the offset of the block record's first byte, which
    // the error has to report.
    const int64_t blockAt = static_cast<int64_t>(cut.size());
    // The header announces 4 int32 values, 16 bytes, but only 2 values, 8 bytes, follow.
    cut.Block(0, 3, 1.0, 1.0, 4, gbntest::ValuesLE(std::vector<int32_t>{1, 2}));
    struct Case {
        const char* name;
        Bytes bytes;
        int code;
        // -1 means that the case makes no claim about the position; the loop then skips that
        // check.
        int64_t byte;
    };
    const std::vector<Case> cases = {
        {"not GBN", GbnBuilder().Raw({'h', 'e', 'l', 'l', 'o', '\n'}).bytes(), 1000203, -1},
        {"attribute first", GbnBuilder().Header().Attr("LABEL", "x").Def("A", 3).bytes(), 1000403, -1},
        {"values cut short", cut.bytes(), 1000108, blockAt},
    };
    for (const Case& c : cases) {
        std::unique_ptr<OpenedFile> file;
        const Error e = plugin->Open(dir.Write("bad.gbn", c.bytes), file);
        EXPECT_EQ(e.kind, ErrorKind::Host) << c.name;
        EXPECT_EQ(e.code, c.code) << c.name << ": " << e.text;
        // ASSERT, because the next line takes the first message without looking at the size.
        ASSERT_FALSE(e.messages.empty()) << c.name;
        EXPECT_EQ(e.messages[0].code, c.code) << c.name;
        EXPECT_FALSE(e.text.empty()) << c.name;
        if (c.byte >= 0) {
            EXPECT_EQ(e.where.byte, c.byte) << c.name << ": " << e.text;
        }
        EXPECT_EQ(file, nullptr) << c.name;
    }
    // Opening has to move the host's messages into the Error it returns. Any left behind would
    // turn up here and could be blamed on a later call.
    EXPECT_TRUE(gbnclient::TakeStrayMessages().empty()) << "every message belongs to its error";

    std::unique_ptr<OpenedFile> file;
    const Error missing = plugin->Open(dir.Path("nothing-here.gbn"), file);
    // An absent file has a kind of its own, apart from the Host errors for files that were found
    // but refused.
    EXPECT_EQ(missing.kind, ErrorKind::NotFound);
    EXPECT_EQ(missing.text, "no such file");
}

TEST_F(ClientTest, WhereIsTakenFromTheMessageWords) {
    // -1 stands for a part the text doesn't name. A number counts only straight after the whole
    // word: "3 channels" and "kilobyte 5" give nothing. When a word comes twice the first wins, so
    // channel is 7 and not 2.
    struct Case {
        const char* text;
        int64_t byte, line, channel;
    };
    const Case cases[] = {
        {"the data block at byte 4021 of line 30 is for channel 7 where channel 2 is due", 4021, 30, 7},
        {"the line header at byte 12 is cut short", 12, -1, -1},
        {"the file has 3 channels", -1, -1, -1},
        {"a kilobyte 5 is no byte", -1, -1, -1},
        {"", -1, -1, -1},
    };
    for (const Case& c : cases) {
        const gbnclient::Where w = gbnclient::ParseWhere(c.text);
        EXPECT_EQ(w.byte, c.byte) << c.text;
        EXPECT_EQ(w.line, c.line) << c.text;
        EXPECT_EQ(w.channel, c.channel) << c.text;
    }
}

TEST_F(ClientTest, SaveWritesChosenFieldsAndReplacesOnlyWhenWhole) {
    std::unique_ptr<OpenedFile> file = Open(dir.Write("survey.gbn", Survey()));
    ASSERT_NE(file, nullptr);
    const std::string out = dir.Path("out.gbn");
    {
        // An unrelated file is put at the target, so the save has to replace something, not just
        // create it.
        std::FILE* old = std::fopen(out.c_str(), "wb");
        std::fputs("older file", old);
        std::fclose(old);
    }
    ASSERT_TRUE(file->Save(out, {file->fields()[1]}).ok());
    // Kept for the end of the test, where a refused save to the same path must leave exactly these
    // bytes.
    const Bytes written = gbntest::ReadFileBytes(out);
    std::unique_ptr<OpenedFile> saved = Open(out);
    ASSERT_NE(saved, nullptr);
    ASSERT_EQ(saved->fields().size(), 1u);
    EXPECT_EQ(saved->fields()[0].name, "EM");
    ASSERT_EQ(saved->lines().size(), 2u);
    std::vector<int16_t> em;
    ASSERT_TRUE(saved->Read(saved->lines()[1], saved->fields()[0], 200, 201, em).ok());
    EXPECT_EQ(em, (std::vector<int16_t>{-1, -2, -3, -4, -5, -6, -7, -8}));
    // Closes the saved copy before its path is used as a target again.
    saved.reset();

    // reads after a save still find their lines
    std::vector<double> d;
    // Reads MAG, which wasn't among the saved fields, to show that saving a selection leaves the
    // open file with all its fields and lines.
    ASSERT_TRUE(file->Read(file->lines()[0], file->fields()[0], 100, 100, d).ok());
    EXPECT_EQ(d, std::vector<double>{1.5});

    Error e = file->Save(dir.Path("no-such-dir/out.gbn"), file->fields());
    EXPECT_EQ(e.kind, ErrorKind::System) << e.text;
    EXPECT_EQ(e.text.rfind("cannot be written", 0), 0u) << e.text;
    // An empty field list is refused as an Argument error, while the missing directory above gives
    // a System error.
    e = file->Save(out, {});
    EXPECT_EQ(e.kind, ErrorKind::Argument);
    EXPECT_EQ(gbntest::ReadFileBytes(out), written) << "a refused save leaves the file as it was";
}

// A table with the types whose saving converts them, read back as numbers.
TEST_F(ClientTest, SaveTableWritesColumnsThatReadBack) {
    gbnclient::Table t;
    // The numbers after the type are hits per fid and values per hit, so EM has four values per
    // fid; the other two columns keep the defaults of one.
    t.fields = {{"U8", HT_UINT8}, {"U32", HT_UINT32}, {"EM", HT_INT16, 2, 2}};
    t.fields[2].label = "\xe7\xa3\x81\xe5\x9c\xba ppm";  // "磁场 ppm", two characters GBK holds
    t.flights = {{3, 20240312}};
    // Fids are inclusive at both ends: 10 to 11 is two fids and 20 to 20 is one, three in all.
    // Every column below has to supply three fids, the lines following one another without a gap.
    t.lines = {{1010, 0, 3, 10, 11}, {1020, 2, 4, 20, 20}};  // flight 4 is not listed: date 0
    const std::vector<uint8_t> u8 = {0, 255, 7};
    // The first value is the largest uint32. It doesn't fit an int32 and a float would round it,
    // so reading it back as 4294967295.0 shows that the conversion lost nothing.
    const std::vector<uint32_t> u32 = {4294967295u, 1, 2};
    std::vector<int16_t> emValues;
    // The values run from -500 to 600. The second line's only fid owns indexes 8 to 11, which
    // gives 300, 400, 500 and 600.
    for (int i = 0; i < 12; ++i) emValues.push_back(static_cast<int16_t>(i * 100 - 500));
    // The table holds bare pointers, so the three vectors must stay alive and unchanged until
    // SaveTable returns. The sizes are in bytes: 3, 12 and 24.
    t.values = {u8.data(), u32.data(), emValues.data()};
    t.valueBytes = {u8.size(), u32.size() * 4, emValues.size() * 2};
    const std::string out = dir.Path("table.gbn");
    const Error e = gbnclient::SaveTable(*plugin, t, out);
    ASSERT_TRUE(e.ok()) << e.text;

    std::unique_ptr<OpenedFile> file = Open(out);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(file->lines().size(), 2u);
    const gbnclient::Line& first = file->lines()[0];
    const gbnclient::Line& second = file->lines()[1];
    EXPECT_EQ(first.number, 1010);
    EXPECT_EQ(first.flight, 3);
    EXPECT_EQ(first.date, 20240312);
    EXPECT_EQ(first.startFid, 10);
    EXPECT_EQ(first.endFid, 11);
    EXPECT_EQ(second.number, 1020);
    EXPECT_EQ(second.type, 2);
    EXPECT_EQ(second.flight, 4);
    EXPECT_EQ(second.date, 0);
    ASSERT_EQ(file->fields().size(), 3u);
    EXPECT_EQ(file->fields()[0].label, "");
    // The label comes back as the same UTF-8 bytes, whatever encoding it had in the file.
    EXPECT_EQ(file->fields()[2].label, "\xe7\xa3\x81\xe5\x9c\xba ppm");
    std::vector<double> v;
    ASSERT_TRUE(file->Read(first, file->fields()[0], 10, 11, v).ok());
    EXPECT_EQ(v, (std::vector<double>{0, 255}));
    ASSERT_TRUE(file->Read(second, file->fields()[1], 20, 20, v).ok());
    EXPECT_EQ(v, std::vector<double>{2});
    ASSERT_TRUE(file->Read(first, file->fields()[1], 10, 10, v).ok());
    EXPECT_EQ(v, std::vector<double>{4294967295.0});
    std::vector<int16_t> em;
    ASSERT_TRUE(file->Read(second, file->fields()[2], 20, 20, em).ok());
    EXPECT_EQ(em, (std::vector<int16_t>{300, 400, 500, 600}));
}

TEST_F(ClientTest, SaveTableRefusesBadColumnsBeforeWriting) {
    // Every column of every table points at these 16 bytes, so this vector has to outlive the
    // loop. Two doubles fit a line of two fids, so the sizes agree except where a case is meant to
    // break them.
    const std::vector<double> two = {1, 2};
    struct Case {
        const char* name;
        gbnclient::Table table;
        std::string message;
    };
    auto table = [&](std::vector<gbnclient::FieldSpec> fields, std::vector<gbnclient::LineSpec> lines,
                     std::vector<gbnclient::FlightSpec> flights = {}) {
        gbnclient::Table t;
        t.fields = fields;
        t.lines = lines;
        t.flights = flights;
        for (size_t i = 0; i < fields.size(); ++i) {
            t.values.push_back(two.data());
            t.valueBytes.push_back(16);
        }
        return t;
    };
    const gbnclient::LineSpec line = {1, 0, 1, 1, 2};
    // Each table has one fault, so the message shows which check answered. The lengths sit one
    // past their limit: a name of 32 bytes against 31, a label of 128 against 127. For too few
    // values, fids 1 to 3 need 24 bytes and get 16.
    const std::vector<Case> cases = {
        {"no name", table({{"", HT_FLOAT64}}, {line}), "a field has no name"},
        {"named twice", table({{"A", HT_FLOAT64}, {"A", HT_FLOAT64}}, {line}), "field A is named twice"},
        {"blank in the name", table({{"A B", HT_FLOAT64}}, {line}), "field name A B has blanks"},
        {"long name", table({{std::string(32, 'N'), HT_FLOAT64}}, {line}), "is longer than 31 bytes"},
        {"not a type", table({{"A", 9}}, {line}), "9 is not a host type code"},
        {"no hits", table({{"A", HT_FLOAT64, 0}}, {line}), "is not a shape the host holds"},
        {"long label", table({{"A", HT_FLOAT64, 1, 1, -1, -1, 0, std::string(128, 'L')}}, {line}),
         "the label of field A is longer than 127 bytes"},
        {"fids backwards", table({{"A", HT_FLOAT64}}, {{1, 0, 1, 5, 4}}), "line 1: fids 5 to 4 run backwards"},
        {"line twice", table({{"A", HT_FLOAT64}}, {{1, 0, 1, 1, 1}, {1, 0, 1, 2, 2}}), "line 1:0 is named twice"},
        {"bad date", table({{"A", HT_FLOAT64}}, {line}, {{1, 123456789}}), "date 123456789 is not of the form"},
        {"too few values", table({{"A", HT_FLOAT64}}, {{1, 0, 1, 1, 3}}), "16 bytes of values where its lines hold 24"},
        // what would be written but not read back
        {"int64", table({{"A", HT_INT64}}, {line}), "do not read 64-bit integer channels back"},
        {"uint64", table({{"A", HT_UINT64}}, {line}), "do not read 64-bit integer channels back"},
        {"no line", table({{"A", HT_FLOAT64}}, {}), "a GBN file needs at least one line"},
        {"line type -2^31", table({{"A", HT_FLOAT64}}, {{1, INT32_MIN, 1, 1, 2}}), "line type -2147483648 cannot be stored"},
    };
    const std::string out = dir.Path("refused.gbn");
    for (const Case& c : cases) {
        const Error e = gbnclient::SaveTable(*plugin, c.table, out);
        EXPECT_EQ(e.kind, ErrorKind::Argument) << c.name << ": " << e.text;
        // The expected text is only a fragment, so it may stand anywhere in the message.
        EXPECT_NE(e.text.find(c.message), std::string::npos) << c.name << ": " << e.text;
        // All cases share one target path, so this runs after each of them: a file left by any
        // case shows up under its own name.
        EXPECT_TRUE(gbntest::ReadFileBytes(out).empty()) << c.name;
    }
}

}  // namespace
