// The GBN format as bytes: record types, sizes and field offsets, the
// attribute keywords and the data type codes.
#pragma once

#include <cstdint>

enum : int { GBN_PROFILE_TYPE = 50 };

#define GBN_SIGNATURE "OASIS BINARY DATA"
enum : int { GBN_SIGNATURE_BYTES = 17 };

enum : int {
    GBN_HEADER_LIMIT = 10240,  // the terminator lies within these first bytes
    GBN_TERMINATOR = 0x1A,
    GBN_RECORD_BUFFER = 10240,
};

// Record types and whole record sizes (type byte included).
enum : int {
    GBN_REC_END = 0,
    GBN_REC_DEF_OLD = 1,
    GBN_REC_LINE = 2,
    GBN_REC_BLOCK = 3,
    GBN_REC_DEF = 4,
    GBN_REC_ATTR = 5,

    GBN_END_BYTES = 1,
    GBN_DEF_OLD_BODY = 80,
    GBN_DEF_BODY = 84,
    GBN_LINE_BODY = 28,
    GBN_BLOCK_HEAD_BODY = 28,
    GBN_ATTR_BODY = 192,
    GBN_DEF_OLD_BYTES = 1 + GBN_DEF_OLD_BODY,
    GBN_DEF_BYTES = 1 + GBN_DEF_BODY,
    GBN_LINE_BYTES = 1 + GBN_LINE_BODY,
    GBN_BLOCK_HEAD_BYTES = 1 + GBN_BLOCK_HEAD_BODY,
    GBN_ATTR_BYTES = 1 + GBN_ATTR_BODY,
};

// Offsets within record bodies.
namespace gbnoff {
enum : int {
    // channel definition, type 4
    DEF_NAME = 0,
    DEF_NAME_BYTES = 64,
    DEF_TYPE = 64,
    DEF_WIDTH = 68,
    DEF_RESERVED = 72,
    DEF_SHOW_WIDTH = 76,
    DEF_SHOW_DECIMALS = 80,
    // channel definition, old form, type 1
    DEF_OLD_TYPE = 64,
    DEF_OLD_RESERVED = 68,
    DEF_OLD_SHOW_WIDTH = 72,
    DEF_OLD_SHOW_DECIMALS = 76,
    // channel attribute, type 5
    ATTR_KEYWORD = 0,
    ATTR_KEYWORD_BYTES = 64,
    ATTR_VALUE = 64,
    ATTR_VALUE_BYTES = 128,
    // line header, type 2
    LINE_LINE = 0,
    LINE_VERSION = 4,
    LINE_TYPE = 8,
    LINE_FLIGHT = 12,
    LINE_YEAR = 16,
    LINE_MONTH = 20,
    LINE_DAY = 24,
    // data block header, type 3
    BLOCK_CHANNEL = 0,
    BLOCK_TYPE = 4,
    BLOCK_START = 8,
    BLOCK_INCREMENT = 16,
    BLOCK_COUNT = 24,
};
}  // namespace gbnoff

// The attribute keywords, in the order of their value slots.
extern const char* const GBN_ATTR_KEYWORDS[11];
enum : int { GBN_SLOT_LABEL = 0, GBN_SLOT_CLASS = 1, GBN_SLOT_UNITS = 2 };

// GBN data type codes 0 to 5 and the host type each is read as.
enum : int { GBN_TYPE_COUNT = 6 };
extern const short GBN_TO_HOST_TYPE[GBN_TYPE_COUNT];

// Texts the reader shows, stored as GBK bytes.
// "正在组织剖面数据，请稍候..."
#define GBN_TEXT_LOADING "\xD5\xFD\xD4\xDA\xD7\xE9\xD6\xAF\xC6\xCA\xC3\xE6\xCA\xFD\xBE\xDD\xA3\xAC\xC7\xEB\xC9\xD4\xBA\xF2..."
// "内存映像错误!"
#define GBN_TEXT_NO_COLUMN "\xC4\xDA\xB4\xE6\xD3\xB3\xCF\xF1\xB4\xED\xCE\xF3!"
// "内存访问>2GB!"
#define GBN_TEXT_OVER_2GB "\xC4\xDA\xB4\xE6\xB7\xC3\xCE\xCA>2GB!"
