// File access of the base services: buffered files behind small integer
// handles, 64-bit positions, sticky write errors and injected faults.
// All platform code of the stand-in host lives in this file and in the text
// conversion of qx_services.cpp.
#if !defined(_WIN32) && !defined(_FILE_OFFSET_BITS)
#define _FILE_OFFSET_BITS 64
#endif

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "host/qxbase.h"
#include "standin_host/standin.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <cerrno>
#endif

// Makes the whole pages within `n` bytes at `p` resident in one call, their
// contents unchanged; where the system offers no such call the pages come
// as they are touched.
static void MakeResident(void* p, int64_t n) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    static const long page = sysconf(_SC_PAGESIZE);
    if (page <= 0 || n <= 0) return;
    const uintptr_t mask = static_cast<uintptr_t>(page) - 1;
    const uintptr_t from = (reinterpret_cast<uintptr_t>(p) + mask) & ~mask;
    const uintptr_t to = (reinterpret_cast<uintptr_t>(p) + static_cast<uintptr_t>(n)) & ~mask;
    // a kernel without it says EINVAL
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
    (void)p;
    (void)n;
#endif
}

// Makes the pages of blocks about to be filled resident in one call each:
// taking them one fault at a time costs a seventh of a large open. The
// calls run on a thread of their own while the caller starts filling the
// blocks; touching a page that is being made resident is safe either way
// round, and the contents are never changed. Where the system offers no
// such call the pages come as they are touched.
struct QXHostPrefill {
    std::vector<std::pair<void*, int64_t>> blocks;
    std::thread thread;
};

#if defined(__linux__)
__attribute__((visibility("hidden")))  // for the column store, not for programs
#endif
QXHostPrefill* QXHostStartPrefill(std::vector<std::pair<void*, int64_t>>& blocks) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    if (blocks.empty()) return nullptr;
    QXHostPrefill* p = new (std::nothrow) QXHostPrefill;
    if (p == nullptr) return nullptr;
    p->blocks.swap(blocks);
    auto run = [p] {
        for (const auto& b : p->blocks) MakeResident(b.first, b.second);
    };
    try {
        p->thread = std::thread(run);
    } catch (const std::exception&) {
        run();  // no thread to be had: made resident here and now
    }
    return p;
#else
    blocks.clear();
    return nullptr;
#endif
}

// Waits for the blocks to be resident; before any of them is freed or moved.
#if defined(__linux__)
__attribute__((visibility("hidden")))
#endif
void QXHostEndPrefill(QXHostPrefill* p) {
    if (p == nullptr) return;
    if (p->thread.joinable()) p->thread.join();
    delete p;
}

