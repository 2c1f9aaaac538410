// Errors and progress, shown the way a command-line user expects: every
// error names its file, progress appears only on a terminal.
#pragma once

#include <cstdint>
#include <string>

#include "client/errors.h"

// Draws the host's progress displays on standard error, when it is a terminal.
void InstallProgressDisplay();

// Prints "gbn: FILE: text" and returns the failure exit status 1.
int Fail(const std::string& file, const std::string& text);
// Prints an error of the client library: each message the host showed as
// "gbn: FILE: error CODE: text" ("error: text" for a text alone), or the
// client's own text as above. Returns 1.
int Fail(const std::string& file, const gbnclient::Error& error);
// Prints what the host showed during calls that succeeded, as errors of FILE.
void ShowStrayMessages(const std::string& file);
// Prints "gbn: text" for a usage error and returns exit status 2.
int UsageError(const std::string& text);
void Warn(const std::string& file, const std::string& text);

// A progress display of the program's own, drawn like the host's.
class Progress {
public:
    Progress(const char* caption, int64_t maximum);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    void Set(int64_t position);

private:
    int64_t m_maximum;
    bool m_open;
};
