// The registry of open data files, the data-file handles and the window
// that owns progress displays.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "host/orvane.h"
#include "standin_host/standin.h"

namespace {

std::mutex g_lock;
// Few files are open at once, so a list searched in order is enough.
std::vector<std::pair<void*, COrvane*>>* g_registered;
// Data-file handles live in their own range, apart from file handles, so
// that one kind passed for the other finds nothing.
std::atomic<uintptr_t> g_nextHandle{0x10000000};
QXWND g_window;

std::vector<std::pair<void*, COrvane*>>& Registered() {
    // made on first use and never freed, so it outlives every caller
    if (g_registered == nullptr) g_registered = new std::vector<std::pair<void*, COrvane*>>();
    return *g_registered;
}

// The path a registered data file was opened from; empty for one that is not
// a host data file or has no name.
std::string PathOf(COrvane* object) {
    CDataFile* file = dynamic_cast<CDataFile*>(object);
    if (file == nullptr) return std::string();
    std::string path(4096, '\0');
    // the host's own implementation, whatever a format put in its place
    if (!file->CDataFile::GetFileName(&path[0], static_cast<int>(path.size()))) return std::string();
    path.resize(path.find('\0'));
    return path;
}

// Two spellings of one file: the same file on disk when both exist, else
// the same path once made absolute and normal.
bool SameFile(const std::string& a, const std::string& b) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const bool aExists = fs::exists(a, ec);
    const bool bExists = !ec && fs::exists(b, ec);
    if (!ec && aExists && bExists) {
        const bool same = fs::equivalent(a, b, ec);
        if (!ec) return same;
    }
    std::error_code ea, eb;
    const fs::path ca = fs::weakly_canonical(a, ea);
    const fs::path cb = fs::weakly_canonical(b, eb);
    if (ea || eb) return a == b;
    return ca == cb;
}

// Whether a registered data file's path names the same file, and its file
// handle. The paths are taken under the lock, while no other thread can
// release their objects, and compared outside it, since that asks the disk;
// the handle is read under the lock again, from an object still registered.
bool FindByName(const char* name, QXFILE* handle) {
    if (name == nullptr || name[0] == 0) return false;
    try {
        const std::string wanted(name);
        std::vector<std::pair<COrvane*, std::string>> paths;
        {
            std::lock_guard<std::mutex> hold(g_lock);
            for (const auto& entry : Registered()) paths.emplace_back(entry.second, PathOf(entry.second));
        }
        for (const auto& p : paths) {
            if (p.second.empty() || !SameFile(wanted, p.second)) continue;
            if (handle == nullptr) return true;
            std::lock_guard<std::mutex> hold(g_lock);
            for (const auto& entry : Registered())
                if (entry.second == p.first) {
                    CDataFile* file = dynamic_cast<CDataFile*>(entry.second);
                    *handle = file != nullptr ? file->FileHandle : nullptr;
                    return true;
                }
        }
    } catch (const std::exception&) {
    }
    return false;
}

}  // namespace

void* QXHost_NewDataFileHandle() { return reinterpret_cast<void*>(g_nextHandle.fetch_add(1)); }

COrvane* GetCurrentKDX(void* handle) {
    if (handle == nullptr) return nullptr;
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_registered == nullptr) return nullptr;
    for (const auto& entry : *g_registered)
        if (entry.first == handle) return entry.second;
    return nullptr;
}

bool InitKDXMS(void* handle, COrvane* object) {
    if (handle == nullptr || object == nullptr) return false;
    std::lock_guard<std::mutex> hold(g_lock);
    try {
        auto& list = Registered();
        for (const auto& entry : list)
            if (entry.first == handle || entry.second == object) return false;
        list.emplace_back(handle, object);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// The object is ended through Release(), outside the lock, as the class it
// was created as (see COrvane).
bool DeleteKDX(COrvane* object) {
    if (object == nullptr) return false;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        if (g_registered == nullptr) return false;
        auto& list = *g_registered;
        size_t i = 0;
        while (i < list.size() && list[i].second != object) ++i;
        if (i == list.size()) return false;
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
    }
    object->Release();
    return true;
}

bool HaveOpenedKDX(const char* name) { return FindByName(name, nullptr); }

QXFILE GetFileHandle(const char* name) {
    QXFILE handle = nullptr;
    return FindByName(name, &handle) ? handle : nullptr;
}

QXWND SetProfileWinHandle(QXWND window) {
    std::lock_guard<std::mutex> hold(g_lock);
    const QXWND previous = g_window;
    g_window = window;
    return previous;
}

QXWND GetProfileWinHandle() {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_window;
}

int QXHost_RegisteredCount() {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_registered == nullptr ? 0 : static_cast<int>(g_registered->size());
}
