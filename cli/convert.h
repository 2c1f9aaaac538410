// convert's outputs: each format a row of one table, known by the suffixes
// of the output's name (or named by --to), with the writer that makes it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "client/plugin.h"

// One convert, as the command line asked for it.
struct ConvertJob {
    gbnclient::Plugin& plugin;
    const Args& args;
    const std::string& input;   // as given; "-" for standard input
    const std::string& output;  // as given; "-" for standard output
    bool inputIsGbn;
    bool readOnce;              // standard input, a pipe, a FIFO: read once, into a copy
    int64_t stamp;              // SOURCE_DATE_EPOCH, else -1
};

struct OutputFormat {
    const char* name;                // what --to takes
    std::vector<const char*> suffixes;  // lower case, with the dot
    const char* what;                // for the list in messages
    int (*write)(const ConvertJob& job);
};

// Every format convert writes, in the order messages list them.
const std::vector<OutputFormat>& OutputFormats();

// The writers of the table.
int WriteGbnOutput(const ConvertJob& job);
int WriteNetcdfOutput(const ConvertJob& job);
int WriteCsvOutput(const ConvertJob& job);
int WriteAsegOutput(const ConvertJob& job);
