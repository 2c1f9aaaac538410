// File access of the base services: buffered files behind small integer
// handles, 64-bit positions, sticky write errors and injected faults, each
// a layer of its own; this file only joins them.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "host/qxbase.h"
#include "standin_host/buffered_file.h"
#include "standin_host/fault_injection.h"
#include "standin_host/handle_table.h"
#include "standin_host/standin.h"
#include "standin_host/sys_file.h"

namespace {

bool AnyThreadByDefault() {
    const char* v = std::getenv("QXHOST_ANY_THREAD");
    return v == nullptr || std::strcmp(v, "0") != 0;
}

std::atomic<bool> g_anyThread{AnyThreadByDefault()};
std::atomic<long> g_otherThreadCalls{0};

// The file behind a handle for one call of `kind`: null when the handle is
// unknown or the call is the one armed to fail.
QxFile* Enter(QXHostFault kind, QXFILE handle) {
    if (FaultFires(kind)) return nullptr;
    QxFile* f = FindFile(handle);
    if (f != nullptr && f->opener != std::this_thread::get_id())
        g_otherThreadCalls.fetch_add(1, std::memory_order_relaxed);
    return f;
}

std::atomic<QXHostOpenFn> g_openHook{nullptr};
std::atomic<void*> g_openUser{nullptr};

bool Register(SysFile sys, bool writing, QXFILE* handle) {
    QxFile* f = NewBufferedFile(sys, writing);
    if (f == nullptr) {
        SysClose(sys);
        ReportError(QXERR_NO_MEMORY);
        return false;
    }
    f->opener = std::this_thread::get_id();
    if (!AddFile(f, handle)) {
        CloseBufferedFile(f);
        ReportError(QXERR_NO_MEMORY);
        return false;
    }
    return true;
}

}  // namespace

// Mode 1 is the only opening mode the plug-in uses: an existing file, read only.
bool QX_OpenFile(QXFILE* handle, const char* name, int mode) {
    if (FaultFires(QXFAULT_OPEN)) return false;
    if (handle == nullptr || name == nullptr || mode != 1) return false;
    if (const QXHostOpenFn hook = g_openHook.load()) hook(name, g_openUser.load());
    const SysFile sys = SysOpenRead(name);
    if (sys == SYS_NO_FILE) return false;
    return Register(sys, false, handle);
}

// Mode 514 creates or truncates the file for writing.
bool QX_NewFile(QXFILE* handle, const char* name, int mode) {
    if (FaultFires(QXFAULT_OPEN)) return false;
    if (handle == nullptr || name == nullptr || mode != 514) return false;
    const SysFile sys = SysCreate(name);
    if (sys == SYS_NO_FILE) return false;
    return Register(sys, true, handle);
}

bool QX_CloseFile(QXFILE handle) {
    QxFile* f = TakeFile(handle);
    return f != nullptr && CloseBufferedFile(f);
}

bool QX_Seek(QXFILE handle, uint32_t low, int32_t high, int from) {
    QxFile* f = Enter(QXFAULT_SEEK, handle);
    if (f == nullptr) return false;
    const int64_t offset = static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32) | low);
    return SeekBufferedFile(f, offset, from);
}

bool QX_SeekToBegin(QXFILE handle) { return QX_Seek(handle, 0, 0, 0); }

uint32_t QX_Read(QXFILE handle, void* buffer, uint32_t count) {
    QxFile* f = Enter(QXFAULT_READ, handle);
    return f == nullptr ? 0 : ReadBufferedFile(f, buffer, count);
}

int QX_Write(QXFILE handle, const void* buffer, uint32_t count) {
    QxFile* f = Enter(QXFAULT_WRITE, handle);
    return f == nullptr ? 0 : WriteBufferedFile(f, buffer, count);
}

bool QXHost_FileStamp(QXFILE handle, QXHostFileStamp* stamp) {
    QxFile* f = stamp != nullptr ? FindFile(handle) : nullptr;
    return f != nullptr && SysStamp(f->sys, stamp);
}

void QXHost_SetOpenHook(QXHostOpenFn hook, void* user) {
    g_openHook.store(nullptr);
    g_openUser.store(user);
    g_openHook.store(hook);
}

void QXHost_SetServicesOnAnyThread(bool on) { g_anyThread.store(on); }
bool QXHost_ServicesOnAnyThread() { return g_anyThread.load(); }
long QXHost_OtherThreadCalls() { return g_otherThreadCalls.load(); }
void QXHost_ClearOtherThreadCalls() { g_otherThreadCalls.store(0); }

bool IsExistFile(const char* name) { return name != nullptr && name[0] != 0 && SysIsRegularFile(name); }

void GetFileExtName(const char* name, char* buffer, int size) {
    if (buffer == nullptr || size <= 0) return;
    buffer[0] = 0;
    if (name == nullptr) return;
    const char* component = name;
    for (const char* p = name; *p != 0; ++p)
        if (*p == '/' || *p == '\\' || *p == ':') component = p + 1;
    const char* dot = std::strrchr(component, '.');
    if (dot == nullptr) return;
    const size_t length = std::strlen(dot);
    const size_t n = length < static_cast<size_t>(size - 1) ? length : static_cast<size_t>(size - 1);
    std::memcpy(buffer, dot, n);
    buffer[n] = 0;
}
