// The table of malformed files: for each way the reader refuses a file,
// the smallest file that shows it and the host's code it is refused with.
// The reader's tests open each; the allocation-failure sweep opens each
// with every allocation failing in turn.
#include "support/malformed_files.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace gbntest {

// Each case takes a fresh builder, spoils one thing and stores the bytes with a name and the
// expected code. That code is 1000203 except in three cases: 1000403 for an attribute with no
// definition before it, and 1000108 for the two blocks whose count asks for more value bytes than
// follow. In "values cut short", for example, two 4-byte integers are announced and 5 bytes are
// there. The names are string literals, so the pointers kept in the table stay valid after the
// return.
std::vector<MalformedFile> MalformedFiles() {
    // Returns a new builder by value that holds just the default header, so no case sees the
    // records of another.
    auto head = []() {
        GbnBuilder b;
        b.Header();
        return b;
    };
    // Appends the usual channel table: channel 0 is "A" of type 3, channel 1 is "B" of type 4 with
    // array width 2. The pointer returned is to the caller's own builder, so a case can chain one
    // more record or ignore it.
    auto good = [](GbnBuilder& b) {
        b.Def("A", 3).DefArray("B", 4, 2);
        return &b;
    };
    // Appends a sound line that matches the table from `good`. Both blocks cover fids 10 and 11 by
    // default: A with two integers, B with four floats, which is two rows of width 2. No end
    // record is written, so a case can go on with a second line, a stray byte or nothing at all.
    auto line = [](GbnBuilder& b, int32_t start = 10) {
        b.Line(1, 0, 0, 1, 2020, 1, 1);
        b.Block(0, 3, start, 1.0, std::vector<int32_t>{1, 2});
        b.Block(1, 4, start, 1.0, std::vector<float>{1, 2, 3, 4});
    };
    // Must stand before `add` and `raw`, which refer to it; the table keeps the order of their
    // calls.
    std::vector<MalformedFile> cases;
    // Copies the bytes as they are at the call, so the builder may go out of scope straight after.
    auto add = [&](const char* what, const GbnBuilder& b, int code) { cases.push_back({what, b.bytes(), code}); };
    // For files that go wrong in the header itself: the text becomes the whole file, with no
    // terminator added.
    auto raw = [&](const char* what, const std::string& text, int code) {
        cases.push_back({what, Bytes(text.begin(), text.end()), code});
    };

    raw("empty file", "", 1000203);
    raw("short file", "OASIS BINARY", 1000203);
    // The terminator is there, so the signature is what is wrong.
    raw("other content", "GBN? no, a text file\x1a", 1000203);
    raw("lower-case signature", "oasis binary data\x1a", 1000203);
    raw("mixed-case signature", "Oasis Binary Data\x1a", 1000203);
    // 17 + 11000 bytes without a single 0x1A.
    raw("no terminator", "OASIS BINARY DATA" + std::string(11000, ' '), 1000203);
    // The signature's 17 bytes and 10223 spaces make 10240, so the terminator is at offset 10240,
    // one byte past the first 10,240.
    raw("terminator past 10,240", "OASIS BINARY DATA" + std::string(10240 - 17, ' ') + "\x1a", 1000203);
    // The length is given because a string made from the bare literal would stop at the zero byte:
    // 17 characters, the zero and 0x1A make 19.
    raw("zero byte before the terminator", std::string("OASIS BINARY DATA\0\x1a", 19), 1000203);
    { GbnBuilder b = head(); add("ends after the header", b, 1000203); }
    { GbnBuilder b = head(); b.Attr("LABEL", "x"); add("attribute before any definition", b, 1000403); }
    { GbnBuilder b = head(); good(b)->End(); add("end record in the channel table (no lines)", b, 1000203); }
    { GbnBuilder b = head(); good(b)->Byte(9); add("unknown record type in the channel table", b, 1000203); }
    { GbnBuilder b = head(); b.Def("A", 6); line(b); add("data type code 6", b, 1000203); }
    { GbnBuilder b = head(); b.Def("A", -1); line(b); add("data type code -1", b, 1000203); }
    { GbnBuilder b = head(); b.Def("A", 3).DefArray("B", 4, 0); line(b); add("array width 0", b, 1000203); }
    { GbnBuilder b = head(); b.Def("A", 3).DefArray("B", 4, 40000); line(b); add("array width 40000", b, 1000203); }
    { GbnBuilder b = head(); b.Raw({1, 'A', 0}); add("definition cut short", b, 1000203); }
    { GbnBuilder b = head(); b.Def("A", 3).Raw({5, 'L'}); add("attribute cut short", b, 1000203); }
    { GbnBuilder b = head(); good(b); add("ends after the channel table", b, 1000203); }
    { GbnBuilder b = head(); good(b); b.Block(0, 3, 0, 1, std::vector<int32_t>{1}); add("data block right after the table", b, 1000203); }
    { GbnBuilder b = head(); good(b)->Raw({2, 1, 0, 0}); add("line header cut short", b, 1000203); }
    { GbnBuilder b = head(); good(b); line(b); add("ends after the first line", b, 1000203); }
    { GbnBuilder b = head(); good(b); line(b); b.Byte(3).Raw({0, 0}); add("block header cut short", b, 1000203); }
    { GbnBuilder b = head(); good(b); line(b); b.Byte(7); add("unknown record inside the first line", b, 1000203); }
    { GbnBuilder b = head(); good(b); b.Line(1, 0, 0, 1, 2020, 1, 1); b.Block(2, 3, 0, 1, std::vector<int32_t>{1}).End(); add("channel index past the table in line 1", b, 1000203); }
    { GbnBuilder b = head(); good(b); b.Line(1, 0, 0, 1, 2020, 1, 1); b.Block(-1, 3, 0, 1, std::vector<int32_t>{1}).End(); add("negative channel index", b, 1000203); }
    { GbnBuilder b = head(); good(b); line(b); b.Line(2, 0, 0, 1, 2020, 1, 1); b.Block(5, 3, 0, 1, std::vector<int32_t>{1, 2}).End(); add("channel index past the table in line 2", b, 1000203); }
    // Zero, a step backwards, and a step that is positive but still too small to be accepted. The
    // three cases share one name.
    for (double inc : {0.0, -1.0, 1e-6}) {
        GbnBuilder b = head();
        // One channel, one line and an end record, so that the increment is all there is to
        // refuse.
        b.Def("A", 3).Line(1, 0, 0, 1, 2020, 1, 1).Block(0, 3, 0, inc, std::vector<int32_t>{1, 2}).End();
        add("unusable increment", b, 1000203);
    }
    { GbnBuilder b = head(); good(b); line(b); b.Line(2, 0, 0, 1, 2020, 1, 1); b.Block(0, 3, 0, 0.0, std::vector<int32_t>{1, 2}).End(); add("zero increment in a later line", b, 1000203); }
    // the second channel's block is the one whose header the walk may take as already judged
    { GbnBuilder b = head(); good(b); line(b); b.Line(2, 0, 0, 1, 2020, 1, 1); b.Block(0, 3, 0, 1, std::vector<int32_t>{1, 2}).Block(1, 4, 0, 0.0, std::vector<float>{1, 2, 3, 4}).End(); add("zero increment of the second channel in a later line", b, 1000203); }
    { GbnBuilder b = head(); good(b); line(b); b.Line(2, 0, 0, 1, 2020, 1, 1); b.Block(0, 3, 0, 1, std::vector<int32_t>{1, 2}).Block(1, 4, 0, -0.5, std::vector<float>{1, 2, 3, 4}).End(); add("negative increment of the second channel in a later line", b, 1000203); }
    { GbnBuilder b = head(); good(b); b.Line(1, 0, 0, 1, 2020, 1, 1); b.Block(0, 3, 0, 1, std::vector<int32_t>{1, 2}).End(); add("a line missing a channel's block", b, 1000203); }
    { GbnBuilder b = head(); good(b); b.Line(1, 0, 0, 1, 2020, 1, 1); b.Block(1, 4, 0, 1, std::vector<float>{1, 2}).Block(0, 3, 0, 1, std::vector<int32_t>{1}).End(); add("blocks out of channel order", b, 1000203); }
    { GbnBuilder b = head(); good(b); line(b); b.Block(1, 4, 0, 1, std::vector<float>{1, 2, 3, 4}).End(); add("a channel's block twice", b, 1000203); }
    { GbnBuilder b = head(); good(b); line(b); b.Line(2, 0, 0, 1, 2020, 1, 1); b.Block(0, 3, 0, 1, std::vector<int32_t>{1, 2}).Block(1, 4, 0, 1, std::vector<float>{1, 2}).End(); add("a block that does not cover the line's fids", b, 1000203); }
    { GbnBuilder b = head(); good(b); b.Line(1, 0, 0, 1, 2020, 1, 1); b.Block(0, 3, 0, 1, -4, Bytes{}).End(); add("negative count", b, 1000203); }
    { GbnBuilder b = head(); good(b); line(b); b.Line(2, 0, 0, 1, 2020, 1, 1); b.Block(0, 3, 0, 1, 2, Bytes(5, 0)); add("values cut short", b, 1000108); }
    { GbnBuilder b = head(); good(b); b.Line(1, 0, 0, 1, 2020, 1, 1); b.Block(0, 3, 0, 1, 1000000, Bytes(8, 0)).End(); add("a count the file cannot hold", b, 1000108); }
    { GbnBuilder b = head(); good(b); b.Line(300000000, 1, 0, 1, 2020, 1, 1); b.Block(0, 3, 0, 1, std::vector<int32_t>{1}).Block(1, 4, 0, 1, std::vector<float>{1, 2}).End(); add("line number past 32 bits", b, 1000203); }
    { GbnBuilder b = head(); good(b); b.Line(1, 0, 2147483647, 1, 2020, 1, 1); b.Block(0, 3, 0, 1, std::vector<int32_t>{1}).Block(1, 4, 0, 1, std::vector<float>{1, 2}).End(); add("line type past 32 bits", b, 1000203); }
    { GbnBuilder b = head(); good(b); b.Line(1, 0, 0, 1, 300000, 1, 1); b.Block(0, 3, 0, 1, std::vector<int32_t>{1}).Block(1, 4, 0, 1, std::vector<float>{1, 2}).End(); add("date past 32 bits", b, 1000203); }
    // NaN is false in every ordered comparison, so a check that only asks whether the start is
    // below or above a limit would let it through. 1e10 is past 32 bits by itself. 2147483647
    // still fits, but the block has two values at increment 1, so the second fid would be
    // 2147483648.
    for (double start : {std::numeric_limits<double>::quiet_NaN(), 1e10, 2147483647.0}) {
        GbnBuilder b = head();
        // Two values are needed here: with one, the last start would not run past the 32-bit
        // range.
        b.Def("A", 3).Line(1, 0, 0, 1, 2020, 1, 1).Block(0, 3, start, 1, std::vector<int32_t>{1, 2}).End();
        add("start fid out of range", b, 1000203);
    }
    { GbnBuilder b = head(); good(b); line(b); b.Line(2, 0, 0, 1, 2020, 1, 1); b.Byte(8); add("unknown record inside a later line", b, 1000203); }
    { GbnBuilder b = head(); good(b); line(b); b.Byte(4); add("a definition where a line header is due", b, 1000203); }

    return cases;
}

}  // namespace gbntest
