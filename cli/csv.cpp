#include "cli/csv.h"

#include <cerrno>
#include <charconv>
#include <cfloat>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "cli/number_format.h"

#if defined(GBN_HAVE_ZLIB)
#include <zlib.h>
#if defined(_WIN32)
#include <io.h>
#define dup _dup
#define lseek _lseek
#else
#include <unistd.h>
#endif
#endif

namespace {
// Starting size of the buffer, 1 MiB; More doubles it when a single record fills it.
const size_t READ_BYTES = 1 << 20;
}

CsvReader::~CsvReader() {
#if defined(GBN_HAVE_ZLIB)
    if (m_gz) gzclose(static_cast<gzFile>(m_gz));
#endif
    if (m_file && m_owned) std::fclose(m_file);
}

int64_t CsvReader::bytesRead() const {
#if defined(GBN_HAVE_ZLIB)
    if (m_gz) return static_cast<int64_t>(gzoffset(static_cast<gzFile>(m_gz)));
#endif
    return m_consumed;
}

size_t CsvReader::Read(char* into, size_t bytes) {
#if defined(GBN_HAVE_ZLIB)
    if (m_gz) {
        const int n = gzread(static_cast<gzFile>(m_gz), into, static_cast<unsigned>(std::min<size_t>(bytes, 1u << 30)));
        int code = Z_OK;
        const char* text = gzerror(static_cast<gzFile>(m_gz), &code);
        // a stream cut short ends without an error of its own but this one
        if (n < 0 || (n == 0 && code != Z_OK && code != Z_STREAM_END)) {
            m_error = std::string("the gzip data is damaged or cut short: ") + (text && *text ? text : "read error");
            return 0;
        }
        return static_cast<size_t>(n);
    }
#endif
    return std::fread(into, 1, bytes, m_file);
}

bool CsvReader::Open(const std::string& path) {
    m_file = std::fopen(path.c_str(), "rb");
    if (m_file == nullptr) {
        m_error = std::strerror(errno);
        return false;
    }
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    // The size is only information: when it cannot be told it is 0 and the file is still read.
    m_size = ec ? 0 : static_cast<int64_t>(size);
    return Start();
}

bool CsvReader::Attach(std::FILE* file) {
    m_file = file;
    m_owned = false;
    // A stream that cannot seek to its end only leaves the size at 0; failing to go back to the
    // start is an error.
    if (std::fseek(file, 0, SEEK_END) == 0) {
        const long size = std::ftell(file);
        m_size = size > 0 ? size : 0;
    }
    if (std::fseek(file, 0, SEEK_SET) != 0) {
        m_error = std::strerror(errno);
        return false;
    }
    return Start();
}

