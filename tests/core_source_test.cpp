// Byte sources: short reads only at the end, failures told apart from it,
// positions past 4 GiB.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "gbn/core/byte_source.h"
#include "support/gbn_builder.h"

using gbn::core::CountingSource;
using gbn::core::FileSource;
using gbn::core::MemorySource;

// The return value carries three outcomes: the full count, a smaller one down to 0 at the end, and
// -1 for a failure.
TEST(CoreSource, FileAndMemoryReadTheSameAndStopAtTheEnd) {
    gbntest::TempDir dir;
    const gbntest::Bytes bytes{'a', 'b', 'c', 'd', 'e', 'f', 'g'};
    FileSource file;
    ASSERT_TRUE(file.Open(dir.Write("s.bin", bytes)));
    MemorySource memory(bytes.data(), bytes.size());
    // The casts give both pointers the type of the base, without which the braced list has no
    // common type to loop over.
    for (gbn::core::ByteSource* s : {static_cast<gbn::core::ByteSource*>(&file), static_cast<gbn::core::ByteSource*>(&memory)}) {
        char out[8] = {};
        EXPECT_EQ(s->ReadAt(2, out, 3), 3);
        EXPECT_EQ(std::string(out, 3), "cde");
        EXPECT_EQ(s->ReadAt(5, out, 8), 2);  // fewer only at the end
        EXPECT_EQ(std::string(out, 2), "fg");
        EXPECT_EQ(s->ReadAt(0, out, 1), 1);  // back again after the end
        EXPECT_EQ(out[0], 'a');
        // Offset 7 is just behind the last byte and still a valid place to ask, as is 100; a
        // negative one is an error.
        EXPECT_EQ(s->ReadAt(7, out, 1), 0);
        EXPECT_EQ(s->ReadAt(100, out, 1), 0);
        EXPECT_EQ(s->ReadAt(-1, out, 1), -1);
    }
    file.Close();
    char out[1];
    EXPECT_EQ(file.ReadAt(0, out, 1), -1);  // a failure, not the end
    EXPECT_FALSE(file.Open(dir.Path("missing.bin")));
}

TEST(CoreSource, PositionsPastFourGiB) {
    gbntest::TempDir dir;
    const std::string path = dir.Write("big.bin", gbntest::Bytes{'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'});
    const int64_t four = int64_t(1) << 32;
    // With an error code the call reports a file system that refuses the size instead of throwing,
    // and the test is skipped.
    std::error_code ec;
    std::filesystem::resize_file(path, static_cast<uintmax_t>(four + 8), ec);  // sparse: the tail reads as zeros
    if (ec) GTEST_SKIP() << "cannot make a 4 GiB file here: " << ec.message();
    FileSource file;
    ASSERT_TRUE(file.Open(path));
    unsigned char out[8];
    // Filled with ones so that the zeros checked below must have come from the file.
    std::fill(out, out + 8, 0xFF);
    // The file ends at 4 GiB + 8, so 4 of the 8 bytes are there.
    EXPECT_EQ(file.ReadAt(four + 4, out, 8), 4);  // a cut position would read "ABCD..." from the start
    for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], 0) << i;
    EXPECT_EQ(file.ReadAt(four + 8, out, 1), 0);
    EXPECT_EQ(file.ReadAt(1, out, 2), 2);
    EXPECT_EQ(out[0], 'B');
}

TEST(CoreSource, CountingSeesEveryByteRead) {
    const gbntest::Bytes bytes(100, 7);
    MemorySource memory(bytes.data(), bytes.size());
    CountingSource counting(memory);
    char out[64];
    EXPECT_EQ(counting.ReadAt(10, out, 20), 20);
    // 64 bytes are asked for and 10 are left. What is counted is what arrived, so the total is 20
    // + 10 = 30.
    EXPECT_EQ(counting.ReadAt(90, out, 64), 10);
    EXPECT_EQ(counting.bytes(), 30);
    EXPECT_EQ(counting.reads(), 2);
    counting.Reset();
    EXPECT_EQ(counting.bytes(), 0);
}
