// The format core's writer on a source of its own, with no host: the bytes
// it gives compared with a file built record by record, and every failure of
// the sink or the source coming back as an error, never as success.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "gbn/core/writer.h"
#include "support/gbn_builder.h"

namespace {

using gbn::core::LineSource;
using gbn::core::WriteError;
using gbn::core::WriterChannel;
using gbn::core::WriterLine;
using gbn::core::WriteStatus;
using gbntest::Bytes;
using gbntest::GbnBuilder;
using gbntest::ValuesLE;

// Keeps what it is given; the `failAt`-th write (1-based) fails and takes
// nothing, and any write after it is counted.
class VectorSink final : public gbn::core::ByteSink {
public:
    bool Write(const void* data, size_t count) override {
        ++writes;
        // Looks at the flag before this call can set it, so the failing write itself is not
        // counted.
        if (failed) ++writesAfterFailure;
        // Writes are numbered from 1, so the default failAt of 0 matches none of them.
        if (writes == failAt) {
            failed = true;
            return false;
        }
        const unsigned char* p = static_cast<const unsigned char*>(data);
        // Reached just by writes that succeed, so the bytes kept are exactly what the writer was
        // told had been taken.
        bytes.insert(bytes.end(), p, p + count);
        return true;
    }
    Bytes bytes;
    long writes = 0;
    long failAt = 0;
    bool failed = false;
    long writesAfterFailure = 0;
};

struct ScriptLine {
    WriterLine line;
    std::vector<Bytes> values;  // per channel, as the source stores them
};

// Lines and values from a script, with failures on cue (1-based calls).
class ScriptSource final : public LineSource {
public:
    std::vector<ScriptLine> lines;
    // As with the sink, 0 means no failure; a failing call still counts as a call.
    int lineFailsAt = 0;
    int valuesFailAt = 0;
    int lineCalls = 0;
    int valueCalls = 0;
    std::vector<int64_t> written;

    // Hands out the scripted lines in order and remembers which one was given last, since
    // ReadValues is not looked up by line but serves that one. A scripted failure does not use up
    // a line.
    Next NextLine(WriterLine& out) override {
        ++lineCalls;
        if (lineCalls == lineFailsAt) return Next::Failed;
        if (m_next >= lines.size()) return Next::End;
        m_current = m_next++;
        out = lines[m_current].line;
        return Next::Line;
    }
    bool ReadValues(int channel, const WriterLine&, void* out, size_t bytes) override {
        ++valueCalls;
        if (valueCalls == valuesFailAt) return false;
        const Bytes& v = lines[m_current].values.at(static_cast<size_t>(channel));
        // The size the writer asks for must be that of the stored values, before any widening; the
        // copy below is held to the shorter of the two.
        EXPECT_EQ(bytes, v.size()) << "channel " << channel;
        std::copy(v.begin(), v.begin() + std::min(bytes, v.size()), static_cast<unsigned char*>(out));
        return true;
    }
    // Keeps the running count passed in with each call, so a test sees both how often it was
    // called and with what.
    void LineWritten(int64_t done) override { written.push_back(done); }

private:
    size_t m_next = 0, m_current = 0;
};

WriterChannel Channel(const std::string& name, int hostType, int valueBytes, int hits, int width, int showWidth,
                      int showDecimals, int classCode = 0, const std::string& comment = "") {
    WriterChannel c;
    c.name = name;
    c.hostType = hostType;
    c.valueBytes = valueBytes;
    c.hitsPerFid = hits;
    c.arrayWidth = width;
    c.showWidth = showWidth;
    c.showDecimals = showDecimals;
    c.classCode = classCode;
    c.comment = comment;
    return c;
}

WriterLine Line(int32_t number, int32_t type, int32_t flight, int32_t year, int32_t month, int32_t day,
                int32_t startFid, int32_t endFid) {
    WriterLine l;
    // The second field, the version, is fixed at 0.
    l.head = {number, 0, type, flight, year, month, day};
    l.startFid = startFid;
    l.endFid = endFid;
    return l;
}

template <class T>
std::vector<T> Ramp(size_t n, T first, T step) {
    std::vector<T> v(n);
    // Works out each value from its index instead of adding step after step, so rounding does not
    // build up along 240,000 floats.
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<T>(first + static_cast<T>(i) * step);
    return v;
}

// Four channels, one of each kind the writer treats apart: doubles as
// stored, an array of floats with a comment and a class, unsigned bytes
// widened, unsigned 32-bit values as doubles. Three lines: a short one, one
// of no fids, and one whose blocks pass the writer's buffer.
struct Survey {
    std::vector<WriterChannel> channels = {
        Channel("MAG", 18, 8, 1, 1, 10, 2),
        Channel("EM", 17, 4, 2, 3, 8, 1, 0x72, "em response"),
        Channel("CNT", 2, 1, 1, 1, 3, 0),
        Channel("BIG", 6, 4, 1, 1, 12, 0),
    };
    // Must agree with the builder's default header text, or the files would differ from the first
    // record on.
    gbn::core::HeaderStamp stamp = {2012, 4, 4, 8, 54, 17, "survey.gdb"};
    ScriptSource source;
    GbnBuilder expected;  // the head, then each line as it is added
    Bytes head;
    // Lets a test work out where a file must end when writing stops at a later line.
    std::vector<size_t> lineEnds;  // where each line's records end in `expected`

