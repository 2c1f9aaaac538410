// Errors and progress, shown the way a command-line user expects: every
// error names its file, progress appears only on a terminal.
#pragma once

#include <cstdint>
#include <string>

// Routes the host's error and progress displays to standard error.
void InstallHostDisplays();

// The file that errors shown from now on belong to.
void SetErrorFile(const std::string& file);

// Errors shown through the host since the last reset.
int HostErrorsShown();
void ResetHostErrors();

// Prints "gbn: FILE: text" and returns the failure exit status 1.
int Fail(const std::string& file, const std::string& text);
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
