// What a command opens and picks out of a file: its line and field choices,
// with the program's messages for them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/opened_file.h"
#include "client/plugin.h"
#include "gbn/core/file.h"

// `--line N` or `--line N:TYPE`.
struct LineChoice {
    bool any = true;
    int32_t number = 0;
    bool anyType = true;
    int32_t type = 0;
    std::string text;  // as given
    bool Matches(int32_t lineNumber, int32_t lineType) const {
        return any || (lineNumber == number && (anyType || lineType == type));
    }
    bool Matches(const gbnclient::Line& line) const { return Matches(line.number, line.type); }
    bool Matches(const gbn::core::Line& line) const { return Matches(line.number, line.lineType); }
};
bool ParseLineChoice(const std::string& text, LineChoice& choice);
std::string LineName(int32_t number, int32_t type);
std::string LineName(const gbnclient::Line& line);
std::string LineName(const gbn::core::Line& line);

// Why a path cannot be read as a file ("no such file", "is a directory",
// ...), or empty when it can be opened.
std::string PathProblem(const std::string& path);

// Opens the file through the plug-in, as the host does; errors are printed
// and the exit status is returned (0 on success).
int OpenGbn(gbnclient::Plugin& plugin, const std::string& path, std::unique_ptr<gbnclient::OpenedFile>& out);

// The fields of `names` (comma-separated), or all, of a file the plug-in
// opened; 0 or the exit status.
int SelectFields(const gbnclient::OpenedFile& file, const std::string& names, std::vector<gbnclient::Field>& out);

// A GBN file read through the format core: header, channels and line index
// only, values one line at a time.
struct Survey {
    std::string path;
    gbn::core::FileSource source;
    gbn::core::File file;
    std::vector<std::string> names;  // of each channel, in UTF-8
    // The date of a line as the host shows it: its flight's.
    int32_t LineDate(const gbn::core::Line& line) const {
        return file.flights()[static_cast<size_t>(line.flightIndex)].date;
    }
};
// Opens PATH into `out`; errors are printed, the exit status returned.
int OpenSurvey(const std::string& path, Survey& out);
// Prints an error of the core as "gbn: FILE: error CODE: text"; returns 1.
int FailCore(const std::string& file, const gbn::core::Error& error);

// One field of a survey as a command uses it; `element` picks one value of
// a field of several values per fid (NAME[k]), -1 for all of them.
struct Pick {
    int channel = 0;
    std::string name;  // UTF-8, as the user named it
    int hostType = 0;
    int typeBytes = 0;
    int hits = 1;
    int width = 1;
    int values = 1;  // per fid: hits times width
    int element = -1;
    int64_t rowBytes() const { return static_cast<int64_t>(values) * typeBytes; }
};
Pick PickOf(const Survey& survey, int channel);
// The fields of `names` (comma-separated), or every field when `names` is
// not given; NAME[k] is allowed when `elements`. 0 or the exit status.
int PickFields(const Survey& survey, const char* command, bool given, const std::string& names, bool elements,
               std::vector<Pick>& out);
// The index of the field named `name`, or -1.
int FindChannel(const Survey& survey, const std::string& name);

// Indices of the lines that `choice` matches, or a message and exit 1.
int ChooseLines(const Survey& survey, const LineChoice& choice, std::vector<int>& out);

// Loads fids `first` to `last` of a line, each pick's values as stored,
// into `values` (one buffer per pick). 0 or the exit status.
int LoadRows(Survey& survey, int line, const std::vector<Pick>& picks, int64_t first, int64_t last,
             std::vector<std::vector<unsigned char>>& values);
// Fids per piece when a line is read in pieces of about `bytes`.
int64_t FidsPerPiece(const std::vector<Pick>& picks, int64_t bytes);

// Splits "A,B,C"; empty items are dropped.
std::vector<std::string> SplitList(const std::string& text);
