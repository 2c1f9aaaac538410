// The values of a survey as CSV, as `dump` prints them and `convert` to a
// .csv writes them.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "cli/selection.h"

// The header and every row of `lines` (indices) for `picks`, onto `to`.
// Errors of reading are printed; the exit status. Write errors show in
// `to` (ferror), for the caller to report.
int WriteDump(Survey& s, const std::vector<Pick>& picks, const std::vector<int>& lines, std::FILE* to);
// The same into `path` ("-": standard output), whole or not at all, never
// over the survey itself. The exit status.
int WriteDumpFile(Survey& s, const std::vector<Pick>& picks, const std::vector<int>& lines, const std::string& path);
