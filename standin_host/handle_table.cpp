#include "standin_host/handle_table.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <unordered_map>

#include "standin_host/standin.h"

namespace {

// The table is held for a few instructions at a time, and by one thread in
// practice: a flag costs less than a mutex on every call.
class SpinLock {
public:
    void lock() {
        while (m_flag.test_and_set(std::memory_order_acquire)) {
        }
    }
    void unlock() { m_flag.clear(std::memory_order_release); }

private:
    std::atomic_flag m_flag = ATOMIC_FLAG_INIT;
};

SpinLock g_lock;
std::unordered_map<uintptr_t, QxFile*>* g_files;  // made on first use, never freed
uintptr_t g_nextId = 0x1000;

// The file used last: readers and writers work on one file at a time, so
// most calls need no table lookup.
uintptr_t g_lastId = 0;
QxFile* g_lastFile = nullptr;

}  // namespace

bool AddFile(QxFile* f, QXFILE* handle) {
    std::lock_guard<SpinLock> hold(g_lock);
    try {
        if (g_files == nullptr) g_files = new std::unordered_map<uintptr_t, QxFile*>();
        const uintptr_t id = g_nextId++;
        g_files->emplace(id, f);
        *handle = reinterpret_cast<QXFILE>(id);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

QxFile* FindFile(QXFILE handle) {
    const uintptr_t id = reinterpret_cast<uintptr_t>(handle);
    std::lock_guard<SpinLock> hold(g_lock);
    if (id == g_lastId && g_lastFile != nullptr) return g_lastFile;
    if (g_files == nullptr) return nullptr;
    auto it = g_files->find(id);
    if (it == g_files->end()) return nullptr;
    g_lastId = id;
    g_lastFile = it->second;
    return it->second;
}

QxFile* TakeFile(QXFILE handle) {
    std::lock_guard<SpinLock> hold(g_lock);
    if (g_files == nullptr) return nullptr;
    auto it = g_files->find(reinterpret_cast<uintptr_t>(handle));
    if (it == g_files->end()) return nullptr;
    QxFile* f = it->second;
    g_files->erase(it);
    if (g_lastFile == f) {
        g_lastFile = nullptr;
        g_lastId = 0;
    }
    return f;
}

int FileCount() {
    std::lock_guard<SpinLock> hold(g_lock);
    return g_files == nullptr ? 0 : static_cast<int>(g_files->size());
}

int QXHost_OpenFileCount() { return FileCount(); }
