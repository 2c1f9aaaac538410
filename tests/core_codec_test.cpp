// The record codec: what is decoded encodes to the same bytes, every kind of
// record refuses a cut buffer, and the attribute rule picks its slots.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gbn/core/codec.h"
#include "support/gbn_builder.h"

using namespace gbn::core;
using gbntest::Bytes;
using gbntest::GbnBuilder;

namespace {

// Decodes the record at `at`, encodes it again and gives the encoded bytes.
Bytes Recode(const Bytes& file, size_t at, size_t& size) {
    const unsigned char* p = file.data() + at;
    const size_t left = file.size() - at;
    unsigned char out[GBN_ATTR_BYTES] = {};
    switch (p[0]) {
    case GBN_REC_DEF_OLD:
    case GBN_REC_DEF: {
        // Both definition forms share a decoder, so d itself has to carry which form it was for
        // the encoder to give back 81 or 85 bytes.
        ChannelDef d{};
        EXPECT_TRUE(DecodeChannelDef(p, left, d));
        size = EncodeChannelDef(d, out);
        break;
    }
    case GBN_REC_ATTR: {
        Attribute a{};
        EXPECT_TRUE(DecodeAttribute(p, left, a));
        size = EncodeAttribute(a, out);
        break;
    }
    case GBN_REC_LINE: {
        LineHeader h{};
        EXPECT_TRUE(DecodeLineHeader(p, left, h));
        size = EncodeLineHeader(h, out);
        break;
    }
    case GBN_REC_BLOCK: {
        BlockHeader b{};
        EXPECT_TRUE(DecodeBlockHeader(p, left, b));
        size = EncodeBlockHeader(b, out);
        Bytes whole(out, out + size);
        // The count is of values, not fids, and the length is needed to find the next record: 12
        // int16 values are 24 bytes after the 29-byte header, so the walk moves on by 53. The
        // round-trip file holds blocks of types 5 and 2.
        const size_t values = static_cast<size_t>(b.count) * (b.gbnType == 5 ? 8 : b.gbnType == 4 ? 4 : 2);
        whole.insert(whole.end(), p + size, p + size + values);
        size += values;
        return whole;
    }
    case GBN_REC_END:
        EXPECT_TRUE(DecodeEnd(p, left));
        size = EncodeEnd(out);
        break;
    default:
        ADD_FAILURE() << "record type " << int(p[0]) << " at " << at;
        size = left;
        return {};
    }
    return Bytes(out, out + size);
}

Bytes AttrRecord(const Bytes& body) { return GbnBuilder().AttrBody(body).bytes(); }

}  // namespace

TEST(CoreCodec, EveryRecordKindEncodesToTheBytesItWasDecodedFrom) {
    // A keyword away from the start of the body and a lone byte among zeros: they come back only
    // if the codec keeps the whole 192-byte body and does not cut it into keyword and value.
    Bytes mixedKeyword(192, 0);
    std::memcpy(mixedKeyword.data() + 3, "units", 5);
    mixedKeyword[150] = 0x7F;
    const Bytes file = GbnBuilder()
                           .Header()
                           .Def("MAG", 5, 12, 3, 77)
                           .Attr("LABEL", "total field")
                           .AttrBody(mixedKeyword)
                           .DefArray("GAMMA", 2, 3, 8, 0, -5)
                           .Line(1020, 3, 4, 17, 2012, 4, 4)
                           .Block(0, 5, 100.0, 1.0, std::vector<double>{1.5, -2.25})
                           .Block(1, 2, 100.0, 0.5, std::vector<int16_t>{1, 2, 3, -4, 5, 6, 7, 8, 9, 10, 11, -32768})
                           .Line(-7, 0, 0, 0, 0, 0, 0)
                           .Block(0, 5, -3.75, 0.25, 0, Bytes{})
                           .Block(1, 2, 0.0, 1.0, 0, Bytes{})
                           .End()
                           .bytes();

    TextHeader header;
    size_t headerBytes = 0;
    ASSERT_EQ(DecodeTextHeader(file.data(), file.size(), header, headerBytes), HeaderStatus::Ok);
    Bytes recoded;
    EncodeTextHeader(header, recoded);
    ASSERT_EQ(recoded.size(), headerBytes);
    EXPECT_TRUE(std::equal(recoded.begin(), recoded.end(), file.begin()));

    int kinds[6] = {};
    // Nothing but the sizes Recode gives leads from one record to the next, so a wrong size makes
    // the walk land inside a record and fail. The two asserts below keep it from standing still at
    // size 0 or comparing beyond the end.
    for (size_t at = headerBytes; at < file.size();) {
        size_t size = 0;
        const int type = file[at];
        const Bytes again = Recode(file, at, size);
        ASSERT_GT(size, 0u);
        ASSERT_LE(at + size, file.size());
        EXPECT_EQ(again, Bytes(file.begin() + at, file.begin() + at + size)) << "record of type " << type << " at " << at;
        ++kinds[type];
        at += size;
    }
    EXPECT_EQ(kinds[0], 1);
    EXPECT_EQ(kinds[1], 1);
    EXPECT_EQ(kinds[2], 2);
    EXPECT_EQ(kinds[3], 4);
    EXPECT_EQ(kinds[4], 1);
    EXPECT_EQ(kinds[5], 2);
}

