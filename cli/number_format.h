// Numbers as text that reads back to the same value, written fast into a
// caller's buffer: the shortest digits (std::to_chars), in plain notation
// for magnitudes from 1e-5 up to 1e9 and with an exponent beyond, so that
// a real column's text never reads back as integers too wide for a channel.
//
//   char text[NUMBER_CHARS];
//   std::string row; row.append(text, FormatNumber(text, 2.5));   // "2.5"
//   FormatNumber(text, 1e23) -> "1e+23";  FormatNumber(text, 0.001) -> "0.001"
//   FormatHostValue(text, bytes, hostType): one stored value of a host type,
//   read from `bytes` at any alignment; integers as integers.
//
// Not-a-number and infinities are "nan", "-nan", "inf", "-inf".
#pragma once

#include <cstdint>
#include <string>

const int NUMBER_CHARS = 48;  // room enough for any value of any host type

char* FormatNumber(char* out, double v);
char* FormatNumber(char* out, float v);
char* FormatNumber(char* out, int64_t v);
char* FormatNumber(char* out, uint64_t v);
// Null for a code that is no host type.
char* FormatHostValue(char* out, const unsigned char* value, int hostType);

inline void AppendNumber(std::string& text, double v) {
    char buffer[NUMBER_CHARS];
    text.append(buffer, FormatNumber(buffer, v));
}
