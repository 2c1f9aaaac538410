// The page's files, compiled into the program so that no directory is served.
#pragma once

#include <cstddef>

namespace gbnview {

struct Asset {
    const char* path;  // as requested: "/", "/app.js", ...
    const char* type;  // its Content-Type
    const unsigned char* data;
    size_t size;
};

// The page's files, or none when the program was built without the page.
const Asset* Assets(size_t& count);

}  // namespace gbnview
