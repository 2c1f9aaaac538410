/*
 * Converts single values between their stored bytes and text, and makes texts fit for CSV, JSON,
 * XML or a terminal. A host type code selects the C++ type in both directions: AppendValue loads
 * and prints, EncodeCell trims, parses, checks the range and stores. Parsing goes through helpers
 * that accept a text only when all of it is used, so trailing characters are an error and not
 * ignored. The functions share no state, and bytes are kept in the machine's own order.
 */
#include "cli/text.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "host/records.h"

namespace {

// Copies through memcpy because p may have any alignment, where a cast pointer would be undefined
// behaviour.
template <class T>
T Load(const unsigned char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// to_chars ignores the locale, so a decimal comma or digit grouping can never get into the output.
template <class T>
void AppendNumber(std::string& out, T v) {
    char buffer[64];
    const std::to_chars_result r = std::to_chars(buffer, buffer + sizeof buffer, v);
    out.append(buffer, r.ptr);
}

// The shortest digits that read back, in plain notation but for very large
// or very small magnitudes. A whole number beyond 32 bits keeps a ".0", so
// that it reads back as the real it is, not as an integer too wide for a
// GBN channel.
template <class T>
void AppendReal(std::string& out, T v) {
    char buffer[64];
    const T magnitude = std::fabs(v);
    if (!std::isfinite(v)) {
        out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, v).ptr);
        return;
    }
    // Fixed notation of a huge double runs to hundreds of digits and would not fit the buffer;
    // within these bounds the shortest form does.
    const bool plain = magnitude == 0 || (magnitude >= T(1e-5) && magnitude < T(1e15));
    const std::to_chars_result r =
        std::to_chars(buffer, buffer + sizeof buffer, v, plain ? std::chars_format::fixed : std::chars_format::scientific);
    out.append(buffer, r.ptr);
    // So 5.0 prints as "5" and 2147483647.0 without a point, but 3000000000.0 as "3000000000.0".
    if (plain && magnitude >= T(2147483648.0) && std::trunc(v) == v) out += ".0";
}

// "+5" becomes "5", while "+-5" keeps its plus and is then refused by the parsers, as is a lone
// "+".
std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    // from_chars takes no plus sign, a CSV from elsewhere may
    if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
    return text;
}

// False for empty text, for a number too large for T and for leftovers. With leftovers `out` has
// already been changed: "12abc" sets it to 12, so use it only after true.
template <class T>
bool WholeInteger(std::string_view text, T& out) {
    const char* end = text.data() + text.size();
    const std::from_chars_result r = std::from_chars(text.data(), end, out);
    return r.ec == std::errc() && r.ptr == end;
}

// Takes plain and exponent notation as well as "inf" and "nan", which AppendReal can print. A
// magnitude beyond T fails: "1e39" is a double but not a float.
template <class T>
bool WholeReal(std::string_view text, T& out) {
    const char* end = text.data() + text.size();
    const std::from_chars_result r = std::from_chars(text.data(), end, out, std::chars_format::general);
    return r.ec == std::errc() && r.ptr == end;
}

// True for "-0" or "-000". "-0.0" needs no case here, since it does not parse as an integer
// anyway.
bool IsNegativeZero(std::string_view text) {
    if (text.size() < 2 || text[0] != '-') return false;
    for (size_t i = 1; i < text.size(); ++i)
        if (text[i] != '0') return false;
    return true;
}

template <class T>
void Store(unsigned char* out, T v) {
    std::memcpy(out, &v, sizeof v);
}

}  // namespace

// Reads HostTypeBytes(hostType) bytes at p, so the caller must have that many; an unknown code
// reads none and prints "?".
void AppendValue(std::string& out, const unsigned char* p, int hostType) {
    switch (hostType) {
    case HT_INT8: AppendNumber(out, static_cast<int>(Load<int8_t>(p))); break;
    case HT_UINT8: AppendNumber(out, static_cast<unsigned>(Load<uint8_t>(p))); break;
    case HT_INT16: AppendNumber(out, Load<int16_t>(p)); break;
    case HT_UINT16: AppendNumber(out, Load<uint16_t>(p)); break;
    case HT_INT32: AppendNumber(out, Load<int32_t>(p)); break;
    case HT_UINT32: AppendNumber(out, Load<uint32_t>(p)); break;
    case HT_INT64: AppendNumber(out, Load<int64_t>(p)); break;
    case HT_UINT64: AppendNumber(out, Load<uint64_t>(p)); break;
    case HT_FLOAT32: AppendReal(out, Load<float>(p)); break;
    case HT_FLOAT64: AppendReal(out, Load<double>(p)); break;
    default: out += '?'; break;
    }
}

