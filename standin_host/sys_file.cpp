// Plain files of the platform. All of the file layer's system calls are here.
#if !defined(_WIN32) && !defined(_FILE_OFFSET_BITS)
#define _FILE_OFFSET_BITS 64
#endif

#include "standin_host/sys_file.h"

#include "standin_host/standin.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <cerrno>
#endif

#if defined(_WIN32)

SysFile SysOpenRead(const char* name) {
    const HANDLE h = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // a pipe or a device holds no file's bytes
    if (h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

// Others may read the file while it is being written, but not open it for writing or delete it.
SysFile SysCreate(const char* name) {
    return CreateFileA(name, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Moves the handle's one file pointer, which the next ReadFile or WriteFile starts from. Seek and
// transfer are separate steps, so two threads must not use one handle at once.
static bool SysSeek(SysFile f, int64_t pos) {
    LARGE_INTEGER to;
    to.QuadPart = pos;
    return SetFilePointerEx(f, to, nullptr, FILE_BEGIN) != 0;
}

int64_t SysReadAt(SysFile f, int64_t pos, void* buffer, int64_t n) {
    if (!SysSeek(f, pos)) return -1;
    int64_t done = 0;
    while (done < n) {
        const int64_t left = n - done;
        // A DWORD holds 32 bits, so large requests go in pieces of at most 1 GiB: 2.5 GiB takes
        // pieces of 1, 1 and 0.5.
        DWORD want = left > (int64_t(1) << 30) ? DWORD(1) << 30 : static_cast<DWORD>(left);
        DWORD got = 0;
        // An error after some bytes returns the count so far, so a short count can mean an error
        // as well as the end of the file.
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
        // A write that succeeds with no bytes counts as failure, or the loop would never end.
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

// Reserving only saves time, so on Windows both calls do nothing and writes go ahead without it.
void SysReserve(SysFile, int64_t, int64_t) {}
void SysDropReserve(SysFile) {}

bool SysIsRegularFile(const char* name) {
    const DWORD a = GetFileAttributesA(name);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool SysStamp(SysFile f, QXHostFileStamp* stamp) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(f, &info)) return false;
    stamp->volume = info.dwVolumeSerialNumber;
    stamp->file = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    stamp->size = static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    stamp->modified = static_cast<int64_t>((static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                                           info.ftLastWriteTime.dwLowDateTime);
    return true;
}

#else

SysFile SysOpenRead(const char* name) {
    int fd;
    // A name may come to stand for a FIFO, whose open waits for a writer
    // that never comes: opened without waiting, and kept only when it is a
    // plain file (a directory or a device holds no file's bytes either).
    do fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return SYS_NO_FILE;
    struct stat st;
    const int flags = ::fcntl(fd, F_GETFL);
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return SYS_NO_FILE;
    }
    return fd;
}

SysFile SysCreate(const char* name) {
    int fd;
    // An empty file (a name a caller reserved) is not truncated: ext4 takes a
    // truncation to zero for a file being replaced and writes it out at the
    // close, on the caller's time.
    do fd = ::open(name, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return SYS_NO_FILE;
    struct stat st;
    // The file was opened without O_TRUNC, so old contents are cut here: a 10-byte file is
    // truncated, an empty one is left alone. If that fails the descriptor is closed, as the caller
    // gets no handle to close.
    if (::fstat(fd, &st) != 0 || (st.st_size != 0 && ::ftruncate(fd, 0) != 0)) {
        ::close(fd);
        return SYS_NO_FILE;
    }
    return fd;
}

// Positioned reads and writes: one system call each, no separate seek.
int64_t SysReadAt(SysFile f, int64_t pos, void* buffer, int64_t n) {
    int64_t done = 0;
    while (done < n) {
        const int64_t left = n - done;
        const size_t want = left > (int64_t(1) << 30) ? size_t(1) << 30 : static_cast<size_t>(left);
        // pread takes its own offset and leaves the descriptor's position alone, so reads on one
        // descriptor do not disturb each other.
        const ssize_t got = ::pread(f, static_cast<char*>(buffer) + done, want, static_cast<off_t>(pos + done));
        if (got < 0) {
            // Interrupted before any byte moved: done is unchanged, so the same piece is asked for
            // again.
            if (errno == EINTR) continue;
            return done > 0 ? done : -1;
        }
        if (got == 0) break;
        done += got;
    }
    return done;
}

// False can leave part of the data in the file, since earlier pieces are not undone. With n of 0
// it returns true without a system call.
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

// Not retried on EINTR: Linux has released the descriptor by then, and a second close could hit a
// file opened since by another thread.
bool SysClose(SysFile f) { return ::close(f) == 0; }

// The kernel then writes into blocks it already holds instead of finding
// room page by page.
void SysReserve(SysFile f, int64_t pos, int64_t n) {
#if defined(__linux__)
    (void)::fallocate(f, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(pos), static_cast<off_t>(n));
#else
    (void)f, (void)pos, (void)n;
#endif
}

// Sets the size the file already has, which gives back blocks reserved past it. It belongs after
// the last write, as later writes would lose the room reserved for them.
void SysDropReserve(SysFile f) {
    struct stat st;
    if (fstat(f, &st) == 0 && S_ISREG(st.st_mode)) (void)::ftruncate(f, st.st_size);
}

bool SysIsRegularFile(const char* name) {
    struct stat st;
    return ::stat(name, &st) == 0 && S_ISREG(st.st_mode);
}

bool SysStamp(SysFile f, QXHostFileStamp* stamp) {
    struct stat st;
    if (fstat(f, &st) != 0) return false;
    stamp->volume = static_cast<uint64_t>(st.st_dev);
    stamp->file = static_cast<uint64_t>(st.st_ino);
    stamp->size = static_cast<int64_t>(st.st_size);
    stamp->modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return true;
}

#endif