TEST(CoreCodec, DecodedFieldsAreTheOnesWritten) {
    const Bytes file = GbnBuilder()
                           .Def("OLD", 3, 11, 4, 99)
                           .DefArray("NEW", 4, 6, 21, 7, -1)
                           .Line(5, 2, 1, 0, 1999, 12, 31)
                           .Block(1, 4, 12.5, 0.125, 48, Bytes{})
                           .bytes();
    // The offsets below are sums of record sizes: 81 for the old definition, + 85 for the array
    // form = 166, + 29 for the line header = 195. Another record put into the chain moves those
    // after it.
    ChannelDef oldDef, newDef;
    ASSERT_TRUE(DecodeChannelDef(file.data(), file.size(), oldDef));
    EXPECT_TRUE(oldDef.oldForm);
    EXPECT_STREQ(oldDef.name, "OLD");
    EXPECT_EQ(oldDef.gbnType, 3);
    // The old form has no array width, and decoding it gives 1, so callers need not ask which form
    // it was.
    EXPECT_EQ(oldDef.arrayWidth, 1);
    EXPECT_EQ(oldDef.reserved, 99);
    EXPECT_EQ(oldDef.showWidth, 11);
    EXPECT_EQ(oldDef.showDecimals, 4);
    ASSERT_TRUE(DecodeChannelDef(file.data() + 81, file.size() - 81, newDef));
    EXPECT_FALSE(newDef.oldForm);
    EXPECT_EQ(newDef.gbnType, 4);
    EXPECT_EQ(newDef.arrayWidth, 6);
    EXPECT_EQ(newDef.reserved, -1);
    EXPECT_EQ(newDef.showWidth, 21);
    EXPECT_EQ(newDef.showDecimals, 7);
    LineHeader h;
    ASSERT_TRUE(DecodeLineHeader(file.data() + 166, file.size() - 166, h));
    EXPECT_EQ(h.line, 5);
    EXPECT_EQ(h.version, 2);
    EXPECT_EQ(h.type, 1);
    EXPECT_EQ(h.flight, 0);
    EXPECT_EQ(h.year, 1999);
    EXPECT_EQ(h.month, 12);
    EXPECT_EQ(h.day, 31);
    BlockHeader b;
    ASSERT_TRUE(DecodeBlockHeader(file.data() + 195, file.size() - 195, b));
    EXPECT_EQ(b.channel, 1);
    EXPECT_EQ(b.gbnType, 4);
    EXPECT_EQ(b.startFid, 12.5);
    EXPECT_EQ(b.increment, 0.125);
    // Values, not fids: one fid of 8 hits (1 / 0.125) × width 6 gives 48. The block was written
    // without any values, so the header decodes without looking for them.
    EXPECT_EQ(b.count, 48);
}

