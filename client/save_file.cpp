#include "client/save_file.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <random>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace gbnclient {

namespace {

// Names that another program cannot guess ahead; the exclusive create is
// what makes them safe, the randomness only keeps retries rare.
std::string RandomSuffix() {
    // One generator per thread, so no lock is needed. If random_device throws, the clock alone
    // seeds it; a clash of names then just costs another attempt in ReserveBeside.
    static thread_local std::mt19937_64 g([] {
        uint64_t seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        try {
            std::random_device device;
            seed ^= (static_cast<uint64_t>(device()) << 32) ^ device();
        } catch (...) {
        }
        return seed;
    }());
    char text[24];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(g()));
    return text;
}

#if defined(_WIN32)
// Cuts the line break and full stop that system messages end with, so the text fits after "cannot
// be written: ". If the system has no message for code 1234, the result is "error 1234".
std::string SystemText(DWORD code) {
    char buffer[256] = {0};
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                                   buffer, sizeof buffer, nullptr);
    std::string text(buffer, n);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) text.pop_back();
    return text.empty() ? "error " + std::to_string(code) : text;
}
#endif

// Fixed slots, so that a signal handler walks them without allocating.
const int SLOTS = 16;
const size_t PATH_BYTES = 4096;
enum : int { FREE, FILLING, HELD, CREATING };
struct Slot {
    std::atomic<int> used{FREE};
    char path[PATH_BYTES];
};
Slot g_slots[SLOTS];
// Set for good once the temporaries are being removed: a thread still
// running then must not make another.
std::atomic<bool> g_closing{false};

Slot* Claim(const std::string& path, int state) {
    if (path.size() >= PATH_BYTES) return nullptr;
    for (Slot& s : g_slots) {
        int expected = FREE;
        if (!s.used.compare_exchange_strong(expected, FILLING)) continue;
        std::memcpy(s.path, path.c_str(), path.size() + 1);
        s.used.store(state);
        return &s;
    }
    return nullptr;
}

const char* const STOPPING = "cannot be written: the program is stopping";

// Whether the temporaries are being removed; if so `creating` is let go.
bool Stopping(Slot* creating) {
    if (!g_closing.load()) return false;
    if (creating != nullptr) creating->used.store(FREE);
    return true;
}

// Makes `name` as a new empty file; false, with the system's code, when it
// cannot; `taken` then says whether another file has the name.
bool CreateNew(const std::string& name, unsigned long& code, bool& taken) {
#if defined(_WIN32)
    HANDLE h = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        code = GetLastError();
        taken = code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS;
        return false;
    }
    CloseHandle(h);
#else
    int fd;
    // the mode the plug-in gives a file it creates, so the result looks the same
    do fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        code = static_cast<unsigned long>(errno);
        taken = errno == EEXIST;
        return false;
    }
    ::close(fd);
#endif
    return true;
}

std::string CodeText(unsigned long code) {
#if defined(_WIN32)
    return SystemText(static_cast<DWORD>(code));
#else
    return std::strerror(static_cast<int>(code));
#endif
}

}  // namespace

#if !defined(_WIN32)
CleanUpSignalsHeld::CleanUpSignalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&held, sig);
    pthread_sigmask(SIG_BLOCK, &held, &m_before);
}

CleanUpSignalsHeld::~CleanUpSignalsHeld() { pthread_sigmask(SIG_SETMASK, &m_before, nullptr); }
#endif

void ForgetTemporary(const std::string& path) {
    for (Slot& s : g_slots) {
        if (s.used.load() != HELD || path != s.path) continue;
        s.used.store(FREE);
        return;
    }
}

void RemoveTemporaries() {
    g_closing.store(true);
    // A creation under way on another thread ends soon (the signal is held
    // there) and then says whether its file exists.
    for (Slot& s : g_slots)
        while (s.used.load() == CREATING) {
        }
    for (Slot& s : g_slots)
        if (s.used.load() == HELD) {
#if defined(_WIN32)
            DeleteFileA(s.path);
#else
            ::unlink(s.path);
#endif
            s.used.store(FREE);
        }
}

namespace {

// `output` + "." + suffix + ".part", its last part cut so that it stays a
// name the file system takes (255 bytes): a long output name must not make
// the temporary's impossible.
std::string TemporaryBeside(const std::string& output, const std::string& suffix) {
    const size_t NAME_MAX_BYTES = 255;
    const std::string tail = "." + suffix + ".part";
    size_t slash = output.find_last_of('/');
#if defined(_WIN32)
    const size_t backslash = output.find_last_of("\\:");
    if (backslash != std::string::npos && (slash == std::string::npos || backslash > slash)) slash = backslash;
#endif
    const size_t base = slash == std::string::npos ? 0 : slash + 1;
    std::string name = output;
    if (output.size() - base + tail.size() > NAME_MAX_BYTES) name.resize(base + NAME_MAX_BYTES - tail.size());
    return name + tail;
}

}  // namespace

Error ReserveBeside(const std::string& output, std::string& reserved) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = TemporaryBeside(output, RandomSuffix());
        bool made, taken = false;
        unsigned long code = 0;
        {
            // held first, or a handler on this thread would wait for itself
            const CleanUpSignalsHeld held;
            Slot* slot = Claim(name, CREATING);
            if (Stopping(slot)) return Error::Make(ErrorKind::System, STOPPING);
            made = CreateNew(name, code, taken);
            if (slot != nullptr) slot->used.store(made ? HELD : FREE);
        }
        if (made) {
            reserved = name;
            return Error();
        }
        if (!taken) return Error::Make(ErrorKind::System, "cannot be written: " + CodeText(code));
    }
    return Error::Make(ErrorKind::System, "cannot be written: no free name for a new file beside it");
}

Error ReplaceWith(const std::string& reserved, const std::string& output) {
#if defined(_WIN32)
    if (MoveFileExA(reserved.c_str(), output.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        ForgetTemporary(reserved);
        return Error();
    }
    const std::string why = SystemText(GetLastError());
#else
    if (std::rename(reserved.c_str(), output.c_str()) == 0) {
        ForgetTemporary(reserved);
        return Error();
    }
    // The error text is taken before RemoveQuietly, whose own system calls may change errno.
    const std::string why = std::strerror(errno);
#endif
    RemoveQuietly(reserved);
    return Error::Make(ErrorKind::System, "cannot be written: " + why);
}

void RemoveQuietly(const std::string& path) {
    // Deletes first and forgets second: a signal between the two still finds the path listed, and
    // unlinking a name already gone does nothing.
    std::remove(path.c_str());
    ForgetTemporary(path);
}

}  // namespace gbnclient
