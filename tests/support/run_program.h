// A program run as a user runs it: a subprocess in a folder, standard input
// empty, its output and exit status kept.
#pragma once

#include <string>
#include <vector>

namespace gbntest {

struct RunResult {
    int status = -1;  // the exit status, -1 when it did not exit
    std::string out, err;
};

#if !defined(_WIN32)
// Runs `program` with `args` in `dir`; standard output to the file `outTo`
// when given, else kept in the result (through files in `dir`).
RunResult RunProgram(const std::string& dir, const std::string& program, const std::vector<std::string>& args,
                     const std::string& outTo = "");
#endif

}  // namespace gbntest
