// A valid file cut short at every byte, and changed one byte at a time over
// its text header, channel table and first line's headers. Each open either
// agrees with a reference parse of the same bytes, value for value, or fails
// with an error code; either way nothing stays registered or open.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "entry/entry_points.h"
#include "gbn/gbn_file.h"
#include "host/orvane.h"
#include "host/qxbase.h"
#include "robust_model.h"
#include "standin_host/standin.h"
#include "support/gbn_builder.h"

using gbntest::Bytes;
using gbntest::GbnBuilder;
using gbntest::TempDir;

namespace {

// Both definition forms, an array channel, two samples per fid, attributes,
// two lines in two flights; a short header keeps the byte count down.
Bytes Fixture(size_t* firstLineHeadersEnd) {
    GbnBuilder b;
    b.Header("OASIS BINARY DATA\r\n   Date    : 2012/04/04 \r\n   Time    : 08:54:17 \r\n   Database: s.gdb\r\n");
    b.Def("MAG", 5, 10, 2).Attr("LABEL", "total field").Attr("class", "mf");
    b.DefArray("EM", 2, 3, 8, 1);
    b.Def("ALT", 4, 6, 1);
    b.Line(12, 3, 1, 5, 2012, 4, 4);
    b.Block(0, 5, 10.0, 1.0, std::vector<double>{1.5, -2.25});
    b.Block(1, 2, 10.0, 0.5, std::vector<int16_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    const size_t beforeLastHeader = b.size();
    b.Block(2, 4, 10.0, 1.0, std::vector<float>{100.0f, 101.5f});
    *firstLineHeadersEnd = beforeLastHeader + 29;
    b.Line(13, 0, 0, 7, 2012, 4, 5);
    b.Block(0, 5, 20.0, 1.0, std::vector<double>{3, 4, 5});
    b.Block(1, 2, 20.0, 0.5, std::vector<int16_t>(18, -7));
    b.Block(2, 4, 20.0, 1.0, std::vector<float>{1, 2, 3});
    b.End();
    return b.bytes();
}

struct Tally {
    int opened = 0, refused = 0;
};

class RobustCorruption : public ::testing::Test {
protected:
    void SetUp() override {
        QXHost_SetFieldTemplates(nullptr, 0);
        QXHost_SetExtraFieldCount(0);
        registered = QXHost_RegisteredCount();
        openFiles = QXHost_OpenFileCount();
        path = dir.Path("corrupt.gbn");
    }

    // Opens `bytes`, checks the result against the reference parse, closes.
    void Check(const Bytes& bytes, const std::string& what, Tally& tally) {
        SCOPED_TRACE(what);
        {
            FILE* f = std::fopen(path.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            if (!bytes.empty()) {
                ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
            }
            ASSERT_EQ(std::fclose(f), 0);
        }
        robust::Model want;
        robust::Extras extras;
        std::string why;
        const bool readable = robust::ReferenceParse(bytes, want, &extras, &why);
        QXHost_ClearErrors();
        void* h = nullptr;
        const int opened = OpenGDB(&h, path.c_str(), 0);
        if (opened != 1) {
            ++tally.refused;
            EXPECT_EQ(opened, 0);
            EXPECT_EQ(h, nullptr);
            EXPECT_NE(QXHost_LastErrorCode(), 0) << "refused without an error code";
            EXPECT_FALSE(readable) << "refused (" << QXHost_LastErrorText() << ") though the bytes read fine";
        } else {
            ++tally.opened;
            EXPECT_TRUE(readable) << "opened though the reference refuses it: " << why;
            robust::Model got;
            const bool read = robust::ReadThroughEntries(h, got, &why);
            if (readable) {
                EXPECT_TRUE(read) << why;
                EXPECT_EQ(robust::Diff(want, got), "");
                EXPECT_EQ(robust::DiffExtras(extras, *static_cast<CGBNFile*>(GetCurrentKDX(h))), "");
            }
            EXPECT_TRUE(CloseGDB(&h));
        }
        EXPECT_EQ(QXHost_RegisteredCount(), registered);
        EXPECT_EQ(QXHost_OpenFileCount(), openFiles);
    }

    TempDir dir;
    std::string path;
    int registered = 0;
    int openFiles = 0;
};

TEST_F(RobustCorruption, FixtureOpensWhole) {
    size_t end = 0;
    const Bytes file = Fixture(&end);
    robust::Model want;
    std::string why;
    ASSERT_TRUE(robust::ReferenceParse(file, want, nullptr, &why)) << why;
    ASSERT_EQ(want.lines.size(), 2u);
    ASSERT_EQ(want.fields.size(), 3u);
    EXPECT_EQ(want.fields[1].hits, 2);
    EXPECT_EQ(want.fields[0].classCode, 0x50);
    Tally tally;
    Check(file, "the whole file", tally);
    EXPECT_EQ(tally.opened, 1);
}

TEST_F(RobustCorruption, EveryTruncation) {
    size_t end = 0;
    const Bytes file = Fixture(&end);
    Tally tally;
    for (size_t n = 0; n < file.size() && !HasFailure(); ++n)
        Check(Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(n)), "cut to " + std::to_string(n) + " bytes",
              tally);
    // only the cut of the end record itself opens: a first line must be
    // followed by a record, so the cut after it is refused too
    EXPECT_EQ(tally.opened, 1);
    EXPECT_EQ(tally.opened + tally.refused, static_cast<int>(file.size()));
    std::printf("[ corruption ] %zu truncations: %d opened, %d refused\n", file.size(), tally.opened, tally.refused);
}

TEST_F(RobustCorruption, EverySingleByteChangeOfTheHeaders) {
    size_t end = 0;
    const Bytes file = Fixture(&end);
    Tally tally;
    int cases = 0;
    for (size_t p = 0; p < end && !HasFailure(); ++p) {
        const unsigned char was = file[p];
        const unsigned char values[] = {static_cast<unsigned char>(was ^ 0xFF), 0x00, 0x01, 0x7F, 0x80, 0xFF,
                                        static_cast<unsigned char>(was + 1), static_cast<unsigned char>(was - 1)};
        std::vector<unsigned char> done;
        for (unsigned char v : values) {
            if (v == was || std::find(done.begin(), done.end(), v) != done.end()) continue;
            done.push_back(v);
            Bytes changed = file;
            changed[p] = v;
            Check(changed, "byte " + std::to_string(p) + " set to " + std::to_string(v), tally);
            ++cases;
        }
    }
    EXPECT_GT(tally.opened, 0);
    EXPECT_GT(tally.refused, 0);
    std::printf("[ corruption ] %d single-byte changes over %zu bytes: %d opened, %d refused\n", cases, end,
                tally.opened, tally.refused);
}

}  // namespace
