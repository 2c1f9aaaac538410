// The text header and the channel table of a written GBN file, byte for
// byte, and what a failed write leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "gbn/gbn_file.h"
#include "writer_fixture.h"

using namespace writertest;

namespace {

// Drives the head writer on its own: WriteHead writes one file from a source and a field list, and
// the tests pick the returned bytes apart. The header carries the current date and time, so its
// exact text is not known beforehand; before and after bracket the write, and MatchingHead takes
// both.
class HeadTest : public WriterTest {
protected:
    // Runs the head writer alone on a new file and gives back what it wrote.
    Bytes WriteHead(MemorySource& source, std::vector<_FieldAttribute> fields, bool* result = nullptr) {
        // The name is the same on each call, so QX_NewFile has to start the file empty: in the
        // first test a 12-character source name follows one of 100, and leftover bytes would break
        // the size check.
        const std::string path = dir.Path("head.gbn");
        CGBNFile writer;
        EXPECT_TRUE(QX_NewFile(&writer.FileHandle, path.c_str(), 514));
        before = std::time(nullptr);
        const bool ok = writer.WFileHead(source.handle(), static_cast<int>(fields.size()), fields.data());
        after = std::time(nullptr);
        EXPECT_TRUE(QX_CloseFile(writer.FileHandle));
        writer.FileHandle = nullptr;
        if (result) *result = ok;
        return gbntest::ReadFileBytes(path);
    }
    // Overwritten by each WriteHead call, so a test has to match one result before it writes the
    // next.
    std::time_t before = 0, after = 0;
};

TEST_F(HeadTest, TextHeaderIsExactAndCarriesTheWholeSourceName) {
    for (const std::string& name : {std::string("survey.gdb"), std::string(100, 'n'), std::string("/data/L1.gdb")}) {
        SCOPED_TRACE(name.size());
        MemorySource source(name);
        bool ok = false;
        const Bytes bytes = WriteHead(source, {}, &ok);
        EXPECT_TRUE(ok);
        const Bytes head = MatchingHead(bytes, name, before, after);
        ASSERT_FALSE(head.empty()) << std::string(bytes.begin(), bytes.end());
        EXPECT_EQ(bytes.size(), head.size()) << "nothing follows the terminator when there are no fields";
        // the separator does not stretch with the name
        const std::string text(bytes.begin(), bytes.end());
        // Two checks are needed: this one finds 80 dashes between line ends with the 0x1A
        // terminator behind them, the next rules out a longer run anywhere.
        EXPECT_NE(text.find("\r\n" + std::string(80, '-') + "\r\n\x1A"), std::string::npos);
        EXPECT_EQ(text.find(std::string(81, '-')), std::string::npos);
    }
}

TEST_F(HeadTest, MagDefinitionByteForByte) {
    MemorySource source;
    const Bytes bytes = WriteHead(source, {Field("MAG", HT_FLOAT64, 1, 1, 10, 2)});
    const Bytes head = MatchingHead(bytes, "survey.gdb", before, after);
    ASSERT_FALSE(head.empty());
    // The record is 81 bytes: type 1, the name zero-filled to 64 bytes, then four little-endian
    // integers, which are GBN type 5 for HT_FLOAT64, the reserved 0, display width 10 and 2
    // decimals.
    Bytes expected = {1, 'M', 'A', 'G'};
    expected.resize(1 + 64, 0);
    for (int v : {5, 0, 10, 2}) {
        unsigned char b[4];
        le::put_i32(b, v);
        expected.insert(expected.end(), b, b + 4);
    }
    EXPECT_EQ(Bytes(bytes.begin() + head.size(), bytes.end()), expected);
}

TEST_F(HeadTest, DefinitionFormsAndNumbers) {
    // recordType follows from the array width: a width of 1 gives the short form 1, the other
    // widths in the table, 0 included, give form 4, which stores the width. For form 1 the width
    // member is not compared.
    struct Case {
        _FieldAttribute field;
        int recordType;
        int32_t gbnType, width, showWidth, showDecimals;
    };
    const std::vector<Case> cases = {
        {Field("ONE", HT_INT32, 1, 1, 8, 1), 1, 3, 1, 8, 1},
        {Field("TWO", HT_FLOAT32, 1, 2, 8, 1), 4, 4, 2, 8, 1},
        {Field("ZERO", HT_INT16, 1, 0, 8, 1), 4, 2, 0, 8, 1},
        {Field("NEG", HT_INT8, 1, 1, -1, -300), 1, 0, 1, -1, -300},
        {Field("WIDE", HT_INT64, 1, 3, 12, 0), 4, 7, 3, 12, 0},
        {Field("UWIDE", HT_UINT64, 1, 1, 12, 0), 1, 8, 1, 12, 0},
        {Field("U8", HT_UINT8, 1, 1, 3, 0), 1, 1, 1, 3, 0},
        {Field("U32", HT_UINT32, 1, 1, 3, 0), 1, 5, 1, 3, 0},
    };
    std::vector<_FieldAttribute> fields;
    for (const Case& c : cases) fields.push_back(c.field);
    MemorySource source;
    bool whole = false;
    const std::vector<Record> records = Records(WriteHead(source, fields), &whole);
    EXPECT_TRUE(whole);
    ASSERT_EQ(records.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const Record& r = records[i];
        SCOPED_TRACE(c.field.Name);
        ASSERT_EQ(r.type, c.recordType);
        EXPECT_EQ(TextAt(r.body, 0, 64), c.field.Name);
        EXPECT_TRUE(std::all_of(r.body.begin() + std::strlen(c.field.Name), r.body.begin() + 64,
                                [](unsigned char b) { return b == 0; }))
            << "the name is zero-filled to 64 bytes";
        EXPECT_EQ(le::i32(r.body.data() + 64), c.gbnType);
        // Form 4 has the array width at byte 68, which shifts the later integers by 4: reserved,
        // display width and decimals are at 68, 72 and 76 in form 1 and at 72, 76 and 80 in form
        // 4.
        const size_t rest = c.recordType == 4 ? 68 : 64;
        if (c.recordType == 4) {
            EXPECT_EQ(le::i32(r.body.data() + 68), c.width);
        }
        EXPECT_EQ(le::i32(r.body.data() + rest + 4), 0) << "reserved";
        EXPECT_EQ(le::i32(r.body.data() + rest + 8), c.showWidth);
        EXPECT_EQ(le::i32(r.body.data() + rest + 12), c.showDecimals);
    }
}

TEST_F(HeadTest, AttributeRecordsFollowACommentOrAClass) {
    struct Case {
        std::string comment;
        int classCode;
        bool records;
        std::string label, className;
    };
    const std::string longComment = std::string(200, 'c') + std::string(100, 'd');
    // Either a comment or a non-zero class code brings the records out. Code 0x55 has no class
    // text, yet is enough on its own. The 300-character comment is cut to 127, which leaves a
    // closing zero in the 128-byte value.
    const std::vector<Case> cases = {
        {"", 0, false, "", ""},
        {"", 0x72, true, "", "TEM"},
        {"total field", 0, true, "total field", ""},
        {"", 0x55, true, "", ""},
        {"x", -3, true, "x", ""},
        {"radar", 0x8F, true, "radar", "GRDC"},
        {longComment, 0, true, longComment.substr(0, 127), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.comment.substr(0, 20) + " / " + std::to_string(c.classCode));
        MemorySource source;
        const _FieldAttribute field = Field("CH", HT_FLOAT32, 1, 1, 10, 2, c.classCode);
        source.AddField(field, c.comment);
        bool whole = false;
        const std::vector<Record> records = Records(WriteHead(source, {field}), &whole);
        EXPECT_TRUE(whole);
        // One definition plus LABEL, CLASS and UNIT in that order; the three come as a set, with
        // empty values where there is no text.
        ASSERT_EQ(records.size(), c.records ? 4u : 1u);
        if (!c.records) continue;
        const char* keywords[3] = {"LABEL", "CLASS", "UNIT"};
        const std::string values[3] = {c.label, c.className, ""};
        for (int k = 0; k < 3; ++k) {
            const Record& r = records[1 + k];
            EXPECT_EQ(r.type, 5);
            EXPECT_EQ(TextAt(r.body, 0, 64), keywords[k]);
            EXPECT_EQ(TextAt(r.body, 64, 128), values[k]);
            // zero-filled behind keyword and value
            const size_t keyLen = std::strlen(keywords[k]), valueLen = values[k].size();
            EXPECT_EQ(std::count(r.body.begin() + keyLen, r.body.begin() + 64, 0), static_cast<long>(64 - keyLen));
            EXPECT_EQ(std::count(r.body.begin() + 64 + valueLen, r.body.end(), 0), static_cast<long>(128 - valueLen));
        }
    }
}

TEST_F(HeadTest, FailedWriteStopsAtOnceAndKeepsWhatWasWritten) {
    MemorySource source;
    const _FieldAttribute field = Field("CH", HT_FLOAT32, 1, 2, 10, 2, 0x72);
    source.AddField(field, "comment");
    // Armed with 0, no write fails but the calls are still counted, so this run yields both the
    // complete output and the number of writes for the loop below. The clock is masked because
    // later runs may fall in another second.
    QXHost_ArmFault(QXFAULT_WRITE, 0);
    const Bytes whole = MaskClock(WriteHead(source, {field}));
    const long writes = QXHost_FaultCalls(QXFAULT_WRITE);
    ASSERT_GT(writes, 15);

    // the Time line fails: the first line and the Date line stay
    QXHost_ArmFault(QXFAULT_WRITE, 5);
    bool ok = true;
    Bytes bytes = WriteHead(source, {field}, &ok);
    EXPECT_FALSE(ok);
    // 25 bytes are the 21 characters of the first line and two CRLF pairs; 35 are the Date line
    // with its own CRLF.
    EXPECT_EQ(bytes.size(), 25u + 35u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 25), "OASIS BINARY DATABASE\r\n\r\n");
    EXPECT_EQ(std::string(bytes.begin() + 25, bytes.begin() + 38), "   Date    : ");

