/*
 * Finds the plug-in library beside the program, loads it and fills a Plugin with typed pointers to
 * its entry points. The lookups are generated from the same macro lists that declare the pointers,
 * so the two stay in step. Loading is all or nothing: one missing entry point unloads the library
 * and leaves the caller's Plugin as it was.
 */
#include "cli/plugin.h"

#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace {

#if defined(_WIN32)
// The host looks entry points up by their decorated stdcall names.
#define PLUGIN_NAME(Entry, bytes) "_" #Entry "@" #bytes
void* OpenLibrary(const std::string& path) { return reinterpret_cast<void*>(LoadLibraryA(path.c_str())); }
void* FindSymbol(void* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}
void CloseLibrary(void* library) { FreeLibrary(static_cast<HMODULE>(library)); }
std::string LastLoadError() { return "error " + std::to_string(GetLastError()); }
#else
#define PLUGIN_NAME(Entry, bytes) #Entry
// RTLD_NOW makes a library with unresolved functions fail here rather than at some later call.
// RTLD_LOCAL keeps its symbols from serving libraries loaded afterwards.
void* OpenLibrary(const std::string& path) { return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); }
void* FindSymbol(void* library, const char* name) { return dlsym(library, name); }
void CloseLibrary(void* library) { dlclose(library); }
std::string LastLoadError() {
    // dlerror returns null when no error is pending, and a std::string must not be built from
    // that.
    const char* text = dlerror();
    return text ? text : "unknown error";
}
#endif

// F is deduced from the slot, so the symbol is cast to the type its declaration gives. A missing
// name is noted and the slot left alone; LoadPlugin goes on, so that its message can give the full
// count.
template <class F>
bool Resolve(void* library, const char* name, F& slot, std::vector<std::string>& missing) {
    void* symbol = FindSymbol(library, name);
    if (symbol == nullptr) {
        missing.push_back(name);
        return false;
    }
    slot = reinterpret_cast<F>(symbol);
    return true;
}

}  // namespace

std::string DefaultPluginPath() {
    std::string self;
#if defined(_WIN32)
    char buffer[MAX_PATH + 1];
    const DWORD n = GetModuleFileNameA(nullptr, buffer, MAX_PATH);
    // A result of MAX_PATH means the path was cut short, so it is not used.
    if (n > 0 && n < MAX_PATH) self.assign(buffer, n);
    const size_t slash = self.find_last_of("\\/");
#else
    std::vector<char> buffer(4096);
    const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    // readlink adds no terminating zero and cuts long paths silently, so a completely filled
    // buffer counts as cut.
    if (n > 0 && static_cast<size_t>(n) < buffer.size()) self.assign(buffer.data(), static_cast<size_t>(n));
    const size_t slash = self.find_last_of('/');
#endif
    // without our own path, the current directory is the best guess
    if (slash == std::string::npos) return GBN_PLUGIN_FILE;
    // The slash is kept: for a program at /opt/tools/gbn the directory part is "/opt/tools/".
    return self.substr(0, slash + 1) + GBN_PLUGIN_FILE;
}

bool LoadPlugin(const std::string& path, Plugin& plugin, std::string& error) {
    void* library = OpenLibrary(path);
    if (library == nullptr) {
        error = "cannot load the plug-in: " + LastLoadError();
        return false;
    }
    // Filled on the side and copied out only when every lookup has succeeded.
    Plugin loaded;
    loaded.library = library;
    std::vector<std::string> missing;
// Each list expands to one Resolve call per entry; operations without an entry point of their own
// expand to nothing through RESOLVE_SKIP.
#define RESOLVE_OWN(Entry, bytes) Resolve(library, PLUGIN_NAME(Entry, bytes), loaded.Entry, missing);
    GBN_OWN_ENTRIES(RESOLVE_OWN)
#undef RESOLVE_OWN
#define RESOLVE_SKIP(ret, Op, params, args)
#define RESOLVE_FWD(ret, Op, params, args, Entry, eparams, cargs, bytes, unknown, result) \
    Resolve(library, PLUGIN_NAME(Entry, bytes), loaded.Entry, missing);
    ORVANE_OPERATIONS(RESOLVE_SKIP, RESOLVE_FWD)
#undef RESOLVE_SKIP
#undef RESOLVE_FWD
#define RESOLVE_FILTER(Entry, eparams, fargs, bytes) Resolve(library, PLUGIN_NAME(Entry, bytes), loaded.Entry, missing);
    ORVANE_FILTER_ENTRIES(RESOLVE_FILTER)
#undef RESOLVE_FILTER
    if (!missing.empty()) {
        // The pointers already found die with the library, and loaded is dropped along with them.
        CloseLibrary(library);
        error = "not the GBN plug-in: " + std::to_string(missing.size()) + " entry points missing, the first " +
                missing.front();
        return false;
    }
    // The library stays loaded after the return, as the copied pointers lead into it; its handle
    // is in plugin.library.
    plugin = loaded;
    return true;
}
