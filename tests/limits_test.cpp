// The edges of the format's counts: every counter at the width's edge and
// one past it, increments as other writers round them, and positions past
// 2^31 and 2^32.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "entry/entry_points.h"
#include "gbn/core/byte_source.h"
#include "gbn/core/file.h"
#include "gbn/gbn_file.h"
#include "host/orvane.h"
#include "standin_host/standin.h"
#include "support/gbn_builder.h"
#include "support/host_fixture.h"
#include "support/opened.h"

using gbntest::Bytes;
using gbntest::GbnBuilder;
using gbntest::Opened;

namespace {

class Limits : public gbntest::CleanHostTest {};

// A file of any size that is zero but for the pieces put into it, so that
// lines of gigabytes cost a few bytes.
class SparseSource final : public gbn::core::ByteSource {
public:
    void Put(int64_t at, const Bytes& bytes) {
        m_pieces[at] = bytes;
        if (at + static_cast<int64_t>(bytes.size()) > m_size) m_size = at + static_cast<int64_t>(bytes.size());
    }
    int64_t size() const { return m_size; }
    int64_t ReadAt(int64_t pos, void* out, int64_t count) override {
        if (pos < 0 || count < 0) return -1;
        if (pos >= m_size) return 0;
        if (count > m_size - pos) count = m_size - pos;
        unsigned char* o = static_cast<unsigned char*>(out);
        std::memset(o, 0, static_cast<size_t>(count));
        for (const auto& p : m_pieces) {
            const int64_t from = std::max(pos, p.first);
            const int64_t to = std::min(pos + count, p.first + static_cast<int64_t>(p.second.size()));
            if (from < to) std::memcpy(o + (from - pos), p.second.data() + (from - p.first), static_cast<size_t>(to - from));
        }
        return count;
    }

private:
    std::map<int64_t, Bytes> m_pieces;
    int64_t m_size = 0;
};

std::string LastText() { return QXHost_LastErrorText(); }

}  // namespace

