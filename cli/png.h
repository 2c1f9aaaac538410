// A finished SVG picture rendered to PNG, through librsvg where the build
// found it.
#pragma once

#include <string>

// Whether this build renders PNG.
bool CanRenderPng();
// Renders `svg` at its own size into PNG bytes; false with `why` when it
// cannot.
bool RenderPng(const std::string& svg, std::string& png, std::string& why);
