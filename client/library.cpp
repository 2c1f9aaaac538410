/*
 * Wraps the run-time loader of Windows and that of POSIX systems behind the same four functions,
 * one set being compiled in. A handle from OpenLibrary is what FindSymbol and CloseLibrary take,
 * and the names found through it are usable only until it is closed.
 */
#include "client/library.h"

#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace gbnclient {

#if defined(_WIN32)

void* OpenLibrary(const std::string& path, std::string& why) {
    HMODULE library = LoadLibraryA(path.c_str());
    if (library == nullptr) why = "error " + std::to_string(GetLastError());
    return reinterpret_cast<void*>(library);
}

void* FindSymbol(void* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void CloseLibrary(void* library) { FreeLibrary(static_cast<HMODULE>(library)); }

std::string ProgramDirectory() {
    char buffer[MAX_PATH + 1];
    const DWORD n = GetModuleFileNameA(nullptr, buffer, MAX_PATH);
    // A path too long for the buffer is cut and reported as the full size, so a count of MAX_PATH
    // means an unusable path.
    if (n == 0 || n >= MAX_PATH) return std::string();
    const std::string self(buffer, n);
    const size_t slash = self.find_last_of("\\/");
    return slash == std::string::npos ? std::string() : self.substr(0, slash + 1);
}

#else

void* OpenLibrary(const std::string& path, std::string& why) {
    // RTLD_NOW binds every symbol here, so an unresolved one fails the load with a reason instead
    // of failing at a later call.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* text = dlerror();
        why = text ? text : "unknown error";
    }
    return library;
}

void* FindSymbol(void* library, const char* name) { return dlsym(library, name); }

void CloseLibrary(void* library) { dlclose(library); }

std::string ProgramDirectory() {
    std::vector<char> buffer(4096);
    const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    // readlink cuts silently and adds no ending zero, so a full buffer counts as a cut path.
    if (n <= 0 || static_cast<size_t>(n) >= buffer.size()) return std::string();
    const std::string self(buffer.data(), static_cast<size_t>(n));
    const size_t slash = self.find_last_of('/');
    return slash == std::string::npos ? std::string() : self.substr(0, slash + 1);
}

#endif

}  // namespace gbnclient
