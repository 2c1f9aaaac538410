// A picture drawn as SVG, rendered to PNG through librsvg and Cairo where
// the build has them.
#pragma once

#include <cstdio>
#include <string>

// Whether `path` names a PNG file (by its suffix, in any case).
bool IsPngPath(const std::string& path);
// Renders `svg` at its own size and writes the PNG bytes to `out`; false
// with `why` when it cannot.
bool WritePng(const std::string& svg, std::FILE* out, std::string& why);
