// The values a picture leaves out as missing: not finite, or a dummy that
// survey software writes for "no value" (-1e32 in real fields, and the
// values given with --null), counted per field for standard error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/commands.h"

class Dummies {
public:
    // The --null values of `args`; 0 or the exit status of a usage error.
    int Parse(const Args& args, const char* command);

    // Whether a value of a field of host type `hostType` is missing; counts it.
    bool Missing(double v, int hostType, int64_t& count) const;

    // "gbn: FILE: COMMAND: NAME: N values left out as missing (...)" when any were.
    void Report(const std::string& file, const char* command, const std::string& name, int64_t count) const;

private:
    std::vector<double> m_values;
};
