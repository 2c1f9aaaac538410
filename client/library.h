// Shared libraries loaded at run time, on each platform. Internal.
#pragma once

#include <string>

namespace gbnclient {

// Null on failure, with the system's reason in `why`.
void* OpenLibrary(const std::string& path, std::string& why);
void* FindSymbol(void* library, const char* name);
void CloseLibrary(void* library);
// The directory of the running program, with its separator; empty if unknown.
std::string ProgramDirectory();

}  // namespace gbnclient