// 64-bit integers beyond 2^53 are rounded to a nearby double, so the result is not fit for writing
// values back. An unknown code gives NaN.
double ValueAsDouble(const unsigned char* p, int hostType) {
    switch (hostType) {
    case HT_INT8: return Load<int8_t>(p);
    case HT_UINT8: return Load<uint8_t>(p);
    case HT_INT16: return Load<int16_t>(p);
    case HT_UINT16: return Load<uint16_t>(p);
    case HT_INT32: return Load<int32_t>(p);
    case HT_UINT32: return Load<uint32_t>(p);
    case HT_INT64: return static_cast<double>(Load<int64_t>(p));
    case HT_UINT64: return static_cast<double>(Load<uint64_t>(p));
    case HT_FLOAT32: return Load<float>(p);
    case HT_FLOAT64: return Load<double>(p);
    default: return std::numeric_limits<double>::quiet_NaN();
    }
}

bool IsHostType(int code) { return HostTypeBytes(code) > 0; }

// Relies on the integer codes being numbered in one run from HT_INT8 to HT_UINT64, with no real
// type among them.
bool IsIntegerType(int code) { return code >= HT_INT8 && code <= HT_UINT64; }

const char* HostTypeName(int code) {
    switch (code) {
    case HT_INT8: return "int8";
    case HT_UINT8: return "uint8";
    case HT_INT16: return "int16";
    case HT_UINT16: return "uint16";
    case HT_INT32: return "int32";
    case HT_UINT32: return "uint32";
    case HT_INT64: return "int64";
    case HT_UINT64: return "uint64";
    case HT_FLOAT32: return "float32";
    case HT_FLOAT64: return "float64";
    default: return "unknown";
    }
}

// The 0 for an unknown code is what IsHostType tests, so a new type must be added here to count as
// one.
int HostTypeBytes(int code) {
    switch (code) {
    case HT_INT8: case HT_UINT8: return 1;
    case HT_INT16: case HT_UINT16: return 2;
    case HT_INT32: case HT_UINT32: case HT_FLOAT32: return 4;
    case HT_INT64: case HT_UINT64: case HT_FLOAT64: return 8;
    default: return 0;
    }
}

// Tries the integer first and the real second; text that is neither, or is empty, stays Bad.
// Digits too many for int64_t, such as "9223372036854775808", end up as Real. For "1.5" the
// integer attempt leaves 1 in cell.integer, so that field means something only when the kind is
// Integer.
Cell ClassifyCell(std::string_view text) {
    Cell cell;
    text = Trim(text);
    if (text.empty()) return cell;
    // "-0" is how a negative zero of a real field prints; as an integer it would become 0
    if (!IsNegativeZero(text) && WholeInteger(text, cell.integer)) {
        cell.kind = CellKind::Integer;
        return cell;
    }
    double real;
    if (!WholeReal(text, real)) return cell;
    cell.kind = CellKind::Real;
    const size_t point = text.find('.');
    if (point != std::string_view::npos) {
        // Counts digits up to the first other character, so "1.250e3" has 3 decimals; "5e3" has no
        // point and keeps 0.
        size_t end = point + 1;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        cell.decimals = static_cast<int>(end - point - 1);
    }
    return cell;
}

// On failure `out` keeps its old value, which ParseIntegral and its callers can count on.
bool ParseInteger(std::string_view text, int64_t minimum, int64_t maximum, int64_t& out) {
    int64_t v;
    if (!WholeInteger(Trim(text), v) || v < minimum || v > maximum) return false;
    out = v;
    return true;
}

// The integer attempt comes first because it is exact over all 64 bits: "9007199254740993" would
// change if read as a double. "1e3" reaches the second way and gives 1000, while "1.5" fails
// there, and so do "nan" and "inf".
bool ParseIntegral(std::string_view text, int64_t minimum, int64_t maximum, int64_t& out) {
    if (ParseInteger(text, minimum, maximum, out)) return true;
    double real;
    // up to 2^53 every integer is a double of its own, so the value is the integer
    if (!WholeReal(Trim(text), real) || !(std::fabs(real) <= 9007199254740992.0) || std::trunc(real) != real)
        return false;
    const int64_t v = static_cast<int64_t>(real);
    // The range is tested again because a text refused above for its range, such as "300" with a
    // maximum of 255, arrives here as a real.
    if (v < minimum || v > maximum) return false;
    out = v;
    return true;
}

