/*
 * Turns field text into numbers, judges whether a float or double still carries the digits as
 * written, and cuts a file, or a byte range of it, into records. ScanNumber fills a Number with
 * the value and with its decimal mantissa and exponent; FloatKeeps and DoubleKeeps work from
 * those. A RecordReader is opened first; Next then hands out views into one buffer, which More
 * shifts and refills, so a view lives only until the next call.
 */
#include "exchange/aseg_text.h"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstring>

#include <fast_float/fast_float.h>

namespace gbn {
namespace exchange {

namespace {

// Powers of ten up to 1e22 are exact in a double; 1e23 is not, so the table ends here.
const double POW10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
const size_t READ_BYTES = 4 << 20;
const uint64_t EXACT_DOUBLE = uint64_t(1) << 53;

}  // namespace

std::string Upper(std::string_view t) {
    std::string out(t);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool SameNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
        if (x != y) return false;
    }
    return true;
}

std::string Shown(std::string_view text) {
    std::string out;
    for (const char ch : text) {
        // Without the cast a signed char of 0x80 or more would be negative and count as a control
        // byte; UTF-8 text passes through.
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += ch;
        }
    }
    return out;
}

// One pass gathers the digits twice: `whole` takes them all for the integer, `mantissa` only up to
// the last nonzero one. Thus 1200.50 gives mantissa 12005 and exponent (6 - 5) - 2 = -1. An
// integral text beyond int64 is OutOfRange even where a double could come near it. Use `out` only
// after Ok, as a failure may leave it half filled.
NumberStatus ScanNumber(std::string_view text, Number& out) {
    const char* p = text.data();
    const char* const end = p + text.size();
    if (p == end) return NumberStatus::NotNumber;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    uint64_t mantissa = 0, whole = 0;
    int significant = 0, total = 0, lastSignificant = 0, fraction = 0;
    bool point = false, any = false, overflow = false, wholeOverflow = false;
    for (; p < end; ++p) {
        const char c = *p;
        if (c >= '0' && c <= '9') {
            any = true;
            ++total;
            if (point) ++fraction;
            const unsigned d = static_cast<unsigned>(c - '0');
            // 19 digits always fit 64 bits
            if (total <= 19) whole = whole * 10 + d;
            else wholeOverflow = true;
            // A zero waits until a later nonzero digit proves it is not trailing; leading zeros
            // never enter the mantissa.
            if (d == 0) continue;
            // the zeros between this digit and the last significant one
            for (int z = significant > 0 ? total - lastSignificant - 1 : 0; z > 0; --z) {
                if (significant < 19) mantissa *= 10, ++significant;
                else overflow = true;
            }
            if (significant < 19) mantissa = mantissa * 10 + d, ++significant;
            else overflow = true;
            lastSignificant = total;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    if (!any) return NumberStatus::NotNumber;
    bool exponentGiven = false;
    int power = 0;
    if (p < end && (*p == 'e' || *p == 'E' || *p == 'd' || *p == 'D')) {
        exponentGiven = true;
        ++p;
        bool minus = false;
        if (p < end && (*p == '+' || *p == '-')) minus = *p++ == '-';
        if (p == end) return NumberStatus::NotNumber;
        for (; p < end; ++p) {
            if (*p < '0' || *p > '9') return NumberStatus::NotNumber;
            // The cap keeps power below 1000000, so a long exponent cannot overflow the int.
            if (power < 100000) power = power * 10 + (*p - '0');
        }
        if (minus) power = -power;
    }
    if (p != end) return NumberStatus::NotNumber;

    out.integral = !point && !exponentGiven;
    out.digits = overflow ? 20 : significant;
    out.mantissa = mantissa;
    out.exponent = significant == 0 ? 0 : (total - lastSignificant) - fraction + power;
    if (out.integral) {
        // The negative side reaches one further: -9223372036854775808 fits, 9223372036854775808
        // does not.
        if (wholeOverflow || whole > (negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX)))
            return NumberStatus::OutOfRange;
        out.integer = negative ? static_cast<int64_t>(0 - whole) : static_cast<int64_t>(whole);
    }
    // exact products of exact operands: the correctly rounded value without a parse
    if (significant == 0) {
        out.value = negative ? -0.0 : 0.0;
        return NumberStatus::Ok;
    }
    // 53480.25 takes this path as 5348025 / 100, rounded once; multiplying by 0.01 would not do,
    // as 0.01 is not exact in a double.
    if (!overflow && mantissa <= EXACT_DOUBLE && out.exponent >= -22 && out.exponent <= 22) {
        const double m = static_cast<double>(mantissa);
        const double v = out.exponent >= 0 ? m * POW10[out.exponent] : m / POW10[-out.exponent];
        out.value = negative ? -v : v;
        return NumberStatus::Ok;
    }
    // fast_float takes neither a plus sign nor Fortran's D exponent
    char copy[128];
    const char* from = text.data();
    size_t size = text.size();
    if (*from == '+') ++from, --size;
    if (size >= sizeof copy) return NumberStatus::NotNumber;
    std::memcpy(copy, from, size);
    for (size_t i = 0; i < size; ++i)
        if (copy[i] == 'd' || copy[i] == 'D') copy[i] = 'E';
    double v = 0;
    const fast_float::from_chars_result r = fast_float::from_chars(copy, copy + size, v);
    if (r.ptr != copy + size) return NumberStatus::NotNumber;
    if (r.ec == std::errc::result_out_of_range || std::isinf(v)) return NumberStatus::OutOfRange;
    if (r.ec != std::errc()) return NumberStatus::NotNumber;
    out.value = v;
    return NumberStatus::Ok;
}

// Expects `stored` to be the number's value rounded to float, because up to 6 digits pass without
// a comparison: any normal float keeps that many.
bool FloatKeeps(const Number& n, float stored) {
    if (!std::isfinite(stored)) return false;
    if (n.digits == 0) return stored == 0;
    const double g = std::fabs(static_cast<double>(stored));
    if (g < FLT_MIN || n.digits > 9) return false;
    if (n.digits <= 6) return true;
    if (n.exponent < -22 || n.exponent > 22) return false;
    // Brings the float back to units of the last written digit, where it must round to the same
    // mantissa. 16777217 is stored as 16777216, off by 1, and fails.
    const double scaled = n.exponent >= 0 ? g / POW10[n.exponent] : g * POW10[-n.exponent];
    return std::fabs(scaled - static_cast<double>(n.mantissa)) < 0.5;
}

// For 16 or 17 digits, or a subnormal, the value is printed to as many digits and scanned again:
// 9007199254740993 comes back as 9007199254740992 and fails.
bool DoubleKeeps(const Number& n) {
    if (!std::isfinite(n.value)) return false;
    if (n.digits == 0) return true;
    if (n.digits > 17) return false;
    if (n.digits <= 15 && std::fabs(n.value) >= DBL_MIN) return true;
    char text[64];
    std::snprintf(text, sizeof text, "%.*e", n.digits - 1, n.value);
    Number back;
    return ScanNumber(text, back) == NumberStatus::Ok && back.mantissa == n.mantissa && back.exponent == n.exponent;
}

RecordReader::~RecordReader() {
    if (m_file) std::fclose(m_file);
}

bool RecordReader::Open(const std::string& path, std::string& why, int64_t start, int64_t end) {
    m_file = std::fopen(path.c_str(), "rb");
    if (m_file == nullptr) {
        why = std::strerror(errno);
        return false;
    }
#if defined(_WIN32)
    const bool placed = start == 0 || _fseeki64(m_file, start, SEEK_SET) == 0;
#else
    const bool placed = start == 0 || fseeko(m_file, static_cast<off_t>(start), SEEK_SET) == 0;
#endif
    if (!placed) {
        why = std::strerror(errno);
        return false;
    }
    m_base = start;
    m_left = end < 0 ? INT64_MAX : end - start;
    m_buffer.resize(READ_BYTES);
    return true;
}

// Moves the unread tail to the front and reads behind it. False means nothing was added: the range
// has ended, or a read error has set m_failed.
bool RecordReader::More() {
    if (m_eof) return false;
    const size_t kept = m_end - m_pos;
    if (m_pos > 0 && kept > 0) std::memmove(m_buffer.data(), m_buffer.data() + m_pos, kept);
    // One record fills the whole buffer; without more room nothing could be read and the file
    // would seem to end.
    if (kept == m_buffer.size()) m_buffer.resize(m_buffer.size() * 2);
    // Must come before m_pos is cleared, so that m_base + m_pos still names the same byte of the
    // file.
    m_base += static_cast<int64_t>(m_pos);
    m_pos = 0;
    m_end = kept;
    size_t want = m_buffer.size() - kept;
    if (static_cast<int64_t>(want) > m_left) want = static_cast<size_t>(m_left);
    const size_t n = want == 0 ? 0 : std::fread(m_buffer.data() + kept, 1, want, m_file);
    m_end += n;
    m_left -= static_cast<int64_t>(n);
    if (n == 0) {
        m_eof = true;
        if (std::ferror(m_file)) m_failed = true;
        return false;
    }
    return true;
}

// For "ab\r\ncd" the records begin at bytes 0 and 4, and next() is 4, then 6. A last record
// without a line end still counts, but a final LF adds no empty record.
bool RecordReader::Next(std::string_view& record) {
    if (m_file == nullptr || m_failed) return false;
    for (;;) {
        const char* base = m_buffer.data();
        const void* nl = m_pos < m_end ? std::memchr(base + m_pos, '\n', m_end - m_pos) : nullptr;
        if (nl == nullptr && !m_eof) {
            More();
            if (m_failed) return false;
            continue;
        }
        if (nl == nullptr && m_pos == m_end) return false;
        const size_t stop = nl ? static_cast<size_t>(static_cast<const char*>(nl) - base) : m_end;
        size_t length = stop - m_pos;
        if (length > 0 && base[m_pos + length - 1] == '\r') --length;
        record = std::string_view(base + m_pos, length);
        m_offset = m_base + static_cast<int64_t>(m_pos);
        m_pos = nl ? stop + 1 : m_end;
        m_next = m_base + static_cast<int64_t>(m_pos);
        ++m_record;
        return true;
    }
}

}  // namespace exchange
}  // namespace gbn