    // Builds the source and the expected file side by side. The class code 0x72 has to come out as
    // the text "TEM", the comment as LABEL, and UNIT is written although it is empty.
    Survey() {
        expected.Header()
            .Def("MAG", 5, 10, 2)
            .DefArray("EM", 4, 3, 8, 1)
            .Attr("LABEL", "em response")
            .Attr("CLASS", "TEM")
            .Attr("UNIT", "")
            .Def("CNT", 1, 3, 0)
            .Def("BIG", 5, 12, 0);
        // Taken before the first line is added, so it holds the header and channel table alone.
        head = expected.bytes();
        AddLine(Line(101, 2, 7, 2012, 4, 4, 100, 102), 3);
        // An end one below the start means no fids: 4 - 5 + 1 = 0.
        AddLine(Line(102, 0, 8, 1999, 12, 31, 5, 4), 0);
        // From -20000 to 19999 is 40,000 fids, zero included. The EM block alone is 40,000 × 24 =
        // 960,000 bytes.
        AddLine(Line(103, 1, 9, 2020, 1, 2, -20000, 19999), 40000);
        expected.End();
    }

    void AddLine(const WriterLine& l, size_t fids) {
        const std::vector<double> mag = Ramp<double>(fids, 1.5, 0.25);
        const std::vector<float> em = Ramp<float>(fids * 6, -3.0f, 0.5f);
        std::vector<uint8_t> cnt(fids);
        std::vector<uint16_t> cntWritten(fids);
        std::vector<uint32_t> big(fids);
        std::vector<double> bigWritten(fids);
        for (size_t i = 0; i < fids; ++i) {
            // Runs down from 255, so bytes widened with a sign would give -1 in place of 255 in
            // the first value.
            cnt[i] = static_cast<uint8_t>(255 - i % 256);
            cntWritten[i] = static_cast<uint16_t>(255 - i % 256);
            // The largest value comes first and would turn negative if read as signed. The last
            // step takes off 39,999 × 104,729 = 4,189,055,271, so the values do not wrap below
            // zero.
            big[i] = 4294967295u - static_cast<uint32_t>(i) * 104729u;
            bigWritten[i] = 4294967295.0 - static_cast<double>(i) * 104729.0;
        }
        // The source gets the values as the host stores them, while the expected blocks below hold
        // them as the file does; the two differ for CNT and BIG.
        source.lines.push_back({l, {ValuesLE(mag), ValuesLE(em), ValuesLE(cnt), ValuesLE(big)}});
        const double start = l.startFid;
        expected.Line(l.head.line, 0, l.head.type, l.head.flight, l.head.year, l.head.month, l.head.day)
            .Block(0, 5, start, 1.0, mag)
            .Block(1, 4, start, 0.5, em)
            .Block(2, 1, start, 1.0, cntWritten)
            .Block(3, 5, start, 1.0, bigWritten);
        lineEnds.push_back(expected.size());
    }
};

TEST(CoreWriter, FileIsByteForByteTheBuiltOne) {
    Survey s;
    VectorSink sink;
    const WriteError e = gbn::core::WriteFile(sink, s.stamp, s.channels, s.source);
    ASSERT_TRUE(e.ok()) << e.text;
    // Stops at a difference in length, before the contents are compared.
    ASSERT_EQ(sink.bytes.size(), s.expected.size());
    EXPECT_TRUE(sink.bytes == s.expected.bytes());
    // The line without fids is reported as written too.
    EXPECT_EQ(s.source.written, (std::vector<int64_t>{1, 2, 3}));
    // Four channels for each of the two lines that have fids.
    EXPECT_EQ(s.source.valueCalls, 8) << "a line of no fids fetches nothing";
}

TEST(CoreWriter, HeadAloneAndNoChannels) {
    Survey s;
    VectorSink sink;
    ASSERT_TRUE(gbn::core::WriteHead(sink, s.stamp, s.channels).ok());
    // The head by itself has no end record; WriteFile adds it after the last line.
    EXPECT_TRUE(sink.bytes == s.head);

    // no channels, no lines: the header text, then the end record at once
    VectorSink bare;
    ScriptSource none;
    ASSERT_TRUE(gbn::core::WriteFile(bare, s.stamp, {}, none).ok());
    EXPECT_TRUE(bare.bytes == GbnBuilder().Header().End().bytes());
}

TEST(CoreWriter, FailedWriteAnywhereIsAnErrorAndWritesNothingMore) {
    long writes = 0;
    Bytes whole;
    {
        // A run without failures gives the number of writes to go through and the file to compare
        // with.
        Survey s;
        VectorSink sink;
        ASSERT_TRUE(gbn::core::WriteFile(sink, s.stamp, s.channels, s.source).ok());
        writes = sink.writes;
        whole = sink.bytes;
    }
    ASSERT_GT(writes, 20) << "head pieces, records, and several rounds of the buffer";
    for (long n = 1; n <= writes; ++n) {
        SCOPED_TRACE(n);
        // Made anew for each round, because a source that has handed out its lines has none left.
        Survey s;
        VectorSink sink;
        sink.failAt = n;
        const WriteError e = gbn::core::WriteFile(sink, s.stamp, s.channels, s.source);
        EXPECT_EQ(e.status, WriteStatus::WriteFailed);
        EXPECT_FALSE(e.text.empty());
        EXPECT_EQ(sink.writesAfterFailure, 0);
        ASSERT_LT(sink.bytes.size(), whole.size());
        // What reached the sink is the beginning of the good file, cut at the write that failed.
        EXPECT_TRUE(std::equal(sink.bytes.begin(), sink.bytes.end(), whole.begin()));
    }
}

TEST(CoreWriter, SourceFailuresEndTheFileWhereTheyStop) {
    struct Case {
        std::string what;
        int lineFailsAt, valuesFailAt;
        WriteStatus status;
        int64_t line;
        int channel;
    };
    // Values are fetched channel by channel. Calls 1 to 4 belong to the first line, the line
    // without fids makes none, and calls 5 to 8 belong to the third, so call 8 is channel 3 of
    // line index 2.
    const std::vector<Case> cases = {
        {"first line", 1, 0, WriteStatus::LineFailed, 0, -1},
        {"third line", 3, 0, WriteStatus::LineFailed, 2, -1},
        {"EM of the first line", 0, 2, WriteStatus::ValuesFailed, 0, 1},
        {"BIG of the last line", 0, 8, WriteStatus::ValuesFailed, 2, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Survey s;
        s.source.lineFailsAt = c.lineFailsAt;
        s.source.valuesFailAt = c.valuesFailAt;
        VectorSink sink;
        const WriteError e = gbn::core::WriteFile(sink, s.stamp, s.channels, s.source);
        EXPECT_EQ(e.status, c.status);
        EXPECT_EQ(e.line, c.line);
        EXPECT_EQ(e.channel, c.channel);
        // what was taken before the failure is in the file, nothing after it
        size_t end = c.line == 0 ? s.head.size() : s.lineEnds[static_cast<size_t>(c.line - 1)];
        if (c.status == WriteStatus::ValuesFailed) {
            const WriterLine& l = s.source.lines[static_cast<size_t>(c.line)].line;
            // The error carries both the line's index and its number in the file.
            EXPECT_EQ(e.lineNumber, l.head.line);
            // the line header, the blocks before, and the failed block's header
            const size_t fids = static_cast<size_t>(l.endFid - l.startFid + 1);
            // Sizes as written, not as the source holds them: EM is 2 × 3 × 4 = 24, CNT grows from
            // 1 to 2 and BIG from 4 to 8.
            const size_t bytesPerFid[4] = {8, 24, 2, 8};
            // For EM of the first line: 29 for the line header, 29 + 3 × 8 = 53 for the MAG block
            // and 29 for EM's own header, 111 bytes past the head.
            end += 29;
            for (int k = 0; k < c.channel; ++k) end += 29 + fids * bytesPerFid[k];
            end += 29;
        }
        // An exact size also shows that no end record is added after a failure.
        ASSERT_EQ(sink.bytes.size(), end);
        EXPECT_TRUE(std::equal(sink.bytes.begin(), sink.bytes.end(), s.expected.bytes().begin()));
    }
}

TEST(CoreWriter, BlocksItCannotWriteAreRefusedBeforeTheSourceIsRead) {
    struct Case {
        WriterChannel channel;
        int32_t startFid, endFid;
        WriteStatus status;
        // The size the error should report, in values or in bytes depending on the status.
        int64_t size;
        bool lineHeader;  // whether the line got as far as its header
    };
    // W has 1,200,000,001 fids × 2 values, past the int32 limit. D has 300,000,000 values, which
    // would fit, but 2,400,000,000 bytes do not. N has 5 - 10 + 1 = -4 fids × 2 hits = -8; one fid
    // short is an empty line, but this is less than empty. U8 gives 2 bytes to a type that takes 1
    // above, and is refused before the line header.
    const std::vector<Case> cases = {
        {Channel("W", 1, 1, 1, 2, 8, 0), 0, 1200000000, WriteStatus::TooManyValues, 2400000002, true},
        {Channel("D", 18, 8, 1, 1, 8, 0), 0, 299999999, WriteStatus::TooManyBytes, 2400000000, true},
        {Channel("N", 3, 2, 2, 1, 8, 0), 10, 5, WriteStatus::TooManyValues, -8, true},
        {Channel("U8", 2, 2, 1, 1, 8, 0), 0, 9, WriteStatus::BadChannel, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channel.name);
        ScriptSource source;
        // The values can stay empty, since the refusal has to come before they are asked for.
        source.lines.push_back({Line(4321, 0, 1, 2012, 4, 4, c.startFid, c.endFid), {Bytes()}});
        const gbn::core::HeaderStamp stamp = {2012, 4, 4, 8, 54, 17, "survey.gdb"};
        VectorSink sink;
        const WriteError e = gbn::core::WriteFile(sink, stamp, {c.channel}, source);
        EXPECT_EQ(e.status, c.status);
        EXPECT_EQ(e.size, c.size);
        EXPECT_EQ(e.channel, 0);
        EXPECT_NE(e.text.find(c.channel.name), std::string::npos) << e.text;
        EXPECT_EQ(source.valueCalls, 0);
        GbnBuilder expected;
        expected.Header();
        const int32_t gbnTypes[4] = {0, 5, 2, 1};
        // The loop variable refers into the vector, so its distance from the start is the index of
        // the case.
        const int32_t gbnType = gbnTypes[&c - cases.data()];
        if (c.channel.arrayWidth == 1) expected.Def(c.channel.name, gbnType, 8, 0);
        else expected.DefArray(c.channel.name, gbnType, c.channel.arrayWidth, 8, 0);
        if (c.lineHeader) expected.Line(4321, 0, 0, 1, 2012, 4, 4);
        // The head is complete in each case, and unlike a failed fetch of values, a refused block
        // leaves no block header behind.
        EXPECT_TRUE(sink.bytes == expected.bytes());
    }
}

}  // namespace
