// Writes the test suite's table of malformed files into a folder, one file
// each named <row>_<code>.gbn after the host's code the reader refuses it
// with, so that the driver's tests open each through OGR.
#include <cstdio>
#include <fstream>
#include <string>

#include "support/malformed_files.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: gbn-malformed-files DIR\n");
        return 2;
    }
    const std::vector<gbntest::MalformedFile> table = gbntest::MalformedFiles();
    for (size_t k = 0; k < table.size(); ++k) {
        const std::string path = std::string(argv[1]) + "/" + std::to_string(k) + "_" + std::to_string(table[k].code) + ".gbn";
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(table[k].bytes.data()), static_cast<std::streamsize>(table[k].bytes.size()));
        out.close();
        if (!out) {
            std::fprintf(stderr, "gbn-malformed-files: cannot write %s\n", path.c_str());
            return 1;
        }
    }
    std::printf("%zu\n", table.size());
    return 0;
}
