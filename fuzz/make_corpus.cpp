// Writes the fuzzer's seed corpus: small valid GBN files of every shape the
// reader knows, and one file for each way a file can be refused.
//   gbn_make_corpus DIR
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "support/gbn_builder.h"

using gbntest::Bytes;
using gbntest::GbnBuilder;

namespace {

// Values of GBN type `type`, n of them, as little-endian bytes.
Bytes Values(int type, size_t n, int seed = 0) {
    // Values run from -20 to 79 and repeat after 100 of them, since 7 and 100 share no factor.
    // With seed 1 the first two are 13 - 20 = -7 and 20 - 20 = 0, so lines with different seeds
    // usually differ in content.
    Bytes out;
    for (size_t i = 0; i < n; ++i) {
        // The seed is widened before the multiplication because line numbers are passed as seeds:
        // 300000000 * 13 would overflow an int. The range also has to stay within int8_t for type
        // 0.
        const int v = static_cast<int>((i * 7 + static_cast<size_t>(seed) * 13) % 100) - 20;
        Bytes b;
        switch (type) {
        case 0: b = gbntest::ValuesLE(std::vector<int8_t>{static_cast<int8_t>(v)}); break;
        // Adding 20 back keeps the unsigned type at 0 to 99, so no negative value wraps round.
        case 1: b = gbntest::ValuesLE(std::vector<uint16_t>{static_cast<uint16_t>(v + 20)}); break;
        case 2: b = gbntest::ValuesLE(std::vector<int16_t>{static_cast<int16_t>(v)}); break;
        case 3: b = gbntest::ValuesLE(std::vector<int32_t>{v * 1000}); break;
        case 4: b = gbntest::ValuesLE(std::vector<float>{v * 0.5f}); break;
        default: b = gbntest::ValuesLE(std::vector<double>{v * 0.25}); break;
        }
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

// `width` is the number of values in one sample and `hits` the number of samples in one fid, so a
// fid takes width * hits values.
struct Chan {
    const char* name;
    int type, width, hits;
};

// A line whose blocks all cover `fids` fids from `start`.
void AddLine(GbnBuilder& b, const std::vector<Chan>& chans, int32_t line, int32_t version, int32_t type,
             int32_t flight, int32_t date, double start, int fids) {
    // The date comes packed as year, month and day digits: 20120404 splits into 2012, 4 and 4, and
    // 0 into three zeros.
    b.Line(line, version, type, flight, date / 10000, date / 100 % 100, date % 100);
    for (size_t c = 0; c < chans.size(); ++c) {
        const Chan& ch = chans[c];
        const int n = fids * ch.width * ch.hits;
        // The block's count is in values, not samples. For 3 fids of a channel with width 3 and 1
        // hit it is 9, and with 10 hits and width 1 it is 30 at an increment of 0.1. Blocks go out
        // in the order of `chans`, which must be the order of the definitions, because the index c
        // is the channel number.
        b.Block(static_cast<int32_t>(c), ch.type, start, 1.0 / ch.hits, n, Values(ch.type, static_cast<size_t>(n), line));
    }
}

// Width 1 takes the plain form and every other width the array form, so a case that wants an array
// definition of width 1 has to call DefArray itself.
void Defs(GbnBuilder& b, const std::vector<Chan>& chans) {
    for (const Chan& c : chans) {
        if (c.width == 1)
            b.Def(c.name, c.type);
        else
            b.DefArray(c.name, c.type, c.width);
    }
}

// Many cases below write blocks for these two by hand: channel 0 has type 5 and one value a fid,
// channel 1 has type 3 and two. Two fids therefore need counts of 2 and 4. Changing this table
// would give those cases a second defect.
const std::vector<Chan> kTwo = {{"MAG", 5, 1, 1}, {"EM", 3, 2, 1}};

// The small valid file most malformed cases start from.
GbnBuilder Small() {
    // The builder is returned by value and stops before the first line, so each case can append
    // its own records, or none, without touching another case.
    GbnBuilder b;
    b.Header();
    Defs(b, kTwo);
    b.Attr("CLASS", "mf");
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    // Wrong usage exits with 2 and a failed write with 1, so a calling script can tell them apart.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    int written = 0;
    auto put = [&](const std::string& name, const Bytes& bytes) {
        const std::string path = dir + "/" + name + ".gbn";
        FILE* f = std::fopen(path.c_str(), "wb");
        // The order matters: fwrite must not see a null stream, and fclose is checked too because
        // buffered bytes may reach the disk only then. The directory has to exist already, as
        // fopen creates none. The first failure ends the program, so a partial corpus never exits
        // with 0.
        if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
            std::perror(path.c_str());
            std::exit(1);
        }
        ++written;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();

    // ---- valid files ----
    {
        // every GBN type, both definition forms, arrays, hits 1/2/3/4/10,
        // attributes in mixed case, flights 5, 5, 7, 5 and 0
        const std::vector<Chan> chans = {{"I8", 0, 1, 1},  {"U16", 1, 1, 2},  {"I16", 2, 3, 1},
                                         {"I32", 3, 1, 3}, {"F32", 4, 2, 4},  {"F64", 5, 1, 10}};
        GbnBuilder b;
        b.Header();
        for (const Chan& c : chans) {
            if (c.width == 1)
                b.Def(c.name, c.type, 12, 3);
            else
                b.DefArray(c.name, c.type, c.width, 8, 1);
            // Attributes are written straight after a definition and before the next one, which
            // ties them to that channel. The two channels also get their label, unit and class in
            // different letter case.
            if (c.type == 3) b.Attr("label", "counts").Attr("ClAsS", "grtc");
            if (c.type == 4) b.Attr("_pj_units", "m").Attr("CLASS", "hem");
        }
        // Flight 5 returns after 7, so equal flight numbers are not all adjacent. At l = 3 the
        // line is number 13, version 3, type 0, flight 5, with 3 fids from 300.5.
        const int32_t flights[] = {5, 5, 7, 5, 0};
        for (int l = 0; l < 5; ++l)
            AddLine(b, chans, 10 + l, l % 2 ? 3 : 0, l % 3, flights[l], 20080715 + l, 100.0 * l + 0.5, 2 + l % 2);
        put("valid_all_shapes", b.End().bytes());
    }
    {
        GbnBuilder b = Small();
        AddLine(b, kTwo, 1, 0, 0, 1, 20120404, 0.0, 3);
        AddLine(b, kTwo, 2, 0, 0, 1, 20120404, 10.0, 2);
        put("valid_small", b.End().bytes());
    }
    {
        // the file simply ends after a complete later line
        GbnBuilder b = Small();
        AddLine(b, kTwo, 1, 0, 0, 1, 20120404, 0.0, 2);
        AddLine(b, kTwo, 2, 0, 0, 2, 20120405, 5.0, 2);
        put("valid_no_end_record", b.bytes());
    }
    {
        GbnBuilder b;
        // With no definitions the lines have no blocks, so one line header directly follows
        // another.
        b.Header().Line(1, 0, 0, 1, 2020, 1, 1).Line(2, 0, 0, 2, 2020, 1, 2).End();
        put("valid_zero_channels", b.bytes());
    }
    {
        // header edges: DATA directly followed by CR LF, no Time label, a tail after the end record
        GbnBuilder b;
        b.Header("OASIS BINARY DATA\r\n   Date    : 2000/01/01 \r\n   Database:x\r\n");
        Defs(b, {{"A", 0, 1, 1}});
        // The same channel list must go to Defs and AddLine. The line also has flight 0, date 0
        // and a start below zero that is not a whole number.
        AddLine(b, {{"A", 0, 1, 1}}, 7, 0, 0, 0, 0, -0.5, 4);
        b.End().Raw(Bytes{1, 2, 3});
        put("valid_header_edges", b.bytes());
    }
    {
        // a NaN increment counts as one sample per fid; a negative first block
        // takes the range from the next
        GbnBuilder b;
        b.Header().Def("A", 3).Def("B", 2);
        b.Line(1, 0, 0, 1, 2020, 1, 1);
        // Both channels come to 4 fids: 4 values at one a fid under the NaN rule, and 4 at
        // increment 1.0. The counts must agree, or the file would be refused for that instead.
        b.Block(0, 3, -3.0, nan, 4, Values(3, 4));
        b.Block(1, 2, 20.0, 1.0, 4, Values(2, 4)).End();
        put("valid_nan_and_negative_start", b.bytes());
    }
    {
        GbnBuilder b;
        b.Header();
        for (int i = 0; i < 65; ++i) b.Def("C" + std::to_string(i), i % 6);
        b.Line(1, 0, 0, 1, 2020, 1, 1);
        // Bytes per value for types 0 to 5. Each block holds a single value, so its data must be
        // exactly this long or the next block header would be read from the wrong place.
        const int bytes[6] = {1, 2, 2, 4, 4, 8};
        for (int i = 0; i < 65; ++i) b.Block(i, i % 6, 0.0, 1.0, 1, Bytes(static_cast<size_t>(bytes[i % 6]), 1));
        put("valid_65_channels", b.End().bytes());
    }
    {
        // an attribute keyword found inside the body, not at its start
        GbnBuilder b;
        b.Header().Def("A", 0);
        Bytes body(192, 0);
        const std::string text = "XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXlabel";
        for (size_t i = 0; i < text.size(); ++i) body[i] = static_cast<unsigned char>(text[i]);
        // The filler starts 64 bytes after the first letter of the keyword: 5 letters and then 59
        // zero bytes. It runs to the end of the 192-byte body.
        for (size_t i = text.size() + 59; i < 192; ++i) body[i] = 'v';
        b.AttrBody(body);
        AddLine(b, {{"A", 0, 1, 1}}, 1, 0, 0, 1, 20200101, 0.0, 2);
        put("valid_attribute_keyword_inside", b.End().bytes());
    }

    // ---- large counts in small files: few values, counts at their widths' edges ----
    {
        // 32767 values a sample and 32767 samples a fid, over no fids
        GbnBuilder b;
        b.Header().DefArray("WIDE", 0, 32767).Def("B", 3);
        // One fid would take 32767 * 32767 = 1073676289 values, which still fits 32 bits. Over no
        // fids the count is 0, so the file stays tiny while the factors are at their largest.
        b.Line(1, 0, 0, 1, 2020, 1, 1).Block(0, 0, 0.0, 1.0 / 32767, 0, Bytes{}).Block(1, 3, 0.0, 1.0, 0, Bytes{});
        b.Line(2, 0, 0, 1, 2020, 1, 1).Block(0, 0, 5.0, 1.0 / 32767, 0, Bytes{}).Block(1, 3, 5.0, 1.0, 0, Bytes{});
        put("large_width_and_hits_no_fids", b.End().bytes());
    }
    {
        // array width 32767, one sample of it a fid, one fid
        GbnBuilder b;
        b.Header().DefArray("WIDE", 0, 32767);
        // The count agrees with the width, so the header alone looks right. Only the value bytes
        // are absent, and the end record stands where they should begin.
        b.Line(1, 0, 0, 1, 2020, 1, 1).Block(0, 0, 0.0, 1.0, 32767, Bytes{}).End();
        put("large_width_values_missing", b.bytes());
        GbnBuilder c;
        c.Header().DefArray("WIDE", 0, 4000);
        AddLine(c, {{"WIDE", 0, 4000, 1}}, 1, 0, 0, 1, 20200101, 0.0, 2);
        put("large_width_4000", c.End().bytes());
    }
    {
        // samples per fid near the 16-bit edge: 1/32767, and as other writers round 1/h
        GbnBuilder b;
        b.Header().Def("H", 0).Def("F", 0).Def("S", 0).Def("T", 0);
        b.Line(1, 0, 0, 1, 2020, 1, 1);
        // 32767 % 4096 leaves 4095 values behind a count of 32767. The file stops there, before
        // the other three channels have blocks.
        b.Block(0, 0, 0.0, 1.0 / 32767, 32767, Values(0, 32767 % 4096));
        put("large_hits_values_cut", b.bytes());
        GbnBuilder c;
        c.Header().Def("H", 0).Def("F", 0).Def("S", 0).Def("T", 0);
        c.Line(1, 0, 0, 1, 2020, 1, 1);
        c.Block(0, 0, 0.0, 1.0 / 4000, 4000, Values(0, 4000));
        // Each of these blocks covers one fid once the inverse is rounded: 1 / 0.1f is just under
        // 10, 1 / 0.142857 about 7.000007 and 1 / 0.3333 about 3.0003. Truncating instead of
        // rounding would turn the first into 9.
        c.Block(1, 0, 0.0, static_cast<double>(0.1f), 10, Values(0, 10));
        c.Block(2, 0, 0.0, 0.142857, 7, Values(0, 7));
        c.Block(3, 0, 0.0, 0.3333, 3, Values(0, 3)).End();
        put("large_hits_rounded_increments", c.bytes());
    }
    {
        // counts that need all 32 bits, and their values far beyond the file
        GbnBuilder b;
        b.Header().Def("A", 5).Def("B", 0);
        // 2147483647 values of 8 bytes come to 17179869176 bytes, so a size computed in 32 bits
        // would wrap. Only 32 bytes of values follow.
        b.Line(1, 0, 0, 1, 2020, 1, 1).Block(0, 5, 0.0, 1.0, 2147483647, Values(5, 4));
        put("large_count_values_missing", b.bytes());
        GbnBuilder c;
        c.Header().Def("A", 0);
        c.Line(1, 0, 0, 1, 2020, 1, 1).Block(0, 0, 0.0, 1.0, 2, Values(0, 2));
        // Start plus 2 fids is 2147483647, the largest int32_t, so this one still fits. The next
        // line starts one above the smallest. The case bad_fids_overflow goes over the same edge.
        c.Line(2, 0, 0, 1, 2020, 1, 1).Block(0, 0, 2147483645.0, 1.0, 2, Values(0, 2));
        c.Line(3, 0, 0, 1, 2020, 1, 1).Block(0, 0, -2147483647.0, 1.0, 2, Values(0, 2)).End();
        put("large_fids_at_the_edge", c.bytes());
    }
    {
        // 400 lines of no channels: the line index grows past its first steps
        GbnBuilder b;
        b.Header();
        for (int l = 0; l < 400; ++l) b.Line(l, 0, 0, 1 + l % 3, 2020, 1, 1);
        put("large_400_lines", b.End().bytes());
        // 300 flights, each a line: the flight index grows past its first steps
        GbnBuilder c;
        c.Header();
        // Each line has its own flight number, and the day stays between 1 and 28, so every date
        // exists.
        for (int l = 0; l < 300; ++l) c.Line(l, 0, 0, l + 1, 2020, 1, 1 + l % 28);
        put("large_300_flights", c.End().bytes());
        // 60 attributes of one channel, the last of each slot wins
        GbnBuilder d;
        d.Header().Def("A", 0);
        // Even numbers go to LABEL and odd ones to CLASS, 30 each, so the values left standing are
        // v58 and v59.
        for (int i = 0; i < 60; ++i) d.Attr(i % 2 ? "CLASS" : "LABEL", "v" + std::to_string(i));
        AddLine(d, {{"A", 0, 1, 1}}, 1, 0, 0, 1, 20200101, 0.0, 2);
        put("large_60_attributes", d.End().bytes());
        // 120 channels, every one of them an array
        GbnBuilder e;
        e.Header();
        std::vector<Chan> many;
        for (int i = 0; i < 120; ++i) many.push_back({"C", i % 6, 1 + i % 3, 1});
        Defs(e, many);
        AddLine(e, many, 1, 0, 0, 1, 20200101, 0.0, 1);
        put("large_120_channels", e.End().bytes());
    }

    // ---- malformed files, one per way to be refused ----
    auto line1 = [&](GbnBuilder& b) { AddLine(b, kTwo, 1, 0, 0, 1, 20120404, 0.0, 2); };
    {
        Bytes bytes = Small().bytes();
        // Only one letter changes and the rest is as Small built it, so the refusal can come from
        // nothing but the case of the signature.
        bytes[0] = 'o';
        put("bad_signature_case", bytes);
    }
    // These bytes are a correct start of the 17-byte signature, so the case is about length and
    // not content.
    put("bad_short", Bytes{'O', 'A', 'S', 'I', 'S'});
    {
        GbnBuilder b;
        b.Raw(Bytes(100, 'A'));
        put("bad_no_signature", b.bytes());
    }
    {
        GbnBuilder b;
        b.Raw(Bytes{'O', 'A', 'S', 'I', 'S', ' ', 'B', 'I', 'N', 'A', 'R', 'Y', ' ', 'D', 'A', 'T', 'A'});
        // The signature is whole and a 0x1A does appear, but only at offset 17 + 10300 = 10317.
        // The case turns on how far a reader looks.
        b.Raw(Bytes(10300, ' ')).Byte(0x1A);
        put("bad_no_terminator", b.bytes());
    }
    {
        GbnBuilder b;
        b.Header("OASIS BINARY DATA\r\n");
        Bytes bytes = b.bytes();
        // The text is 19 bytes long, so index 18 puts the zero between its CR and LF, after an
        // intact signature.
        bytes.insert(bytes.begin() + 18, 0);
        put("bad_zero_before_terminator", bytes);
    }
    {
        GbnBuilder b;
        b.Header().Attr("LABEL", "x");
        Defs(b, kTwo);
        line1(b);
        put("bad_attribute_first", b.End().bytes());
    }
    // A complete line and an end record follow the odd byte, which leaves that byte as the one
    // difference from a valid file.
    for (int type : {0, 6, 255}) {
        GbnBuilder b = Small();
        b.Byte(static_cast<unsigned char>(type));
        line1(b);
        put("bad_record_type_" + std::to_string(type) + "_in_table", b.End().bytes());
    }
    for (int type : {-1, 6}) {
        GbnBuilder b;
        // Types run from 0 to 5, and these are the neighbours on both sides. The line below uses
        // type 0, so the bad type stands only in the definition.
        b.Header().Def("A", type);
        AddLine(b, {{"A", 0, 1, 1}}, 1, 0, 0, 1, 20200101, 0.0, 2);
        put("bad_gbn_type_" + std::to_string(type), b.End().bytes());
    }
    for (int width : {0, -2}) {
        GbnBuilder b;
        // The line below is built with width 1, because AddLine multiplies by the width: -2 would
        // give a negative count that turns huge when cast to size_t.
        b.Header().DefArray("A", 0, width);
        AddLine(b, {{"A", 0, 1, 1}}, 1, 0, 0, 1, 20200101, 0.0, 2);
        put("bad_array_width_" + std::to_string(width), b.End().bytes());
    }
    // Channels 0 and 1 exist, so -1 and 2 lie just outside. Each is tried in the first line and
    // again after a good line and a good block.
    for (int channel : {-1, 2}) {
        GbnBuilder b = Small();
        b.Line(1, 0, 0, 1, 2020, 1, 1).Block(channel, 5, 0.0, 1.0, 2, Values(5, 2)).End();
        put("bad_block_channel_first_line_" + std::to_string(channel), b.bytes());
        GbnBuilder c = Small();
        line1(c);
        c.Line(2, 0, 0, 1, 2020, 1, 1).Block(0, 5, 0.0, 1.0, 2, Values(5, 2));
        c.Block(channel, 3, 0.0, 1.0, 4, Values(3, 4)).End();
        put("bad_block_channel_later_line_" + std::to_string(channel), c.bytes());
    }
    // 1e-6 would mean 1000000 samples a fid, far above the 32767 used in the large cases. It is
    // also the smallest power of ten that std::to_string, with its six decimals, keeps apart from
    // 0.0 in the file name.
    for (double inc : {0.0, -1.0, 1e-6}) {
        GbnBuilder b = Small();
        b.Line(1, 0, 0, 1, 2020, 1, 1).Block(0, 5, 0.0, inc, 2, Values(5, 2));
        b.Block(1, 3, 0.0, 1.0, 4, Values(3, 4)).End();
        put("bad_increment_" + std::to_string(inc), b.bytes());
    }
    {
        // records cut short: a definition, a line header, a block header, values
        Bytes def = Small().bytes();
        def.resize(def.size() - 100);
        put("bad_cut_definition", def);
        GbnBuilder b = Small();
        b.Line(1, 0, 0, 1, 2020, 1, 1);
        // This is a copy, so cutting it leaves the builder whole and the block below can be
        // appended to the same line.
        Bytes head = b.bytes();
        head.resize(head.size() - 10);
        put("bad_cut_line_header", head);
        b.Block(0, 5, 0.0, 1.0, 2, Values(5, 2));
        Bytes block = b.bytes();
        // The block's two doubles take 16 bytes, so cutting 20 removes them and the last 4 bytes
        // of its header.
        block.resize(block.size() - 20);
        put("bad_cut_block_header", block);
        GbnBuilder c = Small();
        line1(c);
        c.Line(2, 0, 0, 1, 2020, 1, 1).Block(0, 5, 0.0, 1.0, 2, Values(5, 2));
        // The count promises 4 values of 4 bytes and only 12 of the 16 bytes are there. It has to
        // be the last thing in the file, or later bytes would fill the gap.
        c.Block(1, 3, 0.0, 1.0, 4, Values(3, 3));
        put("bad_cut_values", c.bytes());
    }
    {
        GbnBuilder b = Small();
        b.Line(1, 0, 0, 1, 2020, 1, 1).Block(0, 5, 0.0, 1.0, 2, Values(5, 2));
        // Channel 1 has 6 values at two a fid, which makes 3 fids against 2 for channel 0. All 6
        // are present, so the blocks only disagree with each other.
        b.Block(1, 3, 0.0, 1.0, 6, Values(3, 6)).End();
        put("bad_count_mismatch", b.bytes());
        GbnBuilder c = Small();
        // Both blocks are right in themselves, and only their order is swapped.
        c.Line(1, 0, 0, 1, 2020, 1, 1).Block(1, 3, 0.0, 1.0, 4, Values(3, 4));
        c.Block(0, 5, 0.0, 1.0, 2, Values(5, 2)).End();
        put("bad_blocks_out_of_order", c.bytes());
        GbnBuilder d = Small();
        line1(d);
        d.Line(2, 0, 0, 1, 2020, 1, 1).Block(0, 5, 0.0, 1.0, 2, Values(5, 2)).End();
        put("bad_block_missing", d.bytes());
        GbnBuilder e = Small();
        line1(e);
        // The line already has its two blocks, so this third one stands where a new line or the
        // end record belongs.
        e.Block(1, 3, 0.0, 1.0, 4, Values(3, 4)).End();
        put("bad_block_extra", e.bytes());
    }
    {
        GbnBuilder b = Small();
        AddLine(b, kTwo, 300000000, 5, 0, 1, 20120404, 0.0, 2);
        put("bad_line_number_overflow", b.End().bytes());
        GbnBuilder c = Small();
        // Line is called directly because AddLine takes the date packed in an int32_t, and 300000
        // * 10000 + 101 = 3000000101 does not fit one.
        c.Line(1, 0, 0, 1, 300000, 1, 1).Block(0, 5, 0.0, 1.0, 2, Values(5, 2));
        c.Block(1, 3, 0.0, 1.0, 4, Values(3, 4)).End();
        put("bad_date_overflow", c.bytes());
        GbnBuilder d = Small();
        // 2147483640 + 20 fids passes 2147483647. Both blocks cover 20 fids, so the counts agree
        // and only the range is at fault.
        d.Line(1, 0, 0, 1, 2020, 1, 1).Block(0, 5, 2147483640.0, 1.0, 20, Values(5, 20));
        d.Block(1, 3, 0.0, 1.0, 40, Values(3, 40)).End();
        put("bad_fids_overflow", d.bytes());
    }
    {
        GbnBuilder b = Small();
        b.Block(0, 5, 0.0, 1.0, 2, Values(5, 2)).End();
        put("bad_block_for_first_line_header", b.bytes());
        GbnBuilder c = Small();
        // The byte 5 and 192 bytes of body make an attribute record by hand, placed where the
        // block of channel 1 is due.
        c.Line(1, 0, 0, 1, 2020, 1, 1).Block(0, 5, 0.0, 1.0, 2, Values(5, 2)).Byte(5).Raw(Bytes(192, 0)).End();
        put("bad_attribute_inside_line", c.bytes());
        GbnBuilder d = Small();
        line1(d);
        // One complete line and then the end of the file is refused, while valid_no_end_record
        // stops the same way after its second line and is accepted.
        put("bad_first_line_then_eof", d.bytes());
        GbnBuilder e = Small();
        put("bad_table_then_eof", e.bytes());
        GbnBuilder f = Small();
        put("bad_no_lines", f.End().bytes());
    }
    std::printf("%d files written to %s\n", written, dir.c_str());
    return 0;
}
