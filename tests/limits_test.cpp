// The edges of the format's counts: every counter at the width's edge and
// one past it, increments as other writers round them, and positions past
// 2^31 and 2^32.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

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

// The values of channel `last` in the first line are those Wide wrote.
void ExpectLastChannel(const Opened& o, int last) {
    _LineIndex li{};
    ASSERT_TRUE(RLineInd(o.handle, -1, &li));
    _FieldAttribute a = o.file()->FieldAttributes[last];
    const size_t n = static_cast<size_t>(li.EndFid - li.StartFid + 1) * a.HitsPerFid * a.Channels;
    std::vector<int8_t> got(n), want(n);
    for (size_t i = 0; i < n; ++i) want[i] = static_cast<int8_t>((last + i) % 127);
    ASSERT_TRUE(RField(o.handle, &a, li.StartFid, li.EndFid, static_cast<int>(n), got.data())) << LastText();
    EXPECT_EQ(got, want);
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
        // the last channel's scan format is its own
        const int last = o.file()->ChannelCount - 1;
        EXPECT_EQ(o.file()->FileStruct.ScanFields[last].StartPos[0], last + 1);
        // its values where the host keeps them, and again after a save of all channels
        ExpectLastChannel(o, last);
        std::vector<_FieldAttribute> fields(static_cast<size_t>(last) + 2);
        const int count = GetFieldAttributeList(o.handle, fields.data(), last + 1);
        ASSERT_EQ(count, last + 1);
        _OutProfileForm form{};
        const std::string copy = dir.Path("copy.gbn");
        ASSERT_TRUE(SaveAsProfile(o.handle, copy.c_str(), count, fields.data(), &form)) << LastText();
        Opened reopened(copy);
        ASSERT_TRUE(reopened.ok) << LastText();
        ASSERT_EQ(reopened.file()->ChannelCount, last + 1);
        ExpectLastChannel(reopened, last);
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

namespace {

// A file of int8 channels, lines of the given fids, and values only in its
// last line (the rest zeros), as the pieces of bytes that are not zero:
// lines of gigabytes cost a few bytes in memory and, sparse, on disk.
struct BigFile {
    std::vector<std::pair<int64_t, Bytes>> pieces;
    int64_t size = 0;
    std::vector<int64_t> lineAt;
    std::vector<int8_t> last;  // each channel's values of the last line, one after another

    BigFile(int channels, const std::vector<int64_t>& fids) {
        GbnBuilder head;
        head.Header();
        for (int c = 0; c < channels; ++c) head.Def("C" + std::to_string(c), 0);
        Put(head.bytes());
        for (size_t l = 0; l < fids.size(); ++l) {
            lineAt.push_back(size);
            GbnBuilder line;
            line.Line(static_cast<int32_t>(100 + l), 0, 0, 1, 2020, 1, 1);
            Put(line.bytes());
            for (int c = 0; c < channels; ++c) {
                Bytes block(29, 0);
                block[0] = 3;
                PutLE(block, 1, static_cast<uint32_t>(c));
                const double start = 1000.0, inc = 1.0;
                uint64_t u;
                std::memcpy(&u, &start, 8);
                PutLE(block, 9, static_cast<uint32_t>(u)), PutLE(block, 13, static_cast<uint32_t>(u >> 32));
                std::memcpy(&u, &inc, 8);
                PutLE(block, 17, static_cast<uint32_t>(u)), PutLE(block, 21, static_cast<uint32_t>(u >> 32));
                PutLE(block, 25, static_cast<uint32_t>(fids[l]));
                Put(block);
                if (l + 1 < fids.size()) {
                    size += fids[l];  // zeros
                    continue;
                }
                Bytes values(static_cast<size_t>(fids[l]));
                for (size_t i = 0; i < values.size(); ++i) {
                    values[i] = static_cast<unsigned char>(static_cast<int8_t>((i * 7 + static_cast<size_t>(c) * 31) % 251 - 125));
                    last.push_back(static_cast<int8_t>(values[i]));
                }
                Put(values);
            }
        }
        Put(Bytes{0});
    }
    void Put(const Bytes& b) {
        pieces.emplace_back(size, b);
        size += static_cast<int64_t>(b.size());
    }
    static void PutLE(Bytes& b, size_t at, uint32_t v) {
        for (int k = 0; k < 4; ++k) b[at + static_cast<size_t>(k)] = static_cast<unsigned char>(v >> (8 * k));
    }

    // Written with holes where the zeros are; false when it cannot be, or
    // when the file system fills the holes (the file would cost its size).
    bool Write(const std::string& path) const {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr) return false;
        bool ok = true;
        for (const auto& p : pieces) {
#if defined(_WIN32)
            ok = ok && _fseeki64(f, p.first, SEEK_SET) == 0;
#else
            ok = ok && fseeko(f, static_cast<off_t>(p.first), SEEK_SET) == 0;
#endif
            ok = ok && std::fwrite(p.second.data(), 1, p.second.size(), f) == p.second.size();
        }
        ok = std::fclose(f) == 0 && ok;
#if !defined(_WIN32)
        struct stat st;
        ok = ok && ::stat(path.c_str(), &st) == 0 && static_cast<int64_t>(st.st_blocks) * 512 < size / 16;
#endif
        return ok;
    }

    // The source of the same bytes, in memory.
    void Into(SparseSource& source) const {
        for (const auto& p : pieces) source.Put(p.first, p.second);
    }
};

}  // namespace