namespace {

// ---- platform layer: open, positioned read and write, close ----

#if defined(_WIN32)
typedef HANDLE SysFile;
const SysFile NO_FILE = INVALID_HANDLE_VALUE;

SysFile SysOpenRead(const char* name) {
    HANDLE h = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    return h;
}

SysFile SysCreate(const char* name) {
    return CreateFileA(name, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool SysSeek(SysFile f, int64_t pos) {
    LARGE_INTEGER to;
    to.QuadPart = pos;
    return SetFilePointerEx(f, to, nullptr, FILE_BEGIN) != 0;
}

// Bytes read at pos, up to n; -1 on failure.
int64_t SysReadAt(SysFile f, int64_t pos, void* buffer, int64_t n) {
    if (!SysSeek(f, pos)) return -1;
    int64_t done = 0;
    while (done < n) {
        const int64_t left = n - done;
        DWORD want = left > (int64_t(1) << 30) ? DWORD(1) << 30 : static_cast<DWORD>(left);
        DWORD got = 0;
        if (!ReadFile(f, static_cast<char*>(buffer) + done, want, &got, nullptr)) return done > 0 ? done : -1;
        if (got == 0) break;
        done += got;
    }
    return done;
}

bool SysWriteAt(SysFile f, int64_t pos, const void* buffer, int64_t n) {
    if (!SysSeek(f, pos)) return false;
    int64_t done = 0;
    while (done < n) {
        const int64_t left = n - done;
        DWORD want = left > (int64_t(1) << 30) ? DWORD(1) << 30 : static_cast<DWORD>(left);
        DWORD put = 0;
        if (!WriteFile(f, static_cast<const char*>(buffer) + done, want, &put, nullptr) || put == 0) return false;
        done += put;
    }
    return true;
}

int64_t SysSize(SysFile f) {
    LARGE_INTEGER size;
    return GetFileSizeEx(f, &size) ? size.QuadPart : -1;
}

bool SysClose(SysFile f) { return CloseHandle(f) != 0; }

void SysReserve(SysFile, int64_t, int64_t) {}
void SysDropReserve(SysFile) {}

bool SysIsRegularFile(const char* name) {
    const DWORD a = GetFileAttributesA(name);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}
#else
typedef int SysFile;
const SysFile NO_FILE = -1;

SysFile SysOpenRead(const char* name) {
    int fd;
    do fd = ::open(name, O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return NO_FILE;
    struct stat st;
    // a directory opens for reading on POSIX but holds no bytes to read
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        return NO_FILE;
    }
    return fd;
}

SysFile SysCreate(const char* name) {
    int fd;
    do fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    return fd < 0 ? NO_FILE : fd;
}

// Positioned reads and writes: one system call each, no separate seek.
int64_t SysReadAt(SysFile f, int64_t pos, void* buffer, int64_t n) {
    int64_t done = 0;
    while (done < n) {
        const int64_t left = n - done;
        const size_t want = left > (int64_t(1) << 30) ? size_t(1) << 30 : static_cast<size_t>(left);
        const ssize_t got = ::pread(f, static_cast<char*>(buffer) + done, want, static_cast<off_t>(pos + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            return done > 0 ? done : -1;
        }
        if (got == 0) break;
        done += got;
    }
    return done;
}

bool SysWriteAt(SysFile f, int64_t pos, const void* buffer, int64_t n) {
    int64_t done = 0;
    while (done < n) {
        const int64_t left = n - done;
        const size_t want = left > (int64_t(1) << 30) ? size_t(1) << 30 : static_cast<size_t>(left);
        const ssize_t put = ::pwrite(f, static_cast<const char*>(buffer) + done, want, static_cast<off_t>(pos + done));
        if (put < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (put == 0) return false;
        done += put;
    }
    return true;
}

int64_t SysSize(SysFile f) {
    struct stat st;
    return fstat(f, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

bool SysClose(SysFile f) { return ::close(f) == 0; }

// Blocks for bytes about to be written, taken ahead in one call: the kernel
// then writes into them at a quarter less cost than when it has to find room
// page by page. The file's size stays as it is; a system or file without
// the call just writes as before.
void SysReserve(SysFile f, int64_t pos, int64_t n) {
#if defined(__linux__)
    (void)::fallocate(f, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(pos), static_cast<off_t>(n));
#else
    (void)f, (void)pos, (void)n;
#endif
}

// Gives back the blocks reserved past the file's end.
void SysDropReserve(SysFile f) {
    struct stat st;
    if (fstat(f, &st) == 0 && S_ISREG(st.st_mode)) (void)::ftruncate(f, st.st_size);
}

bool SysIsRegularFile(const char* name) {
    struct stat st;
    return ::stat(name, &st) == 0 && S_ISREG(st.st_mode);
}
#endif

// ---- buffered files ----

const int64_t BUFFER_BYTES = 64 * 1024;
const int64_t JUMP_READ_BYTES = 4 * 1024;
// A file written in volume gets a larger write buffer: the kernel takes a
// write of 64 KiB at a third of the speed of one of a megabyte.
const int64_t WRITE_BUFFER_MAX = 1024 * 1024;
const int64_t LINE_BYTES = 64;
// How far ahead of a file written in volume its blocks are reserved.
const int64_t RESERVE_BYTES = 16 * 1024 * 1024;

// Writes one full buffer of a file at a time on a thread of its own, so that
// the kernel copies it while the next one fills: a file written in volume
// then costs little more than the kernel's copy or the caller's work,
// whichever is the larger. The file is touched by one thread at a time: every
// other operation on it first waits for the write under way.
class WriteBehind {
public:
    WriteBehind() : m_thread(&WriteBehind::Run, this) {}
    ~WriteBehind() {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_stop = true;
        }
        m_interrupt = true;
        m_wake.notify_all();
        m_thread.join();
    }
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;

    // Starts writing `n` bytes of `data` at `pos`; the bytes must stay as
    // they are until Wait returns. Only after a Wait.
    void Submit(SysFile sys, const unsigned char* data, int64_t pos, int64_t n) {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_sys = sys;
            m_data = data;
            m_pos = pos;
            m_n = n;
            m_busy = true;
        }
        m_interrupt = true;
        m_wake.notify_all();
    }
    // Makes `n` bytes at `data` resident while nothing is to be written, so
    // that the caller finds their pages there when it fills them; the bytes
    // may be filled meanwhile. Only right after the start.
    void Prepare(unsigned char* data, int64_t n) {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_prepare = data;
            m_prepareBytes = n;
        }
        m_wake.notify_all();
    }
    // Waits for the write under way; false when any write so far failed.
    bool Wait() {
        std::unique_lock<std::mutex> hold(m_lock);
        m_done.wait(hold, [this] { return !m_busy; });
        return !m_failed;
    }

private:
    void Run() {
        std::unique_lock<std::mutex> hold(m_lock);
        for (;;) {
            m_wake.wait(hold, [this] { return m_busy || m_stop || m_prepare != nullptr; });
            if (!m_busy && m_prepare != nullptr && !m_stop) {
                unsigned char* at = m_prepare;
                const int64_t n = m_prepareBytes;
                m_prepare = nullptr;
                m_interrupt = false;
                hold.unlock();
                // a piece at a time, so that a write or the close need not wait for all of it
                const int64_t piece = 64 * 1024;
                for (int64_t k = 0; k < n && !m_interrupt; k += piece) MakeResident(at + k, n - k < piece ? n - k : piece);
                hold.lock();
                continue;
            }
            if (!m_busy) return;
            hold.unlock();
            if (m_pos + m_n > m_reserved) {
                const int64_t from = m_pos > m_reserved ? m_pos : m_reserved;
                const int64_t to = (m_pos + m_n) / RESERVE_BYTES * RESERVE_BYTES + RESERVE_BYTES;
                SysReserve(m_sys, from, to - from);
                m_reserved = to;
            }
            const bool ok = SysWriteAt(m_sys, m_pos, m_data, m_n);
            hold.lock();
            if (!ok) m_failed = true;
            m_busy = false;
            m_done.notify_all();
        }
    }

    std::mutex m_lock;
    std::condition_variable m_wake, m_done;
    bool m_busy = false, m_stop = false, m_failed = false;
    SysFile m_sys = NO_FILE;
    const unsigned char* m_data = nullptr;
    unsigned char* m_prepare = nullptr;
    int64_t m_prepareBytes = 0;
    std::atomic<bool> m_interrupt{false};  // a write or the close wants the thread
    int64_t m_pos = 0, m_n = 0;
    int64_t m_reserved = 0;  // blocks are reserved up to here; the writer's own
    std::thread m_thread;  // last: it starts once the rest is set
};

// One open file. A handle reads or writes, never both, so one buffer serves:
// for reading it holds the file's bytes [base, base + fill); for writing the
// bytes not yet written, which belong at [base, base + fill).
struct QxFile {
    SysFile sys;
    bool writing;
    bool failed;  // a write or flush failed: every later write fails too
    int64_t pos;
    int64_t base;
    int64_t fill;
    unsigned char* buffer;  // within raw
    unsigned char* raw;     // room + LINE_BYTES
    int64_t room;
    // a file written in volume: the second buffer, which the writer behind
    // may still be writing out
    unsigned char* spare;
    WriteBehind* behind;
};

// Waits for the write behind, if any; false when a write of the file failed.
bool Settle(QxFile* f) {
    if (f->behind != nullptr && !f->behind->Wait()) f->failed = true;
    return !f->failed;
}

// The kernel keeps a file's pages in pieces as large as each write allows
// by its length and by where in the file it starts. Writes that start and
// end on these boundaries get large pieces and cost it a third less.
const int64_t PIECE_BYTES = 64 * 1024;

// Where bytes bound for position `pos` start in the buffer: at the same place
// within a cache line as in the file, so that the kernel copies them at full speed.
unsigned char* WriteStart(QxFile* f, int64_t pos) {
    const uint64_t at = static_cast<uint64_t>(pos) - reinterpret_cast<uintptr_t>(f->raw);
    return f->raw + (at & (LINE_BYTES - 1));
}

bool StartBehind(QxFile* f);

// After a buffer was written out because it was full: a larger one, if
// memory allows, with the bytes still waiting in it. Grown in place, so
// that the pages it has already touched serve again: each fresh page
// costs a fault.
void GrowWriteBuffer(QxFile* f) {
    if (f->room >= WRITE_BUFFER_MAX) return;
    // four times at a step: until it is full size the buffer is written on
    // the caller's time
    const int64_t room = f->room * 4 < WRITE_BUFFER_MAX ? f->room * 4 : WRITE_BUFFER_MAX;
    const ptrdiff_t at = f->buffer - f->raw;
    unsigned char* raw = static_cast<unsigned char*>(std::realloc(f->raw, static_cast<size_t>(room + LINE_BYTES)));
    if (raw == nullptr) return;
    unsigned char* waiting = raw + at;
    f->raw = raw;
    // a block that moved may stand otherwise within a cache line
    f->buffer = WriteStart(f, f->base);
    if (f->fill > 0 && f->buffer != waiting) std::memmove(f->buffer, waiting, static_cast<size_t>(f->fill));
    // its fresh pages in one call rather than a fault each: a buffer grows
    // because a file filled it, and a file that did will most likely fill
    // the larger one too
    unsigned char* fresh = f->buffer + f->fill;
    MakeResident(fresh, raw + room + LINE_BYTES - fresh);
    f->room = room;
    // at full size the writer behind starts, and makes its second buffer
    // resident while this one fills
    if (room >= WRITE_BUFFER_MAX) StartBehind(f);
}

// The table and the counters are held for a few instructions at a time, and
// by one thread in practice: a flag costs less than a mutex on every call.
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
std::unordered_map<uintptr_t, QxFile*>* g_files;
// Handles are ids, not addresses: a handle closed twice or never opened is
// simply unknown, so the second close of a file does nothing.
uintptr_t g_nextId = 0x1000;
long g_faultAt[QXFAULT_KINDS];
long g_faultCalls[QXFAULT_KINDS];

// The file used last: readers and writers work on one file at a time, so
// most calls need no table lookup.
uintptr_t g_lastId = 0;
QxFile* g_lastFile = nullptr;

// Counts the call and tells whether it is the one armed to fail. The caller holds g_lock.
bool FaultFiresLocked(QXHostFault kind) {
    const long n = ++g_faultCalls[kind];
    if (g_faultAt[kind] > 0 && n == g_faultAt[kind]) {
        g_faultAt[kind] = 0;
        return true;
    }
    return false;
}

bool FaultFires(QXHostFault kind) {
    std::lock_guard<SpinLock> hold(g_lock);
    return FaultFiresLocked(kind);
}

QxFile* FindLocked(QXFILE handle) {
    const uintptr_t id = reinterpret_cast<uintptr_t>(handle);
    if (id == g_lastId && g_lastFile != nullptr) return g_lastFile;
    if (g_files == nullptr) return nullptr;
    auto it = g_files->find(id);
    if (it == g_files->end()) return nullptr;
    g_lastId = id;
    g_lastFile = it->second;
    return it->second;
}

// The file behind a handle for one call of `kind`: null when the handle is
// unknown or the call is the one armed to fail.
QxFile* Enter(QXHostFault kind, QXFILE handle) {
    std::lock_guard<SpinLock> hold(g_lock);
    if (FaultFiresLocked(kind)) return nullptr;
    return FindLocked(handle);
}

bool Flush(QxFile* f) {
    if (!Settle(f) || !f->writing || f->fill == 0) return !f->failed;
    const bool ok = SysWriteAt(f->sys, f->base, f->buffer, f->fill);
    f->fill = 0;
    if (!ok) f->failed = true;
    return ok;
}

// What lies past position `cut` in `from` (this buffer, or the one handed to
// the writer behind) becomes all the buffer holds, placed for its position.
void KeepRest(QxFile* f, const unsigned char* from, int64_t cut) {
    const int64_t out = cut - f->base;
    f->fill -= out;
    f->base = cut;
    f->buffer = WriteStart(f, cut);
    std::memmove(f->buffer, from + out, static_cast<size_t>(f->fill));
}

// The last piece boundary within what the buffer holds, or its end when it
// reaches none.
int64_t PieceCut(const QxFile* f) {
    const int64_t end = f->base + f->fill;
    const int64_t cut = end - end % PIECE_BYTES;
    return cut > f->base ? cut : end;
}

// Writes out the buffer up to the last piece boundary in it and keeps the
// rest, or all of it when it reaches no boundary.
bool FlushPieces(QxFile* f) {
    const int64_t cut = PieceCut(f);
    if (cut == f->base + f->fill) return Flush(f);
    const int64_t out = cut - f->base;
    if (!Settle(f) || !SysWriteAt(f->sys, f->base, f->buffer, out)) {
        f->fill = 0;
        f->failed = true;
        return false;
    }
    KeepRest(f, f->buffer, cut);
    return true;
}

// The writer behind a file written in volume, started when its buffer
// reaches full size; false when there is no thread or memory for it, and
// the file is written as before.
bool StartBehind(QxFile* f) {
    if (f->behind != nullptr) return true;
    f->spare = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(f->room + LINE_BYTES)));
    if (f->spare == nullptr) return false;
    try {
        f->behind = new WriteBehind();
        f->behind->Prepare(f->spare, f->room + LINE_BYTES);
        return true;
    } catch (const std::bad_alloc&) {
    } catch (const std::system_error&) {
    }
    std::free(f->spare);
    f->spare = nullptr;
    return false;
}

// Like FlushPieces, with the pieces written behind from this buffer while
// the other takes what follows.
bool FlushPiecesBehind(QxFile* f) {
    if (f->room < WRITE_BUFFER_MAX || !StartBehind(f)) return FlushPieces(f);
    if (!Settle(f)) {
        f->fill = 0;
        return false;
    }
    const int64_t cut = PieceCut(f);
    unsigned char* full = f->buffer;
    const int64_t from = f->base;
    std::swap(f->raw, f->spare);
    KeepRest(f, full, cut);
    f->behind->Submit(f->sys, full, from, cut - from);
    return true;
}

// The buffers of a file written in volume were last read by the writer
// behind, on another processor: a plain copy into them first fetches every
// line of them back, which stores that bypass the caches do not.
const int64_t STREAM_MIN_BYTES = 4096;

void CopyStreaming(unsigned char* to, const unsigned char* from, size_t n) {
#if defined(__SSE2__)
    size_t head = (16 - reinterpret_cast<uintptr_t>(to) % 16) % 16;
    if (head > n) head = n;
    std::memcpy(to, from, head);
    to += head;
    from += head;
    n -= head;
    for (; n >= 64; n -= 64, to += 64, from += 64) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 32));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 48));
        _mm_stream_si128(reinterpret_cast<__m128i*>(to), a);
        _mm_stream_si128(reinterpret_cast<__m128i*>(to + 16), b);
        _mm_stream_si128(reinterpret_cast<__m128i*>(to + 32), c);
        _mm_stream_si128(reinterpret_cast<__m128i*>(to + 48), d);
    }
    // the writer behind must see them before it is handed the buffer
    _mm_sfence();