TEST(CoreCodec, EveryCutRecordAndEveryWrongTypeIsRefused) {
    const struct {
        const char* what;
        Bytes record;
    } cases[] = {
        {"old definition", GbnBuilder().Def("A", 0).bytes()},
        {"definition", GbnBuilder().DefArray("A", 0, 2).bytes()},
        {"attribute", GbnBuilder().Attr("LABEL", "x").bytes()},
        {"line header", GbnBuilder().Line(1, 0, 0, 1, 2000, 1, 1).bytes()},
        {"block header", GbnBuilder().Block(0, 0, 0.0, 1.0, 0, Bytes{}).bytes()},
        {"end", GbnBuilder().End().bytes()},
    };
    for (const auto& c : cases) {
        ChannelDef d{};
        Attribute a{};
        LineHeader h{};
        BlockHeader b{};
        auto decodes = [&](const unsigned char* p, size_t n) {
            // The choice goes by the type byte of the unchanged record, not by p[0], so that the
            // altered copy below reaches the same decoder.
            switch (c.record[0]) {
            case 1: case 4: return DecodeChannelDef(p, n, d);
            case 5: return DecodeAttribute(p, n, a);
            case 2: return DecodeLineHeader(p, n, h);
            case 3: return DecodeBlockHeader(p, n, b);
            default: return DecodeEnd(p, n);
            }
        };
        EXPECT_TRUE(decodes(c.record.data(), c.record.size())) << c.what;
        // Only the stated length shrinks while the memory stays whole, so a decoder that ignores n
        // would succeed and be caught here.
        for (size_t n = 0; n < c.record.size(); ++n) EXPECT_FALSE(decodes(c.record.data(), n)) << c.what << " cut to " << n;
        Bytes other = c.record;
        // The new type is a real one but wrong for this decoder. 3 serves for both definition
        // forms, where swapping 1 and 4 would not do, as one decoder takes both.
        other[0] = other[0] == 3 ? 2 : 3;
        EXPECT_FALSE(decodes(other.data(), other.size())) << c.what << " with type " << int(other[0]);
    }
}

TEST(CoreCodec, TextHeaderRefusals) {
    const struct {
        std::string bytes;
        HeaderStatus status;
        // The terminator counts, what follows it does not: 24 characters + 1 = 25 in the second
        // case, whose last byte stays outside. That case also shows that the signature is matched
        // as a prefix.
        size_t recordBytes;
    } cases[] = {
        {"OASIS BINARY DATA\x1A", HeaderStatus::Ok, 18},
        {"OASIS BINARY DATABASE\r\nx\x1A\x02", HeaderStatus::Ok, 25},
        {"OASIS BINARY DAT", HeaderStatus::NoSignature, 0},
        {"Oasis Binary Data\x1A", HeaderStatus::NoSignature, 0},
        {"OASIS BINARY DATA no end", HeaderStatus::NoTerminator, 0},
        {std::string("OASIS BINARY DATA\0\x1A", 19), HeaderStatus::ZeroBeforeEnd, 0},
    };
    for (const auto& c : cases) {
        TextHeader h;
        size_t n = 0;
        EXPECT_EQ(DecodeTextHeader(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size(), h, n), c.status)
            << c.bytes;
        if (c.status == HeaderStatus::Ok) {
            EXPECT_EQ(n, c.recordBytes);
            EXPECT_EQ(h.text, c.bytes.substr(0, n - 1));
        }
    }
}

TEST(CoreCodec, WriterHeaderAndLabelledValues) {
    HeaderStamp stamp{2012, 4, 4, 8, 54, 17, "survey.gdb"};
    EXPECT_EQ(WriterHeaderText(stamp), GbnBuilder::DefaultHeaderText());

    const std::string text = GbnBuilder::DefaultHeaderText();
    // date and time are filled to their 12 bytes with no terminator and so compared by length; in
    // db the value is shorter than the room and reads as a C string.
    char date[12], time[12], db[256], none[8];
    EXPECT_TRUE(LabelledValue(text.c_str(), "Date    :", date, sizeof date));
    EXPECT_EQ(std::string(date, 12), " 2012/04/04 ");
    EXPECT_TRUE(LabelledValue(text.c_str(), "Time    :", time, sizeof time));
    EXPECT_EQ(std::string(time, 12), " 08:54:17   ");
    EXPECT_TRUE(LabelledValue(text.c_str(), "Database:", db, sizeof db));
    EXPECT_STREQ(db, " survey.gdb");
    // Filled with x, to show that a missing label zeroes the whole room and leaves nothing of what
    // was there.
    std::memset(none, 'x', sizeof none);
    EXPECT_FALSE(LabelledValue(text.c_str(), "Depth:", none, sizeof none));
    EXPECT_EQ(std::string(none, 8), std::string(8, '\0'));
    EXPECT_FALSE(LabelledValue("Date    : no return", "Date    :", none, sizeof none));
}

