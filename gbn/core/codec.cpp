/*
 * Translates GBN records between their byte layout and the structs the rest of the core works
 * with, entirely in buffers the caller supplies. Each record begins with a type byte, and field
 * offsets count from the byte after it. The record decoders check size and type before touching a
 * field and return false otherwise; the record encoders write into a buffer that must already be
 * long enough and return the bytes used. The text header has no type byte and is found by its
 * signature and terminator instead. Line and block records are only sized here.
 */
#include "gbn/core/codec.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "gbn/core/le.h"

namespace gbn {
namespace core {

namespace {

const int kTypeBytes[GBN_TYPE_COUNT] = {1, 2, 2, 4, 4, 8};

// The required size includes the type byte, and it is compared before data[0] is read, so an empty
// buffer is refused without an access.
bool Has(const unsigned char* data, size_t size, int type, int bytes) {
    return data != nullptr && size >= static_cast<size_t>(bytes) && data[0] == type;
}

}  // namespace

// Types outside the table give 0, so a type number straight from a file may be passed: 5 gives 8
// bytes, -1 gives 0.
int GbnTypeBytes(int gbnType) { return gbnType >= 0 && gbnType < GBN_TYPE_COUNT ? kTypeBytes[gbnType] : 0; }

int GbnHostType(int gbnType) { return gbnType >= 0 && gbnType < GBN_TYPE_COUNT ? GBN_TO_HOST_TYPE[gbnType] : 0; }

// A block answers with its head alone, because the length of the values behind it depends on its
// count and its channel. 0 means the type is unknown, so a walk cannot step over the record.
int RecordBytes(int type) {
    switch (type) {
    case GBN_REC_END: return GBN_END_BYTES;
    case GBN_REC_DEF_OLD: return GBN_DEF_OLD_BYTES;
    case GBN_REC_LINE: return GBN_LINE_BYTES;
    case GBN_REC_BLOCK: return GBN_BLOCK_HEAD_BYTES;
    case GBN_REC_DEF: return GBN_DEF_BYTES;
    case GBN_REC_ATTR: return GBN_ATTR_BYTES;
    default: return 0;
    }
}

// --- text header ------------------------------------------------------------

HeaderStatus DecodeTextHeader(const unsigned char* data, size_t size, TextHeader& out, size_t& recordBytes) {
    if (size < static_cast<size_t>(GBN_SIGNATURE_BYTES) || std::memcmp(data, GBN_SIGNATURE, GBN_SIGNATURE_BYTES) != 0)
        return HeaderStatus::NoSignature;
    // The scan stops at the terminator or at a zero byte, whichever comes first; reaching size
    // means the buffer held neither.
    size_t end = 0;
    while (end < size && data[end] != GBN_TERMINATOR && data[end] != 0) ++end;
    if (end == size) return HeaderStatus::NoTerminator;
    if (data[end] == 0) {
        // Here recordBytes is the offset of the zero byte itself: a zero at byte 40 gives 40,
        // while a terminator there would give 41. The text in out stays as it was.
        recordBytes = end;
        return HeaderStatus::ZeroBeforeEnd;
    }
    out.text.assign(reinterpret_cast<const char*>(data), end);
    recordBytes = end + 1;
    return HeaderStatus::Ok;
}

// Appends to whatever out already holds. The text must not contain the terminator, since decoding
// would stop at the first one.
void EncodeTextHeader(const TextHeader& header, std::vector<unsigned char>& out) {
    out.insert(out.end(), header.text.begin(), header.text.end());
    out.push_back(GBN_TERMINATOR);
}

// Takes what stands between the first occurrence of the label and the next carriage return, blanks
// included. Without that carriage return the value stays zeroed and the result is false. A value
// of size bytes or more is cut and fills the buffer with no closing zero, so callers must not
// assume a C string.
bool LabelledValue(const char* text, const char* label, char* value, size_t size) {
    if (size > 0) std::memset(value, 0, size);
    const char* found = std::strstr(text, label);
    if (found == nullptr) return false;
    const char* begin = found + std::strlen(label);
    const char* end = std::strchr(begin, '\r');
    if (end == nullptr) return false;
    size_t n = static_cast<size_t>(end - begin);
    if (n > size) n = size;
    if (n > 0) std::memcpy(value, begin, n);
    return true;
}

// std::tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1.
HeaderStamp StampAt(const std::tm& t, std::string source) {
    return {t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, std::move(source)};
}

// The terminator is left out because EncodeTextHeader adds it. Lines must end in "\r\n", as
// LabelledValue needs the carriage return to find where a value ends.
std::string WriterHeaderText(const HeaderStamp& s) {
    char text[512];
    std::string out = "OASIS BINARY DATABASE\r\n\r\n";
    std::snprintf(text, sizeof text, "   Date    : %04d/%02d/%02d          ", s.year, s.month, s.day);
    out += text;
    out += "\r\n";
    std::snprintf(text, sizeof text, "   Time    : %02d:%02d:%02d            ", s.hour, s.minute, s.second);
    out += text;
    out += "\r\n";
    out += "   Database: " + s.source + "\r\n";
    out += "   User    : super\r\n";
    out += "   Server  : " + s.source + " : super\r\n\r\n";
    out += std::string(80, '-') + "\r\n";
    return out;
}

// --- channel definition -----------------------------------------------------

bool DecodeChannelDef(const unsigned char* data, size_t size, ChannelDef& out) {
    if (data == nullptr || size == 0) return false;
    const unsigned char* b = data + 1;
    if (data[0] == GBN_REC_DEF) {
        if (size < static_cast<size_t>(GBN_DEF_BYTES)) return false;
        // The name is copied as raw bytes of fixed width; no closing zero is added.
        std::memcpy(out.name, b + gbnoff::DEF_NAME, gbnoff::DEF_NAME_BYTES);
        out.gbnType = le::i32(b + gbnoff::DEF_TYPE);
        out.arrayWidth = le::i32(b + gbnoff::DEF_WIDTH);
        out.reserved = le::i32(b + gbnoff::DEF_RESERVED);
        out.showWidth = le::i32(b + gbnoff::DEF_SHOW_WIDTH);
        out.showDecimals = le::i32(b + gbnoff::DEF_SHOW_DECIMALS);
        out.oldForm = false;
        return true;
    }
    if (data[0] == GBN_REC_DEF_OLD) {
        if (size < static_cast<size_t>(GBN_DEF_OLD_BYTES)) return false;
        std::memcpy(out.name, b + gbnoff::DEF_NAME, gbnoff::DEF_NAME_BYTES);
        out.gbnType = le::i32(b + gbnoff::DEF_OLD_TYPE);
        // The old form stores no array width, so each fid holds one value.
        out.arrayWidth = 1;
        out.reserved = le::i32(b + gbnoff::DEF_OLD_RESERVED);
        out.showWidth = le::i32(b + gbnoff::DEF_OLD_SHOW_WIDTH);
        out.showDecimals = le::i32(b + gbnoff::DEF_OLD_SHOW_DECIMALS);
        out.oldForm = true;
        return true;
    }
    return false;
}

// The form chosen by oldForm decides the length returned, and the old one drops arrayWidth, which
// reads back as 1.
size_t EncodeChannelDef(const ChannelDef& def, unsigned char* out) {
    unsigned char* b = out + 1;
    std::memcpy(b + gbnoff::DEF_NAME, def.name, gbnoff::DEF_NAME_BYTES);
    if (def.oldForm) {
        out[0] = GBN_REC_DEF_OLD;
        le::put_i32(b + gbnoff::DEF_OLD_TYPE, def.gbnType);
        le::put_i32(b + gbnoff::DEF_OLD_RESERVED, def.reserved);
        le::put_i32(b + gbnoff::DEF_OLD_SHOW_WIDTH, def.showWidth);
        le::put_i32(b + gbnoff::DEF_OLD_SHOW_DECIMALS, def.showDecimals);
        return GBN_DEF_OLD_BYTES;
    }
    out[0] = GBN_REC_DEF;
    le::put_i32(b + gbnoff::DEF_TYPE, def.gbnType);
    le::put_i32(b + gbnoff::DEF_WIDTH, def.arrayWidth);
    le::put_i32(b + gbnoff::DEF_RESERVED, def.reserved);
    le::put_i32(b + gbnoff::DEF_SHOW_WIDTH, def.showWidth);
    le::put_i32(b + gbnoff::DEF_SHOW_DECIMALS, def.showDecimals);
    return GBN_DEF_BYTES;
}

// --- channel attribute ------------------------------------------------------

bool DecodeAttribute(const unsigned char* data, size_t size, Attribute& out) {
    if (!Has(data, size, GBN_REC_ATTR, GBN_ATTR_BYTES)) return false;
    std::memcpy(out.keyword, data + 1 + gbnoff::ATTR_KEYWORD, gbnoff::ATTR_KEYWORD_BYTES);
    std::memcpy(out.value, data + 1 + gbnoff::ATTR_VALUE, gbnoff::ATTR_VALUE_BYTES);
    return true;
}

size_t EncodeAttribute(const Attribute& attr, unsigned char* out) {
    out[0] = GBN_REC_ATTR;
    std::memcpy(out + 1 + gbnoff::ATTR_KEYWORD, attr.keyword, gbnoff::ATTR_KEYWORD_BYTES);
    std::memcpy(out + 1 + gbnoff::ATTR_VALUE, attr.value, gbnoff::ATTR_VALUE_BYTES);
    return GBN_ATTR_BYTES;
}

namespace {

const int KEYWORD_COUNT = static_cast<int>(sizeof GBN_ATTR_KEYWORDS / sizeof GBN_ATTR_KEYWORDS[0]);

// The slot whose keyword the keyword field holds exactly (any case, blanks
// after it ignored), or -1: "_PJ_UNITS" must not fall to UNITS' substring.
int ExactSlot(const Attribute& attr) {
    char key[gbnoff::ATTR_KEYWORD_BYTES + 1];
    size_t n = 0;
    while (n < static_cast<size_t>(gbnoff::ATTR_KEYWORD_BYTES) && attr.keyword[n] != 0) {
        const char c = attr.keyword[n];
        key[n++] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    while (n > 0 && key[n - 1] == ' ') --n;
    key[n] = 0;
    for (int slot = 0; slot < KEYWORD_COUNT; ++slot)
        if (std::strcmp(key, GBN_ATTR_KEYWORDS[slot]) == 0) return slot;
    return -1;
}

}  // namespace

// Tries the exact keyword first, then searches the whole body for a known keyword as a substring,
// where the lowest matching slot wins. Only the exact path keeps the value's letter case for
// certain. On -1 the value buffer is untouched.
int AttributeSlot(const Attribute& attr, char value[gbnoff::ATTR_VALUE_BYTES]) {
    const int exact = ExactSlot(attr);
    if (exact >= 0) {
        std::memcpy(value, attr.value, gbnoff::ATTR_VALUE_BYTES);
        return exact;
    }
    // the body as one text, upper-cased up to its first zero byte
    unsigned char copy[GBN_ATTR_BODY + 1];
    std::memcpy(copy + gbnoff::ATTR_KEYWORD, attr.keyword, gbnoff::ATTR_KEYWORD_BYTES);
    std::memcpy(copy + gbnoff::ATTR_VALUE, attr.value, gbnoff::ATTR_VALUE_BYTES);
    // The extra byte ends the upper-casing loop and strstr even when the body has no zero of its
    // own.
    copy[GBN_ATTR_BODY] = 0;
    for (unsigned char* p = copy; *p != 0; ++p)
        if (*p >= 'a' && *p <= 'z') *p = static_cast<unsigned char>(*p - 'a' + 'A');
    const char* text = reinterpret_cast<const char*>(copy);
    for (int slot = 0; slot < KEYWORD_COUNT; ++slot) {
        const char* hit = std::strstr(text, GBN_ATTR_KEYWORDS[slot]);
        if (hit == nullptr) continue;
        // only the bytes inside the body; the rest of the slot stays zero
        const size_t from = static_cast<size_t>(hit - text) + gbnoff::ATTR_VALUE;
        std::memset(value, 0, gbnoff::ATTR_VALUE_BYTES);
        if (from < static_cast<size_t>(GBN_ATTR_BODY)) {
            size_t n = GBN_ATTR_BODY - from;
            if (n > static_cast<size_t>(gbnoff::ATTR_VALUE_BYTES)) n = gbnoff::ATTR_VALUE_BYTES;
            std::memcpy(value, copy + from, n);
        }
        return slot;
    }
    return -1;
}

// --- end record -------------------------------------------------------------

bool DecodeEnd(const unsigned char* data, size_t size) { return Has(data, size, GBN_REC_END, GBN_END_BYTES); }

size_t EncodeEnd(unsigned char* out) {
    out[0] = GBN_REC_END;
    return GBN_END_BYTES;
}

}  // namespace core
}  // namespace gbn
