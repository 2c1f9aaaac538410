// The commands of `gbn`, each given its parsed arguments.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "client/plugin.h"

struct Args {
    std::vector<std::string> positional;
    std::map<std::string, std::vector<std::string>> options;  // every value given, in order

    bool Has(const std::string& name) const { return options.count(name) != 0; }
    // Every value given.
    std::vector<std::string> All(const std::string& name) const {
        auto it = options.find(name);
        return it == options.end() ? std::vector<std::string>() : it->second;
    }
    // The last value given, or `fallback`.
    std::string Get(const std::string& name, const std::string& fallback = std::string()) const {
        auto it = options.find(name);
        return it == options.end() || it->second.empty() ? fallback : it->second.back();
    }
};

// The commands that only look read the file through the format core and
// need no plug-in.
int RunProbe(gbnclient::Plugin& plugin, const Args& args);
int RunInfo(const Args& args);
int RunDump(const Args& args);
int RunConvert(gbnclient::Plugin& plugin, const Args& args);
int RunPlot(const Args& args);
int RunMap(const Args& args);
int RunCheck(gbnclient::Plugin& plugin, const Args& args);
int RunView(const Args& args);

// Standard output in binary mode, so CSV and SVG bytes come out as written.
void BinaryStdout();
// Flushes standard output; false when something could not be written.
bool FinishStdout();
// Why standard output could not be written: "cannot be written: " and the
// system's reason ("No space left on device", "Broken pipe").
std::string StdoutProblem();