bool CsvReader::Seek(int64_t offset, int64_t line) {
    if (m_gz != nullptr) return false;
#if defined(_WIN32)
    if (_fseeki64(m_file, offset, SEEK_SET) != 0) return false;
#else
    if (fseeko(m_file, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
#endif
    m_pos = m_end = 0;
    m_eof = false;
    m_consumed = offset;
    m_line = line;
    return true;
}

bool CsvReader::Start() {
    // a gzip input is read as what it holds
    unsigned char magic[2] = {0, 0};
    const long at = std::ftell(m_file);
    const bool gzip = std::fread(magic, 1, 2, m_file) == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
    if (std::fseek(m_file, at < 0 ? 0 : at, SEEK_SET) != 0) return Refuse("cannot be read again from its start");
    if (gzip) {
#if defined(GBN_HAVE_ZLIB)
        // the stream's buffer has read ahead: the copy of the descriptor starts where the file does
        const int fd = dup(fileno(m_file));
        if (fd >= 0 && lseek(fd, at < 0 ? 0 : at, SEEK_SET) < 0) return Refuse("is gzip-compressed, and cannot be read again");
        m_gz = fd < 0 ? nullptr : gzdopen(fd, "rb");
        if (m_gz == nullptr) return Refuse("is gzip-compressed, and cannot be opened so");
#else
        return Refuse("is gzip-compressed, which this build does not read: gunzip it first");
#endif
    }
    m_buffer.resize(READ_BYTES);
    if (!Fill()) return m_error.empty();
    // what a CSV reader is given in place of a CSV file, named
    const unsigned char* b = reinterpret_cast<const unsigned char*>(m_buffer.data());
    const size_t n = m_end - m_pos;
    if (n >= 2 && ((b[0] == 0xFF && b[1] == 0xFE) || (b[0] == 0xFE && b[1] == 0xFF)))
        return Refuse("is UTF-16 text; save it as UTF-8 (CSV UTF-8) and convert that");
    if (n >= 4 && ((b[1] == 0 && b[3] == 0 && b[0] != 0) || (b[0] == 0 && b[2] == 0 && b[1] != 0)))
        return Refuse("looks like UTF-16 text (every other byte zero); save it as UTF-8 and convert that");
    if (n >= 4 && std::memcmp(b, "PK\x03\x04", 4) == 0)
        return Refuse("is a zip archive, as an .xlsx or .ods spreadsheet is; export the sheet as CSV");
    if (n >= 4 && std::memcmp(b, "\xD0\xCF\x11\xE0", 4) == 0)
        return Refuse("is an Excel .xls workbook; export the sheet as CSV");
    // a byte-order mark is not part of the first column's name
    if (m_end - m_pos >= 3 && std::memcmp(m_buffer.data() + m_pos, "\xEF\xBB\xBF", 3) == 0) {
        m_pos += 3;
        m_consumed += 3;
    }
    return true;
}

// Looks ahead without moving m_pos, so Next still returns the header as its first record.
char CsvReader::DetectDelimiter() {
    size_t counts[3] = {0, 0, 0};
    const char candidates[3] = {',', ';', '\t'};
    for (;;) {
        // After More the scan begins again at m_pos, so earlier counts would be added twice if
        // kept.
        std::fill(std::begin(counts), std::end(counts), 0);
        bool quoted = false, ended = false;
        for (size_t i = m_pos; i < m_end && !ended; ++i) {
            const char c = m_buffer[i];
            // A doubled quote flips this twice, so the cell is still quoted after it.
            if (c == '"') quoted = !quoted;
            else if (!quoted && (c == '\n' || c == '\r')) ended = true;
            else if (!quoted)
                for (int k = 0; k < 3; ++k) counts[k] += c == candidates[k];
        }
        // a header longer than the bytes at hand: read on, and count again
        if (ended || !More()) break;
    }
    int best = 0;
    // Strictly greater, so a tie goes to the earlier candidate: 2 commas and 2 semicolons give the
    // comma.
    for (int k = 1; k < 3; ++k)
        if (counts[k] > counts[best]) best = k;
    m_delimiter = candidates[best];
    return m_delimiter;
}

bool CsvReader::Fill() {
    if (m_eof) return false;
    m_pos = 0;
    m_end = Read(m_buffer.data(), m_buffer.size());
    if (m_end == 0) {
        m_eof = true;
        if (std::ferror(m_file) && m_error.empty()) m_error = std::string("read error: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// Keeps the unread bytes and reads more behind them; false when the file
// has no more.
bool CsvReader::More() {
    if (m_eof) return false;
    const size_t kept = m_end - m_pos;
    if (m_pos > 0) std::memmove(m_buffer.data(), m_buffer.data() + m_pos, kept);
    if (kept == m_buffer.size()) m_buffer.resize(m_buffer.size() * 2);
    m_pos = 0;
    m_end = kept;
    const size_t n = Read(m_buffer.data() + kept, m_buffer.size() - kept);
    m_end += n;
    if (n == 0) {
        m_eof = true;
        if (std::ferror(m_file) && m_error.empty()) m_error = std::string("read error: ") + std::strerror(errno);
        return false;
    }
    return true;
}

bool CsvReader::Next(std::vector<std::string_view>& cells) {
    // Records without quotes, the usual ones, are cut in place; any other
    // goes the way of the full grammar. A record ends at LF, CRLF or CR.
    const char delimiter = m_delimiter;
    for (;;) {
        if (!m_error.empty()) return false;
        if (m_pos == m_end && !More()) return false;
        // Taken afresh on every pass, since More may move or reallocate the bytes.
        const char* const base = m_buffer.data();
        size_t i = m_pos;
        bool quoted = false, newline = false, cut = false;
        cells.clear();
        // These values serve a last record with no line end: it stops where the bytes do.
        size_t start = m_pos, stop = m_end, next = m_end;
        for (; i < m_end; ++i) {
            const char c = base[i];
            if (c == delimiter) {
                cells.emplace_back(base + start, i - start);
                start = i + 1;
            } else if (c == '\n' || c == '\r' || c == '"') {
                if (c == '"') {
                    quoted = true;
                } else if (c == '\n') {
                    stop = i, next = i + 1, newline = true;
                } else if (i + 1 < m_end) {
                    // For `a,b\r\n` the record stops at the CR and the next begins two bytes on;
                    // after a lone CR it begins one byte on.
                    stop = i, next = base[i + 1] == '\n' ? i + 2 : i + 1, newline = true;
                } else {
                    cut = !m_eof;  // a CR last at hand: whether an LF follows is not known yet
                    if (!cut) stop = i, next = i + 1, newline = true;
                }
                break;
            }
        }
        // m_pos has not moved, so NextQuoted reads the record again from its first byte and drops
        // the cells cut so far.
        if (quoted) return NextQuoted(cells);
        // More's result is not needed here: at the end of the file it sets m_eof, so the next pass
        // accepts the record as it stands, and a read error is caught at the top of the loop.
        if ((i == m_end && !m_eof) || cut) {
            // the record runs past the bytes at hand: read on, and cut it again
            More();
            continue;
        }
        m_recordLine = m_line;
        if (newline) ++m_line;
        // A line holding only `,` is not blank: it gives two empty cells.
        const bool blank = cells.empty() && stop == start;
        cells.emplace_back(base + start, stop - start);
        m_consumed += static_cast<int64_t>(next - m_pos);
        m_pos = next;
        if (blank) continue;
        return true;
    }
}

// Copies the record byte by byte into m_record, without its quotes. As nothing points into
// m_buffer, Fill may replace the bytes in the middle of a record.
bool CsvReader::NextQuoted(std::vector<std::string_view>& cells) {
    for (;;) {
        m_record.clear();
        m_bounds.clear();
        m_recordLine = m_line;
        bool quoted = false, anything = false, ended = false;
        while (!ended) {
            if (m_pos == m_end && !Fill()) break;
            const char c = m_buffer[m_pos++];
            ++m_consumed;
            anything = true;
            if (quoted) {
                if (c == '"') {
                    // a doubled quote stands for one; anything else closes the quotes
                    if (m_pos == m_end && !Fill()) {
                        // The file ends right after this quote, so it was the closing one; the
                        // loop then stops and the record counts without a line end.
                        quoted = false;
                        continue;
                    }
                    if (m_buffer[m_pos] == '"') {
                        m_record += '"';
                        ++m_pos;
                        ++m_consumed;
                    } else {
                        // The byte after the quote stays unread, for the next turn to take as a
                        // delimiter, a line end or plain text.
                        quoted = false;
                    }
                } else {
                    // CRLF within quotes counts one line, as outside
                    if (c == '\n' || (c == '\r' && (m_pos < m_end || Fill()) && m_buffer[m_pos] != '\n')) ++m_line;
                    m_record += c;
                }
                continue;
            }
            if (c == '"') {
                // Quotes may open anywhere in a cell: `ab"c,d"` reads as abc,d.
                quoted = true;
            } else if (c == m_delimiter) {
                // Offsets and not views, since m_record may reallocate as it grows. `"a,b",c`
                // gives the text a,bc with one bound at 3.
                m_bounds.push_back(m_record.size());
            } else if (c == '\n' || c == '\r') {
                // CRLF is one end of line, as LF and CR alone are
                if (c == '\r' && (m_pos < m_end || Fill()) && m_buffer[m_pos] == '\n') ++m_pos, ++m_consumed;
                ++m_line;
                ended = true;
            } else {
                m_record += c;
            }
        }
        if (!m_error.empty()) return false;
        // Still set only when the file ran out inside quotes, since a line end there does not end
        // the record.
        if (quoted) {
            m_error = "a quoted cell is not closed";
            return false;
        }
        if (!anything) return false;
        // blank lines hold no record
        if (m_record.empty() && m_bounds.empty()) {
            if (ended) continue;
            return false;
        }
        cells.clear();
        size_t start = 0;
        for (size_t bound : m_bounds) {
            cells.emplace_back(m_record.data() + start, bound - start);
            start = bound;
        }
        cells.emplace_back(m_record.data() + start, m_record.size() - start);
        return true;
    }
}

std::string Shown(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // Unsigned, so that bytes from 0x80 on, as in UTF-8, do not turn negative and pass for
        // control bytes.
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c == '\r') out += "\\r";
        else if (c < 0x20 || c == 0x7f) {
            // Three octal digits with leading zeros: 0x01 gives \001 and 0x7f gives \177.
            const char octal[5] = {'\\', static_cast<char>('0' + (c >> 6)), static_cast<char>('0' + ((c >> 3) & 7)),
                                   static_cast<char>('0' + (c & 7)), 0};
            out += octal;
        } else {
            out += ch;
        }
    }
    return out;
}

namespace {

// The significant digits of a decimal text and the power of ten of its
// last one, zeros trimmed from both ends; zero has no digits. False for
// any other text (nan, inf).
struct Decimal {
    bool negative = false;
    std::string digits;
    // The value is `digits` times ten to this power: 1500 is "15" and 2.
    int64_t exponent = 0;
};

std::string_view TrimNumber(std::string_view t) {
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    return t;
}

bool ToDecimal(std::string_view t, Decimal& d) {
    t = TrimNumber(t);
    size_t i = 0;
    d = Decimal();
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) d.negative = t[i++] == '-';
    bool any = false, point = false;
    int64_t after = 0;
    for (; i < t.size(); ++i) {
        const char c = t[i];
        if (c >= '0' && c <= '9') {
            any = true;
            if (point) ++after;
            // Leading zeros are dropped, yet those behind the point still count in `after`: 0.050
            // gives "50" and 3, which trimming turns into "5" with exponent -2.
            if (c != '0' || !d.digits.empty()) d.digits += c;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    if (!any) return false;
    int64_t power = 0;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        bool minus = false;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) minus = t[i++] == '-';
        if (i == t.size()) return false;
        for (; i < t.size(); ++i) {
            if (t[i] < '0' || t[i] > '9') return false;
            // Stops growing before a thousand million, so a long exponent cannot overflow and is
            // still far outside the range of both types.
            if (power < 100000000) power = power * 10 + (t[i] - '0');
        }
        if (minus) power = -power;
    }
    if (i != t.size()) return false;
    d.exponent = power - after;
    while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back(), ++d.exponent;
    // Makes -0, 0.00 and 0e5 compare equal.
    if (d.digits.empty()) d.negative = false, d.exponent = 0;
    return true;
}

// Digits alone, with a sign at most: what a user writes for an integer.
bool PlainInteger(std::string_view t) {
    t = TrimNumber(t);
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) t.remove_prefix(1);
    return !t.empty() && t.find_first_not_of("0123456789") == std::string_view::npos;
}

// Judged by the value, not by the text: any real that parses to the value
// stored is exact, however many digits it has ("0.10000000000000001" is
// 0.1). What a type does change: a finite number that became infinite or
// zero, and an integer beyond the type's exact range that it rounds.
template <class T>
bool Keeps(std::string_view text, T stored, double exactUpTo) {
    Decimal d;
    // nan and inf stay so; a number that overflowed did not
    if (!std::isfinite(stored)) return !ToDecimal(text, d);
    if (stored == 0) return !ToDecimal(text, d) || d.digits.empty();
    // below 2^53 (2^24) every integer is a value of its own; from there on the type rounds some
    if (std::fabs(static_cast<double>(stored)) < exactUpTo || !PlainInteger(text)) return true;
    if (!ToDecimal(text, d)) return true;
    char buffer[400];
    const std::to_chars_result r =
        std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(stored), std::chars_format::fixed, 0);
    Decimal got;
    return r.ec == std::errc() && ToDecimal(std::string_view(buffer, static_cast<size_t>(r.ptr - buffer)), got) &&
           got.digits == d.digits && got.exponent == d.exponent && got.negative == d.negative;
}

}  // namespace

bool KeepsValue(std::string_view text, double stored) { return Keeps(text, stored, 9007199254740992.0); }
bool KeepsValue(std::string_view text, float stored) { return Keeps(text, stored, 16777216.0); }