TEST(CoreCodec, AttributeSlots) {
    auto body = [](size_t at, const std::string& keyword, size_t valueAt, const std::string& value) {
        Bytes b(192, 0);
        std::memcpy(b.data() + at, keyword.data(), keyword.size());
        std::memcpy(b.data() + valueAt, value.data(), value.size());
        return b;
    };
    // A value lies 64 bytes after the keyword, wherever that starts: CLASS at 3 in MY_CLASS puts
    // it at 67. An exact keyword, in any case and with trailing spaces dropped, goes first; only
    // then is the list searched in order for a keyword inside the field.
    const struct {
        Bytes body;
        int slot;
        std::string value;
    } cases[] = {
        {body(0, "LABEL", 64, "height"), 0, "height"},
        {body(0, "label", 64, "low"), 0, "low"},
        {body(0, "LaBeL", 64, "mixed"), 0, "mixed"},
        {body(0, "CLASS", 64, "X"), 1, "X"},
        {body(0, "_PJ_UNITS", 64, "metre"), 9, "metre"},  // its own slot, not UNITS' found inside it
        {body(0, "_pj_units  ", 64, "ft"), 9, "ft"},
        {body(0, "UNITS", 64, "nT"), 2, "nT"},
        {body(0, "X_PJ_UNITS", 69, "m"), 2, "m"},  // no exact keyword: UNITS, found at 5, is earlier in the list
        {body(0, "_PJ_IPJ", 64, "p"), 10, "p"},
        {body(0, "UNIT", 64, "m"), -1, ""},
        {body(0, "COLOUR", 64, "red"), -1, ""},
        {body(0, "MY_CLASS", 67, "later"), 1, "later"},
    };
    for (const auto& c : cases) {
        const Bytes record = AttrRecord(c.body);
        Attribute a{};
        ASSERT_TRUE(DecodeAttribute(record.data(), record.size(), a));
        char value[128];
        std::memset(value, 'x', sizeof value);
        EXPECT_EQ(AttributeSlot(a, value), c.slot);
        if (c.slot >= 0) {
            EXPECT_STREQ(value, c.value.c_str());
        }
    }
    // a keyword at byte 10 takes its value from byte 74 on; the 10 bytes past the body are zero
    Bytes b = body(0, "0123456789CLASS", 74, "");
    // 192 - 74 = 118 bytes of v reach the end of the body with no zero, while a value has room for
    // 128, so the last 10 must not be taken from past the body.
    for (size_t i = 74; i < 192; ++i) b[i] = 'v';
    const Bytes record = AttrRecord(b);
    Attribute a;
    ASSERT_TRUE(DecodeAttribute(record.data(), record.size(), a));
    char value[128];
    ASSERT_EQ(AttributeSlot(a, value), 1);
    EXPECT_EQ(std::string(value, 118), std::string(118, 'v'));
    EXPECT_EQ(std::string(value + 118, 10), std::string(10, '\0'));
}

TEST(CoreCodec, TypeWidths) {
    // Indexed by type code. Codes 1 and 2 share a width, as do 3 and 4, but differ in host type,
    // so the width cannot stand in for the type.
    const int bytes[] = {1, 2, 2, 4, 4, 8};
    const int host[] = {1, 4, 3, 5, 17, 18};
    for (int t = 0; t < 6; ++t) {
        EXPECT_EQ(GbnTypeBytes(t), bytes[t]);
        EXPECT_EQ(GbnHostType(t), host[t]);
    }
    // Codes just outside 0..5 give 0, which callers can take as no such type.
    EXPECT_EQ(GbnTypeBytes(-1), 0);
    EXPECT_EQ(GbnTypeBytes(6), 0);
    EXPECT_EQ(GbnHostType(6), 0);
}