#endif
    std::memcpy(to, from, n);
}

// Takes `n` bytes into the buffer, which has room for them, after what it holds.
void Take(QxFile* f, const unsigned char* in, int64_t n) {
    if (f->fill == 0) {
        f->base = f->pos;
        f->buffer = WriteStart(f, f->pos);
    }
    if (f->behind != nullptr && n >= STREAM_MIN_BYTES) CopyStreaming(f->buffer + f->fill, in, static_cast<size_t>(n));
    else std::memcpy(f->buffer + f->fill, in, static_cast<size_t>(n));
    f->fill += n;
    f->pos += n;
}

bool Register(SysFile sys, bool writing, QXFILE* handle) {
    QxFile* f = new (std::nothrow) QxFile{sys, writing, false, 0, 0, 0, nullptr, nullptr, BUFFER_BYTES, nullptr, nullptr};
    unsigned char* buffer = static_cast<unsigned char*>(std::malloc(BUFFER_BYTES + LINE_BYTES));
    if (f == nullptr || buffer == nullptr) {
        delete f;
        std::free(buffer);
        SysClose(sys);
        ReportError(QXERR_NO_MEMORY);
        return false;
    }
    f->buffer = buffer;
    f->raw = buffer;
    std::lock_guard<SpinLock> hold(g_lock);
    try {
        if (g_files == nullptr) g_files = new std::unordered_map<uintptr_t, QxFile*>();
        const uintptr_t id = g_nextId++;
        g_files->emplace(id, f);
        *handle = reinterpret_cast<QXFILE>(id);
        return true;
    } catch (const std::bad_alloc&) {
        std::free(buffer);
        delete f;
        SysClose(sys);
        ReportError(QXERR_NO_MEMORY);
        return false;
    }
}

}  // namespace