    // any write, the record type bytes among them: false, and a prefix of the whole
    size_t lastSize = 0;
    for (long n = 1; n <= writes; ++n) {
        SCOPED_TRACE(n);
        QXHost_ArmFault(QXFAULT_WRITE, n);
        ok = true;
        bytes = MaskClock(WriteHead(source, {field}, &ok));
        EXPECT_FALSE(ok);
        EXPECT_EQ(QXHost_FaultCalls(QXFAULT_WRITE), n) << "nothing is written after the failure";
        // The length has to be checked first, because std::equal reads as many bytes from whole as
        // bytes holds.
        ASSERT_LT(bytes.size(), whole.size());
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), whole.begin()));
        EXPECT_GE(bytes.size(), lastSize);
        lastSize = bytes.size();
    }
}

TEST(GbnDataType, HostCodesMapToGbnCodes) {
    // Codes without a mapping pass through as a signed 16-bit number: 0x12345 keeps 0x2345, and
    // 0x18000 keeps 0x8000, which is -32768. The mapping cannot be turned round, since 2 and 4
    // both give 1, and 6 and 18 both give 5.
    const std::vector<std::pair<int, int>> cases = {
        {1, 0}, {2, 1}, {3, 2}, {4, 1}, {5, 3}, {6, 5}, {17, 4}, {18, 5},
        {7, 7}, {8, 8}, {0, 0}, {9, 9}, {-3, -3}, {0x12345, 0x2345}, {0xFFFF, -1}, {0x18000, -32768},
    };
    CGBNFile writer;
    for (const auto& c : cases) EXPECT_EQ(writer.GetGBNDataType(c.first), c.second) << c.first;
}

}  // namespace
