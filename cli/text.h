// Numbers and texts as the program prints and reads them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Appends one value of a host type, taken from `value` (any alignment), in
// the shortest form that reads back to the same value; integers as integers.
void AppendValue(std::string& out, const unsigned char* value, int hostType);
// The value as a double, for drawing.
double ValueAsDouble(const unsigned char* value, int hostType);

// Host type codes: whether a code is one, its name and its width.
bool IsHostType(int code);
bool IsIntegerType(int code);
const char* HostTypeName(int code);
int HostTypeBytes(int code);

// What a CSV cell holds.
enum class CellKind { Integer, Real, Bad };
struct Cell {
    CellKind kind = CellKind::Bad;
    int64_t integer = 0;  // Integer
    int decimals = 0;     // Real: digits after the point as written
};
Cell ClassifyCell(std::string_view text);

// Stores the cell as one value of the host type; false with `why` when the
// text is not a number of that type or does not fit it.
bool EncodeCell(std::string_view text, int hostType, unsigned char* out, std::string& why);

// Parses a whole decimal integer of the given range.
bool ParseInteger(std::string_view text, int64_t minimum, int64_t maximum, int64_t& out);
// The same, or a real whose value is such an integer ("1010.0", "1e3",
// "1.000000000000000000e+00", as numpy's savetxt writes integers).
bool ParseIntegral(std::string_view text, int64_t minimum, int64_t maximum, int64_t& out);

std::string CsvQuote(const std::string& text);
std::string JsonQuote(const std::string& text);
std::string XmlEscape(const std::string& text);

// The one rule for a field named by the user: the name exactly, else the
// one name that differs from it in case alone. The index in `names`, -1
// when none matches, -2 when several match in case alone.
int MatchName(const std::vector<std::string>& names, const std::string& wanted);

// Columns a UTF-8 text takes on a terminal: wide East Asian characters two,
// combining marks none, others one.
size_t DisplayWidth(const std::string& text);
// Control bytes as \xNN, so that a name cannot move a terminal's cursor.
std::string Printable(const std::string& text);