// Mode 1 is the only opening mode the plug-in uses: an existing file, read only.
bool QX_OpenFile(QXFILE* handle, const char* name, int mode) {
    if (FaultFires(QXFAULT_OPEN)) return false;
    if (handle == nullptr || name == nullptr || mode != 1) return false;
    const SysFile sys = SysOpenRead(name);
    if (sys == NO_FILE) return false;
    return Register(sys, false, handle);
}

// Mode 514 creates or truncates the file for writing.
bool QX_NewFile(QXFILE* handle, const char* name, int mode) {
    if (FaultFires(QXFAULT_OPEN)) return false;
    if (handle == nullptr || name == nullptr || mode != 514) return false;
    const SysFile sys = SysCreate(name);
    if (sys == NO_FILE) return false;
    return Register(sys, true, handle);
}

bool QX_CloseFile(QXFILE handle) {
    QxFile* f = nullptr;
    {
        std::lock_guard<SpinLock> hold(g_lock);
        if (g_files == nullptr) return false;
        auto it = g_files->find(reinterpret_cast<uintptr_t>(handle));
        if (it == g_files->end()) return false;
        f = it->second;
        g_files->erase(it);
        if (g_lastFile == f) {
            g_lastFile = nullptr;
            g_lastId = 0;
        }
    }
    const bool flushed = Flush(f);
    if (f->behind != nullptr) SysDropReserve(f->sys);
    delete f->behind;
    const bool closed = SysClose(f->sys);
    std::free(f->raw);
    std::free(f->spare);
    delete f;
    return flushed && closed;
}