// Writers that round 1/h in single precision or to a few decimals mean h
// samples per fid; an increment far from any 1/h is cut as before, and a
// count of no whole number of fids is still refused.
TEST_F(Limits, IncrementsAsOtherWritersRoundThem) {
    struct Case {
        const char* what;
        double inc;
        int width, count;
        int hits, fids;  // fids 0: refused
    };
    const Case cases[] = {
        {"single-precision 0.1", static_cast<double>(0.1f), 1, 130, 10, 13},
        {"single-precision 0.1, array of 2", static_cast<double>(0.1f), 2, 260, 10, 13},
        {"1/7 to six decimals", 0.142857, 1, 70, 7, 10},
        {"1/3 to four decimals", 0.3333, 1, 30, 3, 10},
        {"1/3 as our writer stores it", 1.0 / 3, 1, 21, 3, 7},
        {"single-precision 1/32767", static_cast<double>(1.0f / 32767), 1, 32767, 32767, 1},
        {"0.3 is cut to 3", 0.3, 1, 30, 3, 10},
        {"2.5 samples a fid are cut to 2", 0.4, 1, 20, 2, 10},
        {"single-precision 0.1, no whole fids", static_cast<double>(0.1f), 1, 135, 10, 0},
        {"2.5 samples a fid, no whole fids", 0.4, 1, 21, 2, 0},
        {"finer than 32767 samples a fid", 1.0 / 32768, 1, 32768, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GbnBuilder b;
        b.Header();
        if (c.width == 1)
            b.Def("EM", 0);
        else
            b.DefArray("EM", 0, c.width);
        std::vector<int8_t> v(static_cast<size_t>(c.count));
        for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int8_t>(i % 101);
        b.Line(1, 0, 0, 1, 2020, 1, 1).Block(0, 0, 50.0, c.inc, v).End();

        gbn::core::MemorySource source(b.bytes().data(), b.size());
        gbn::core::File file;
        gbn::core::Error error;
        const bool opened = file.Open(source, error);
        Opened o(dir.Write("inc.gbn", b.bytes()));
        if (c.fids == 0) {
            EXPECT_FALSE(opened);
            EXPECT_EQ(error.code, 1000203);
            EXPECT_FALSE(o.ok);
            EXPECT_EQ(QXHost_LastErrorCode(), 1000203);
            continue;
        }
        ASSERT_TRUE(opened) << error.text;
        EXPECT_EQ(file.channels()[0].hitsPerFid, c.hits);
        EXPECT_EQ(file.lines()[0].startFid, 50);
        EXPECT_EQ(file.lines()[0].rows, c.fids);
        ASSERT_TRUE(o.ok) << LastText();
        EXPECT_EQ(o.file()->FieldAttributes[0].HitsPerFid, c.hits);
        EXPECT_EQ(o.file()->LineEntries[0]->EndFid, 50 + c.fids - 1);
        // every value where the host keeps it, none lost or shifted
        _LineIndex li{};
        ASSERT_TRUE(RLineInd(o.handle, -1, &li));
        _FieldAttribute a = o.file()->FieldAttributes[0];
        std::vector<int8_t> got(v.size());
        ASSERT_TRUE(RField(o.handle, &a, 50, 50 + c.fids - 1, static_cast<int>(got.size()), got.data())) << LastText();
        EXPECT_EQ(got, v);
    }
}

namespace {

// A file of `channels` int8 channels, each of `width` values a sample, and
// one line of `fids` fids at `startFid`, `hits` samples a fid; the values
// count up, so that one in the wrong place shows.
Bytes Wide(int channels, int width, int hits, int32_t startFid, int fids, int channelsInLine = -1) {
    GbnBuilder b;
    b.Header();
    for (int c = 0; c < channels; ++c) {
        const std::string name = "C" + std::to_string(c);
        if (width == 1)
            b.Def(name, 0);
        else
            b.DefArray(name, 0, width);
    }
    b.Line(1, 0, 0, 1, 2020, 1, 1);
    const int blocks = channelsInLine < 0 ? channels : channelsInLine;
    for (int c = 0; c < blocks; ++c) {
        std::vector<int8_t> v(static_cast<size_t>(fids) * static_cast<size_t>(hits) * static_cast<size_t>(width));
        for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int8_t>((c + i) % 127);
        b.Block(c, 0, static_cast<double>(startFid), 1.0 / hits, v);
    }
    return b.End().bytes();
}

}  // namespace

// Each counter on the way from the file to the host, at its width's edge and
// one past it: the edge opens whole, the one past either opens whole too or
// is refused up front, with the count named, and nothing left behind.
TEST_F(Limits, CountersAtTheirWidthsEdgeAndPast) {
    struct Case {
        const char* what;
        Bytes file;
        const char* refusal;  // a piece of the text naming the count; null: opens
    };
    const Case cases[] = {
        // the channels' scan formats were walked with a 16-bit counter
        {"32767 channels", Wide(32767, 1, 1, 0, 1), nullptr},
        {"32768 channels", Wide(32768, 1, 1, 0, 1), nullptr},
        {"array width 32767", Wide(1, 32767, 1, 0, 2), nullptr},
        {"array width 32768", Wide(1, 32768, 1, 0, 1), "array width 32768"},
        {"32767 samples a fid", Wide(1, 1, 32767, 0, 2), nullptr},
        {"32768 samples a fid", Wide(1, 1, 32768, 0, 1), "32768 samples per fid"},
        {"fids up to 2147483647", Wide(1, 1, 1, 2147483646, 2), nullptr},
        {"fids past 2147483647", Wide(1, 1, 1, 2147483646, 3), "2147483647"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QXHost_ClearErrors();
        Opened o(dir.Write("wide.gbn", c.file));
        if (c.refusal != nullptr) {
            EXPECT_FALSE(o.ok);
            EXPECT_EQ(QXHost_LastErrorCode(), 1000203);
            EXPECT_NE(LastText().find(c.refusal), std::string::npos) << LastText();
            EXPECT_EQ(QXHost_RegisteredCount(), registered);
            continue;
        }
        ASSERT_TRUE(o.ok) << LastText();
        CGBNFile& f = *o.file();
        const int last = f.ChannelCount - 1;
        // the last channel's format and values are its own
        EXPECT_EQ(f.FileStruct.ScanFields[last].StartPos[0], last + 1);
        const _LineEntry& line = *f.LineEntries[0];
        _LineIndex li{};
        ASSERT_TRUE(RLineInd(o.handle, -1, &li));
        _FieldAttribute a = f.FieldAttributes[last];
        const size_t n = static_cast<size_t>(line.EndFid - line.StartFid + 1) * a.HitsPerFid * a.Channels;
        std::vector<int8_t> got(n), want(n);
        for (size_t i = 0; i < n; ++i) want[i] = static_cast<int8_t>((last + i) % 127);
        ASSERT_TRUE(RField(o.handle, &a, line.StartFid, line.EndFid, static_cast<int>(n), got.data())) << LastText();
        EXPECT_EQ(got, want);
    }
}

// One fid of all channels is kept in 32 bits by the host: a first line whose
// fid needs more is refused before any value is read or any room is made.
TEST_F(Limits, FidOfMoreThan2GBIsRefusedUpFront) {
    GbnBuilder b;
    b.Header().DefArray("EM", 5, 32767);
    // 32767 samples of 32767 doubles a fid; the values are not there
    b.Line(1, 0, 0, 1, 2020, 1, 1).Block(0, 5, 0.0, 1.0 / 32767, 32767 * 32767, Bytes{}).End();
    Opened o(dir.Write("fid.gbn", b.bytes()));
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(QXHost_LastErrorCode(), 1000203);
    EXPECT_NE(LastText().find("2 GB"), std::string::npos) << LastText();
}

// Lines are counted in an int, and the host's line array stops far below
// that: the line one past the limit is refused, naming it, before any is kept.
TEST_F(Limits, LinesPastTheLimitAreRefused) {
    GbnBuilder b;
    b.Header();
    for (int l = 0; l < 4; ++l) b.Line(l, 0, 0, 1, 2020, 1, 1);
    b.End();
    for (int64_t limit : {4, 3}) {
        gbn::core::MemorySource source(b.bytes().data(), b.size());
        gbn::core::File file;
        gbn::core::Error error;
        gbn::core::OpenOptions options;
        options.maxLines = limit;
        const bool opened = file.Open(source, error, options);
        if (limit == 4) {
            EXPECT_TRUE(opened) << error.text;
            EXPECT_EQ(file.lines().size(), 4u);
        } else {
            EXPECT_FALSE(opened);
            EXPECT_EQ(error.code, 1000203);
            EXPECT_NE(std::string(error.text).find("more than 3 lines"), std::string::npos) << error.text;
            EXPECT_EQ(error.line, 3);
        }
    }
}
