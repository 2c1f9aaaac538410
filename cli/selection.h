// What a command opens and picks out of a file: its line and field choices,
// with the program's messages for them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/opened_file.h"
#include "client/plugin.h"

// `--line N` or `--line N:TYPE`.
struct LineChoice {
    bool any = true;
    int32_t number = 0;
    bool anyType = true;
    int32_t type = 0;
    bool Matches(const gbnclient::Line& line) const {
        return any || (line.number == number && (anyType || line.type == type));
    }
};
bool ParseLineChoice(const std::string& text, LineChoice& choice);
std::string LineName(const gbnclient::Line& line);

// Opens the file through the plug-in; errors are printed and the exit
// status is returned (0 on success).
int OpenGbn(gbnclient::Plugin& plugin, const std::string& path, std::unique_ptr<gbnclient::OpenedFile>& out);

// The fields of `names` (comma-separated), or all; 0 or the exit status.
int SelectFields(const gbnclient::OpenedFile& file, const std::string& names, std::vector<gbnclient::Field>& out);

// Splits "A,B,C"; empty items are dropped.
std::vector<std::string> SplitList(const std::string& text);