bool QX_Seek(QXFILE handle, uint32_t low, int32_t high, int from) {
    QxFile* f = Enter(QXFAULT_SEEK, handle);
    if (f == nullptr) return false;
    const int64_t offset =
        static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32) | low);
    int64_t origin = 0;
    if (from == 1) {
        origin = f->pos;
    } else if (from == 2) {
        Settle(f);
        origin = SysSize(f->sys);
        if (origin < 0) return false;
        if (f->writing && f->fill > 0 && f->base + f->fill > origin) origin = f->base + f->fill;
    } else if (from != 0) {
        return false;
    }
    if ((offset > 0 && origin > INT64_MAX - offset) || origin + offset < 0) return false;
    // past the end is allowed; a read there returns 0 bytes
    f->pos = origin + offset;
    return true;
}

bool QX_SeekToBegin(QXFILE handle) { return QX_Seek(handle, 0, 0, 0); }

uint32_t QX_Read(QXFILE handle, void* buffer, uint32_t count) {
    QxFile* f = Enter(QXFAULT_READ, handle);
    if (f == nullptr || f->writing || buffer == nullptr || count == 0) return 0;
    unsigned char* out = static_cast<unsigned char*>(buffer);
    int64_t want = count;
    int64_t done = 0;
    if (f->pos >= f->base && f->pos < f->base + f->fill) {
        const int64_t have = f->base + f->fill - f->pos;
        const int64_t n = have < want ? have : want;
        std::memcpy(out, f->buffer + (f->pos - f->base), static_cast<size_t>(n));
        f->pos += n;
        done = n;
        want -= n;
    }
    if (want == 0) return static_cast<uint32_t>(done);
    // large reads go straight into the caller's memory, and so does the large
    // rest of one that began in the buffer: taken through the buffer, each
    // such read would leave the next one beginning in it again
    if (want >= BUFFER_BYTES || (done > 0 && want >= JUMP_READ_BYTES)) {
        const int64_t got = SysReadAt(f->sys, f->pos, out + done, want);
        if (got > 0) {
            f->pos += got;
            done += got;
        }
        return static_cast<uint32_t>(done);
    }
    // a read at or just past the buffer's end fills all of it; one after a far
    // jump (a header beyond a large block's values) takes only a small piece
    const int64_t end = f->base + f->fill;
    const bool nearEnd = f->fill > 0 && f->pos >= end && f->pos - end < BUFFER_BYTES;
    const int64_t ahead = nearEnd || want > JUMP_READ_BYTES ? BUFFER_BYTES : JUMP_READ_BYTES;
    const int64_t got = SysReadAt(f->sys, f->pos, f->buffer, ahead);
    f->base = f->pos;
    f->fill = got > 0 ? got : 0;
    const int64_t n = f->fill < want ? f->fill : want;
    std::memcpy(out + done, f->buffer, static_cast<size_t>(n));
    f->pos += n;
    return static_cast<uint32_t>(done + n);
}

