// Every GBN record as a plain struct, decoded from and encoded to bytes.
//
// Decode functions take a record from its type byte on and the number of
// bytes available; they return false when the bytes are too few or the
// type byte is not the record's. Encode functions write the whole record,
// type byte included, and return its size; the caller gives room for it
// (the *_BYTES constants of format.h). Nothing here judges the values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "gbn/core/format.h"
#include "gbn/core/le.h"

namespace gbn {
namespace core {

// Value width of a GBN data type code, 0 for a code outside 0 to 5.
int GbnTypeBytes(int gbnType);
// Host type code a GBN data type is read as, 0 for a code outside 0 to 5.
int GbnHostType(int gbnType);
// Whole size of a record of fixed size by its type (an end record, a
// definition, a line header, an attribute, a block's header); 0 otherwise.
int RecordBytes(int type);

// --- text header ------------------------------------------------------------

struct TextHeader {
    std::string text;  // the bytes before the terminator
};

enum class HeaderStatus {
    Ok,
    NoSignature,     // does not begin with the signature
    NoTerminator,    // no terminator among the bytes given
    ZeroBeforeEnd,   // a zero byte stands before the terminator
};

// `data` is the start of the file, `size` at most GBN_HEADER_LIMIT bytes of
// it. On Ok, `recordBytes` is the header's size, terminator included; on
// ZeroBeforeEnd, the position of that zero byte.
HeaderStatus DecodeTextHeader(const unsigned char* data, size_t size, TextHeader& out, size_t& recordBytes);
// Appends the text and the terminator.
void EncodeTextHeader(const TextHeader& header, std::vector<unsigned char>& out);

// The value after the first `label` in `text`, up to the next CR, cut to
// `size` bytes and zero-filled behind; all zero (and false) when the label
// or the CR after it is missing.
bool LabelledValue(const char* text, const char* label, char* value, size_t size);

// What a writer puts in a header: the local date and time and the source's name.
struct HeaderStamp {
    int year, month, day;
    int hour, minute, second;
    std::string source;
};
// The stamp of a broken-down time, as localtime or gmtime give it.
HeaderStamp StampAt(const std::tm& t, std::string source);
// The writer's header text (without the terminator).
std::string WriterHeaderText(const HeaderStamp& stamp);

// --- channel definition, types 1 and 4 -------------------------------------

struct ChannelDef {
    char name[gbnoff::DEF_NAME_BYTES];  // as stored: zero-filled, maybe unterminated
    int32_t gbnType;
    int32_t arrayWidth;  // 1 for the old form
    int32_t reserved;
    int32_t showWidth;
    int32_t showDecimals;
    bool oldForm;  // type 1, without an array width
};

bool DecodeChannelDef(const unsigned char* data, size_t size, ChannelDef& out);
// A record of type 1 when `oldForm`, else of type 4.
size_t EncodeChannelDef(const ChannelDef& def, unsigned char* out);

// --- channel attribute, type 5 ---------------------------------------------

struct Attribute {
    char keyword[gbnoff::ATTR_KEYWORD_BYTES];
    char value[gbnoff::ATTR_VALUE_BYTES];
};

bool DecodeAttribute(const unsigned char* data, size_t size, Attribute& out);
size_t EncodeAttribute(const Attribute& attr, unsigned char* out);

// The value slot an attribute fills: the first keyword of GBN_ATTR_KEYWORDS
// found, as a substring, in its upper-cased text; -1 for none. `value` gets
// the 128 bytes 64 past where the keyword stands, those past the body zero.
int AttributeSlot(const Attribute& attr, char value[gbnoff::ATTR_VALUE_BYTES]);

// --- line header, type 2 ---------------------------------------------------

struct LineHeader {
    int32_t line;
    int32_t version;
    int32_t type;
    int32_t flight;
    int32_t year;
    int32_t month;
    int32_t day;
};

// Line and block headers are coded for every line and block of a file,
// so these two records are coded here, inline.
inline bool DecodeLineHeader(const unsigned char* data, size_t size, LineHeader& out) {
    if (!(data != nullptr && size >= static_cast<size_t>(GBN_LINE_BYTES) && data[0] == GBN_REC_LINE)) return false;
    const unsigned char* b = data + 1;
    out.line = le::i32(b + gbnoff::LINE_LINE);
    out.version = le::i32(b + gbnoff::LINE_VERSION);
    out.type = le::i32(b + gbnoff::LINE_TYPE);
    out.flight = le::i32(b + gbnoff::LINE_FLIGHT);
    out.year = le::i32(b + gbnoff::LINE_YEAR);
    out.month = le::i32(b + gbnoff::LINE_MONTH);
    out.day = le::i32(b + gbnoff::LINE_DAY);
    return true;
}

inline size_t EncodeLineHeader(const LineHeader& h, unsigned char* out) {
    out[0] = GBN_REC_LINE;
    unsigned char* b = out + 1;
    le::put_i32(b + gbnoff::LINE_LINE, h.line);
    le::put_i32(b + gbnoff::LINE_VERSION, h.version);
    le::put_i32(b + gbnoff::LINE_TYPE, h.type);
    le::put_i32(b + gbnoff::LINE_FLIGHT, h.flight);
    le::put_i32(b + gbnoff::LINE_YEAR, h.year);
    le::put_i32(b + gbnoff::LINE_MONTH, h.month);
    le::put_i32(b + gbnoff::LINE_DAY, h.day);
    return GBN_LINE_BYTES;
}

// --- data block header, type 3 ---------------------------------------------

struct BlockHeader {
    int32_t channel;
    int32_t gbnType;
    double startFid;
    double increment;
    int32_t count;  // values that follow the header
};

inline bool DecodeBlockHeader(const unsigned char* data, size_t size, BlockHeader& out) {
    if (!(data != nullptr && size >= static_cast<size_t>(GBN_BLOCK_HEAD_BYTES) && data[0] == GBN_REC_BLOCK)) return false;
    const unsigned char* b = data + 1;
    out.channel = le::i32(b + gbnoff::BLOCK_CHANNEL);
    out.gbnType = le::i32(b + gbnoff::BLOCK_TYPE);
    out.startFid = le::f64(b + gbnoff::BLOCK_START);
    out.increment = le::f64(b + gbnoff::BLOCK_INCREMENT);
    out.count = le::i32(b + gbnoff::BLOCK_COUNT);
    return true;
}

inline size_t EncodeBlockHeader(const BlockHeader& h, unsigned char* out) {
    out[0] = GBN_REC_BLOCK;
    unsigned char* b = out + 1;
    le::put_i32(b + gbnoff::BLOCK_CHANNEL, h.channel);
    le::put_i32(b + gbnoff::BLOCK_TYPE, h.gbnType);
    le::put_f64(b + gbnoff::BLOCK_START, h.startFid);
    le::put_f64(b + gbnoff::BLOCK_INCREMENT, h.increment);
    le::put_i32(b + gbnoff::BLOCK_COUNT, h.count);
    return GBN_BLOCK_HEAD_BYTES;
}

// --- end record, type 0 ----------------------------------------------------

bool DecodeEnd(const unsigned char* data, size_t size);
size_t EncodeEnd(unsigned char* out);

}  // namespace core
}  // namespace gbn