// The format core walks past 2^31 and 2^32 bytes: the index of a file of
// 4.5 GiB, the place of each block, and the values of its last line.
TEST_F(Limits, CoreIndexAndLoadPast4GiB) {
    const BigFile big(3, {1500000000, 5});
    SparseSource source;
    big.Into(source);
    ASSERT_GT(big.lineAt.back(), int64_t(1) << 32);
    gbn::core::File file;
    gbn::core::Error error;
    ASSERT_TRUE(file.Open(source, error)) << error.text;
    ASSERT_EQ(file.lines().size(), 2u);
    EXPECT_EQ(file.lines()[1].position, big.lineAt[1]);
    EXPECT_EQ(file.lines()[1].end, big.size - 1);
    EXPECT_EQ(file.BlockPosition(1, 2), big.lineAt[1] + 29 + 2 * 29 + 2 * 5);
    EXPECT_EQ(file.rows(), 1500000005);
    std::vector<int8_t> got(15);
    gbn::core::Destination d[3];
    for (int c = 0; c < 3; ++c) d[c] = gbn::core::Destination{c, got.data() + 5 * c, 5, 0};
    ASSERT_TRUE(file.Load(1, d, 3, gbn::core::AllFids, error)) << error.text;
    EXPECT_EQ(got, big.last);
}

// The same through the files of the platform and the plug-in: the probe, and
// the core's header and index of a file larger than 4 GiB. A 32-bit process
// cannot hold its 4.5 GB of values: the open fails for want of memory, with
// nothing registered and the file closed; a 64-bit one would load them all,
// which is the scale run's business, not a test's.
TEST_F(Limits, FileLargerThan4GiB) {
    const BigFile big(3, {1500000000, 5});
    const std::string path = dir.Path("big.gbn");
    if (!big.Write(path)) GTEST_SKIP() << "no sparse file of 4.5 GiB can be made in " << dir.dir();
    EXPECT_EQ(GetProfileType(path.c_str()), 50);
    gbn::core::FileSource source;
    ASSERT_TRUE(source.Open(path));
    gbn::core::File file;
    gbn::core::Error error;
    ASSERT_TRUE(file.Open(source, error)) << error.text;
    ASSERT_EQ(file.lines().size(), 2u);
    EXPECT_EQ(file.lines()[1].position, big.lineAt[1]);
    std::vector<int8_t> got(5);
    gbn::core::Destination d{2, got.data(), 5, 0};
    ASSERT_TRUE(file.Load(1, &d, 1, gbn::core::AllFids, error)) << error.text;
    EXPECT_EQ(got, std::vector<int8_t>(big.last.begin() + 10, big.last.end()));
    if (sizeof(void*) == 4) {
        Opened o(path);
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(QXHost_LastErrorCode(), 1000004) << LastText();
        EXPECT_EQ(QXHost_RegisteredCount(), registered);
        EXPECT_EQ(QXHost_OpenFileCount(), openFiles);
    }
}

// A full open of a file past 2 GiB, its last line read back through the host.
// It holds 2.2 GB, so it runs where GBN_LARGE_FILES names a directory for its
// file (the Windows stage sets it); the last line is written there as read,
// for the stage to compare the 32-bit build's reading with the Linux build's.
TEST_F(Limits, FullOpenPast2GiB) {
    const char* where = std::getenv("GBN_LARGE_FILES");
    if (where == nullptr || where[0] == 0) GTEST_SKIP() << "GBN_LARGE_FILES is not set";
    const BigFile big(4, {550000000, 1000});
    const std::string path = std::string(where) + "/past2gib.gbn";
    ASSERT_TRUE(big.Write(path)) << "no sparse file of 2.2 GB can be made in " << where;
    ASSERT_GT(big.lineAt.back(), int64_t(1) << 31);
    std::vector<int8_t> got(big.last.size());
    {
        Opened o(path);
        ASSERT_TRUE(o.ok) << QXHost_LastErrorCode() << " " << LastText();
        _LineIndex li{};
        ASSERT_TRUE(RLineInd(o.handle, -1, &li));
        ASSERT_TRUE(RLineInd(o.handle, 0, &li));
        EXPECT_EQ(li.StartFid, 1000);
        EXPECT_EQ(li.EndFid, 1999);
        for (int c = 0; c < 4; ++c) {
            _FieldAttribute a = o.file()->FieldAttributes[c];
            ASSERT_TRUE(RField(o.handle, &a, li.StartFid, li.EndFid, 1000, got.data() + 1000 * c)) << LastText();
        }
    }
    std::remove(path.c_str());
    EXPECT_EQ(got, big.last);
    std::ofstream out(std::string(where) + (sizeof(void*) == 4 ? "/last_line_32.txt" : "/last_line_64.txt"), std::ios::binary);
    for (int8_t v : got) out << static_cast<int>(v) << "\n";
}