int QX_Write(QXFILE handle, const void* buffer, uint32_t count) {
    QxFile* f = Enter(QXFAULT_WRITE, handle);
    if (f == nullptr || !f->writing || f->failed) return 0;
    if (count == 0) return 1;
    if (buffer == nullptr) return 0;
    const unsigned char* in = static_cast<const unsigned char*>(buffer);
    int64_t n = count;
    const int written = count > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(count);
    // after a seek the buffered bytes belong elsewhere
    if (f->fill > 0 && f->base + f->fill != f->pos && !Flush(f)) return 0;
    if (f->behind != nullptr) {
        // A file written in volume takes every write through its buffers,
        // large ones too, so that the kernel copies one of them while the
        // caller goes on.
        for (;;) {
            const int64_t k = n < f->room - f->fill ? n : f->room - f->fill;
            Take(f, in, k);
            in += k;
            n -= k;
            if (n == 0) return written;
            if (!FlushPiecesBehind(f)) return 0;
        }
    }
    if (f->fill > 0 && f->fill + n > f->room) {
        if (!FlushPiecesBehind(f)) return 0;
        GrowWriteBuffer(f);
        // what stays in it is less than a piece, which a large write tops up
        if (n < f->room && f->fill + n > f->room && !Flush(f)) return 0;
    }
    if (n >= f->room) {
        // a large write goes out from the caller's memory in whole pieces:
        // the buffer first takes the bytes up to the next boundary
        const int64_t lead = (PIECE_BYTES - f->pos % PIECE_BYTES) % PIECE_BYTES;
        if (lead > 0) {
            Take(f, in, lead);
            in += lead;
            n -= lead;
        }
        if (!Flush(f)) return 0;
        const int64_t whole = n - n % PIECE_BYTES;
        if (whole > 0 && !SysWriteAt(f->sys, f->pos, in, whole)) {
            f->failed = true;
            return 0;
        }
        f->pos += whole;
        in += whole;
        n -= whole;
    }
    if (n > 0) Take(f, in, n);
    return written;
}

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

void QXHost_ArmFault(QXHostFault kind, long n) {
    if (kind < 0 || kind >= QXFAULT_KINDS) return;
    std::lock_guard<SpinLock> hold(g_lock);
    g_faultAt[kind] = n > 0 ? n : 0;
    g_faultCalls[kind] = 0;
}

long QXHost_FaultCalls(QXHostFault kind) {
    if (kind < 0 || kind >= QXFAULT_KINDS) return 0;
    std::lock_guard<SpinLock> hold(g_lock);
    return g_faultCalls[kind];
}

int QXHost_OpenFileCount() {
    std::lock_guard<SpinLock> hold(g_lock);
    return g_files == nullptr ? 0 : static_cast<int>(g_files->size());
}
