// The pieces of text work the ASEG-GDF2 reader and writer share. Internal.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace gbn {
namespace exchange {

inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }

inline std::string_view Trim(std::string_view t) {
    while (!t.empty() && (IsBlank(t.front()) || t.front() == '\r')) t.remove_prefix(1);
    while (!t.empty() && (IsBlank(t.back()) || t.back() == '\r')) t.remove_suffix(1);
    return t;
}

std::string Upper(std::string_view t);
bool SameNoCase(std::string_view a, std::string_view b);
// A name or a text as a message shows it: control bytes escaped.
std::string Shown(std::string_view text);

// A number as a field holds it: the value, and what the text says of its
// digits, so that a narrower type can be checked to give it back.
struct Number {
    double value = 0;
    int64_t integer = 0;     // when integral
    bool integral = false;   // digits only, no point or exponent
    uint64_t mantissa = 0;   // significant digits, trailing zeros taken off
    int digits = 0;          // how many; 20 for more than uint64 holds
    int exponent = 0;        // power of ten of the mantissa's last digit
};

enum class NumberStatus { Ok, NotNumber, OutOfRange };

// Decimal, optionally signed, with a point and an exponent (E or D, as
// Fortran writes it); `text` has no blanks around it.
NumberStatus ScanNumber(std::string_view text, Number& out);

// Whether the single `stored` gives back the number as written.
bool FloatKeeps(const Number& n, float stored);
// Whether the double of the number gives it back (always, to 15 digits).
bool DoubleKeeps(const Number& n);

// Records of a text file one at a time, LF or CRLF; lines of any length.
class RecordReader {
public:
    RecordReader() = default;
    ~RecordReader();
    RecordReader(const RecordReader&) = delete;
    RecordReader& operator=(const RecordReader&) = delete;

    // The bytes from `start` to `end` (-1: the end of the file), which
    // begin a record and end one.
    bool Open(const std::string& path, std::string& why, int64_t start = 0, int64_t end = -1);
    // The next record without its line end; valid until the next call.
    // False at the end or on a read error (then failed()).
    bool Next(std::string_view& record);
    int64_t record() const { return m_record; }  // from 1, of the bytes read
    int64_t offset() const { return m_offset; }  // byte of the file where the last record began
    int64_t next() const { return m_next; }      // and where the one after it begins
    bool failed() const { return m_failed; }

private:
    bool More();

    std::FILE* m_file = nullptr;
    std::vector<char> m_buffer;
    size_t m_pos = 0, m_end = 0;
    int64_t m_base = 0;  // byte of the file at the buffer's start
    int64_t m_left = 0;  // of the range, not yet read
    bool m_eof = false, m_failed = false;
    int64_t m_record = 0, m_offset = 0, m_next = 0;
};

}  // namespace exchange
}  // namespace gbn