// `out` must have room for HostTypeBytes(hostType) bytes and is written only on success; `why` is
// set only on failure.
bool EncodeCell(std::string_view raw, int hostType, unsigned char* out, std::string& why) {
    const std::string_view text = Trim(raw);
    if (text.empty()) {
        why = "empty value";
        return false;
    }
    // Parsed as float directly, since going through double could round twice and miss the nearest
    // float.
    if (hostType == HT_FLOAT32) {
        float v;
        if (!WholeReal(text, v)) {
            why = "not a 32-bit floating-point number";
            return false;
        }
        Store(out, v);
        return true;
    }
    if (hostType == HT_FLOAT64) {
        double v;
        if (!WholeReal(text, v)) {
            why = "not a 64-bit floating-point number";
            return false;
        }
        Store(out, v);
        return true;
    }
    // Handled apart because the upper half of its range does not fit the int64_t that
    // ParseIntegral works with.
    if (hostType == HT_UINT64) {
        uint64_t v;
        if (!WholeInteger(text, v)) {
            why = "not an integer of type uint64";
            return false;
        }
        Store(out, v);
        return true;
    }
    // The bounds make the narrowing casts below lossless: "300" for HT_UINT8 is refused against
    // 255 instead of being stored as 44.
    int64_t lo, hi;
    switch (hostType) {
    case HT_INT8: lo = INT8_MIN, hi = INT8_MAX; break;
    case HT_UINT8: lo = 0, hi = UINT8_MAX; break;
    case HT_INT16: lo = INT16_MIN, hi = INT16_MAX; break;
    case HT_UINT16: lo = 0, hi = UINT16_MAX; break;
    case HT_INT32: lo = INT32_MIN, hi = INT32_MAX; break;
    case HT_UINT32: lo = 0, hi = UINT32_MAX; break;
    case HT_INT64: lo = INT64_MIN, hi = INT64_MAX; break;
    default: why = "unknown type"; return false;
    }
    int64_t v;
    if (!ParseIntegral(text, lo, hi, v)) {
        why = std::string("not an integer of type ") + HostTypeName(hostType);
        return false;
    }
    // Unknown codes have returned above, so the default here can only be HT_INT64.
    switch (hostType) {
    case HT_INT8: Store(out, static_cast<int8_t>(v)); break;
    case HT_UINT8: Store(out, static_cast<uint8_t>(v)); break;
    case HT_INT16: Store(out, static_cast<int16_t>(v)); break;
    case HT_UINT16: Store(out, static_cast<uint16_t>(v)); break;
    case HT_INT32: Store(out, static_cast<int32_t>(v)); break;
    case HT_UINT32: Store(out, static_cast<uint32_t>(v)); break;
    default: Store(out, v); break;
    }
    return true;
}

// Quotes only where the text would otherwise break the row, and doubles inner quotes: a"b becomes
// "a""b".
std::string CsvQuote(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::string JsonQuote(const std::string& text) {
    std::string out = "\"";
    // Unsigned, so that the bytes of UTF-8 letters are not negative, fail the test for control
    // characters and pass through unchanged.
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char u[8];
                std::snprintf(u, sizeof u, "\\u%04x", c);
                out += u;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
    return out;
}

// Both kinds of quote are replaced too, so the result fits attribute values as well as element
// text.
std::string XmlEscape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default:
            // XML 1.0 has no place for other control characters
            if (static_cast<unsigned char>(c) >= 0x20 || c == '\t' || c == '\n') out += c;
        }
    }
    return out;
}

namespace {

// Expects a decoded code point, not a byte. The ranges are whole blocks, so this is an
// approximation for lining up columns.
bool IsWide(uint32_t c) {
    return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) || (c >= 0x3041 && c <= 0x33FF) ||
           (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xA000 && c <= 0xA4CF) ||
           (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
           (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) ||
           (c >= 0x20000 && c <= 0x3FFFD);
}

bool IsCombining(uint32_t c) {
    return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x20D0 && c <= 0x20FF) ||
           (c >= 0xFE20 && c <= 0xFE2F) || c == 0x200B;
}

}  // namespace

// Decodes each character from its lead byte, which gives the length, and six bits from each byte
// that follows: E4 B8 AD gives 0x4E2D, which is wide and counts 2. Malformed input is not
// rejected; a stray continuation byte counts 1.
size_t DisplayWidth(const std::string& text) {
    size_t width = 0;
    for (size_t i = 0; i < text.size();) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        uint32_t c = b;
        size_t n = 1;
        if (b >= 0xF0) c = b & 0x07, n = 4;
        else if (b >= 0xE0) c = b & 0x0F, n = 3;
        else if (b >= 0xC0) c = b & 0x1F, n = 2;
        // A sequence cut off by the end of the text is taken as a single byte, so the loop below
        // cannot read past it.
        if (i + n > text.size()) n = 1;
        for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        i += n;
        width += IsCombining(c) ? 0 : IsWide(c) ? 2 : 1;
    }
    return width;
}

// The exact pass must finish first: with "Mag" and "MAG" in the list, "MAG" finds index 1, while
// "mag" matches both in case alone and gives -2. Of exact duplicates the first wins.
int MatchName(const std::vector<std::string>& names, const std::string& wanted) {
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == wanted) return static_cast<int>(i);
    // Compares byte by byte; the casts are needed because tolower is undefined for negative values
    // other than EOF.
    auto same = [&](const std::string& name) {
        if (name.size() != wanted.size()) return false;
        for (size_t k = 0; k < name.size(); ++k)
            if (std::tolower(static_cast<unsigned char>(name[k])) != std::tolower(static_cast<unsigned char>(wanted[k])))
                return false;
        return true;
    };
    int found = -1;
    for (size_t i = 0; i < names.size(); ++i)
        if (same(names[i])) {
            if (found >= 0) return -2;
            found = static_cast<int>(i);
        }
    return found;
}

// An escape byte comes out as the four characters \x1B. Backslashes stay single, so the result is
// for display and cannot be turned back reliably.
std::string Printable(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02X", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}
