/*
 * Writes an output through a temporary file and only at the end puts the bytes in place. Begin
 * sorts the output into one of three cases and reserves the temporary; the caller fills it by name
 * or through the stream; Commit then renames it over the output or copies it in, as the flags set
 * by Begin direct. A non-empty m_temporary marks work in progress: Commit, stream and FullDisk
 * depend on it, and Discard, which the destructor also runs, clears it. Failures travel as a false
 * result with the reason in `why`.
 */
#include "client/output_file.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "client/save_file.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;

std::string Reason(int code) { return std::string("cannot be written: ") + std::strerror(code); }

// Puts the default action back before raising the signal again, so the parent process sees a death
// by that signal and not an ordinary exit.
extern "C" void RemoveAndDie(int sig) {
    gbnclient::RemoveTemporaries();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// The static flag makes later calls do nothing, so handlers a program installs after the first
// call are not replaced.
void InstallCleanUp() {
    static bool installed = false;
    if (installed) return;
    installed = true;
#if defined(_WIN32)
    for (int sig : {SIGINT, SIGTERM}) std::signal(sig, RemoveAndDie);
#else
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction now;
        std::memset(&now, 0, sizeof now);
        // a signal the caller ignores (nohup) stays ignored
        if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) continue;
        struct sigaction act;
        std::memset(&act, 0, sizeof act);
        act.sa_handler = RemoveAndDie;
        sigemptyset(&act.sa_mask);
        sigaction(sig, &act, nullptr);
    }
#endif
}

std::string TemporaryDirectory() {
    std::error_code ec;
    const fs::path dir = fs::temp_directory_path(ec);
    return ec ? std::string(".") : dir.string();
}

// Loops because one write may take only part of the data. On false, errno holds the reason, which
// Commit reads right after the call.
bool WriteAll(int fd, const char* data, size_t n) {
    while (n > 0) {
#if defined(_WIN32)
        // _write returns an int, so a request is capped at 1 GiB to keep the count it returns
        // positive.
        const int done = _write(fd, data, static_cast<unsigned>(n > (1u << 30) ? (1u << 30) : n));
#else
        const ssize_t done = ::write(fd, data, n);
#endif
        if (done < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A write of zero bytes sets no errno and would loop forever, so it is turned into an I/O
        // error.
        if (done == 0) {
            errno = EIO;
            return false;
        }
        data += done;
        n -= static_cast<size_t>(done);
    }
    return true;
}

}  // namespace

namespace gbnclient {

void OutputFile::RemoveOnSignals() { InstallCleanUp(); }

OutputFile::~OutputFile() { Discard(); }

// Closes the stream before removing the file, since Windows refuses to delete a file that is open
// this way. Both members are reset, so a second call does nothing.
void OutputFile::Discard() {
    if (m_stream != nullptr) std::fclose(m_stream);
    m_stream = nullptr;
    if (!m_temporary.empty()) gbnclient::RemoveQuietly(m_temporary);
    m_temporary.clear();
}

bool OutputFile::Begin(const std::string& output, const std::vector<std::string>& inputs, std::string& why) {
    Discard();
    m_output = output;
    m_direct = m_stdout = m_hasMode = false;
    std::string besideOf;
    if (output == "-") {
        m_direct = m_stdout = true;
    } else {
#if defined(_WIN32)
        std::error_code ec;
        const fs::file_status st = fs::status(output, ec);
        if (fs::is_directory(st)) return why = "is a directory; give a file name", false;
        if (fs::exists(st) && !fs::is_regular_file(st)) m_direct = true;
#else
        struct stat st;
        if (::stat(output.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) return why = "is a directory; give a file name", false;
            if (S_ISREG(st.st_mode)) {
                m_hasMode = true;
                // Keeps the permission bits with setuid, setgid and sticky, and drops the file
                // type: 0100644 becomes 0644.
                m_mode = st.st_mode & 07777;
                // the link stays; its target gets the new bytes
                char* real = ::realpath(output.c_str(), nullptr);
                if (real == nullptr) return why = Reason(errno), false;
                m_output = real;
                std::free(real);
            } else {
                m_direct = true;
            }
            // Device and inode together identify a file, whatever path leads to it. An input that
            // cannot be examined is passed over here.
            for (const std::string& input : inputs) {
                struct stat in;
                if (::stat(input.c_str(), &in) == 0 && in.st_dev == st.st_dev && in.st_ino == st.st_ino)
                    return why = "is the input file (or a link to it); give another output", false;
            }
        } else if (errno != ENOENT) {
            return why = Reason(errno), false;
        } else {
            // stat follows links and lstat does not, so ENOENT from the first with success from
            // the second means a dangling link.
            struct stat link;
            if (::lstat(output.c_str(), &link) == 0)
                return why = "is a symbolic link to a file that does not exist", false;
        }
#endif
    }
#if defined(_WIN32)
    std::error_code ec;
    for (const std::string& input : inputs)
        if (!m_stdout && fs::exists(output, ec) && fs::equivalent(input, output, ec))
            return why = "is the input file (or a link to it); give another output", false;
#endif
    // A rename works only within one file system, hence the place next to the resolved output; a
    // direct output is copied, so its temporary can lie elsewhere.
    besideOf = m_direct ? (fs::path(TemporaryDirectory()) / "gbn-output").string() : m_output;
    if (gbnclient::Error e = gbnclient::ReserveBeside(besideOf, m_temporary)) {
        m_temporary.clear();
        return why = e.text, false;
    }
    return true;
}

std::FILE* OutputFile::stream(std::string& why) {
    if (m_stream == nullptr && !m_temporary.empty()) {
        m_stream = std::fopen(m_temporary.c_str(), "wb");
        if (m_stream == nullptr) why = Reason(errno);
    }
    return m_stream;
}

bool OutputFile::Commit(std::string& why) {
    if (m_temporary.empty()) return why = "cannot be written: nothing was begun", false;
    if (m_stream != nullptr) {
        const bool flushed = std::fflush(m_stream) == 0 && !std::ferror(m_stream);
        // Saved before fclose, which may overwrite errno; the reason reported is that of the first
        // step that failed.
        const int code = errno;
        const bool closed = std::fclose(m_stream) == 0;
        m_stream = nullptr;
        if (!flushed || !closed) {
            why = Reason(flushed ? errno : code);
            Discard();
            return false;
        }
    }
    if (!m_direct) {
#if !defined(_WIN32)
        if (!m_hasMode) {
            // umask can be read only by setting it, so it is set to 0 and put back. With a mask of
            // 022 a new file gets 0666 & ~022 = 0644.
            const mode_t mask = ::umask(0);
            ::umask(mask);
            m_mode = 0666u & ~static_cast<unsigned>(mask);
        }
        ::chmod(m_temporary.c_str(), static_cast<mode_t>(m_mode));
#endif
        if (gbnclient::Error e = gbnclient::ReplaceWith(m_temporary, m_output)) {
            // The name is forgotten after a failed replacement as after a successful one, so
            // Discard has nothing left to remove.
            m_temporary.clear();
            return why = e.text, false;
        }
        m_temporary.clear();
        return true;
    }

#if defined(_WIN32)
    const int in = _open(m_temporary.c_str(), _O_RDONLY | _O_BINARY);
#else
    const int in = ::open(m_temporary.c_str(), O_RDONLY | O_CLOEXEC);
#endif
    if (in < 0) {
        why = Reason(errno);
        Discard();
        return false;
    }
#if defined(_WIN32)
    const int out = m_stdout ? 1 : _open(m_output.c_str(), _O_WRONLY | _O_BINARY);
    if (m_stdout) _setmode(1, _O_BINARY);
#else
    // Opened without O_CREAT or O_TRUNC, as the output already exists; O_NOCTTY keeps a terminal
    // from becoming the controlling one.
    const int out = m_stdout ? 1 : ::open(m_output.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
#endif
    bool ok = out >= 0;
    // If the open failed, this keeps its reason: the loop is skipped and the code reaches the end
    // unchanged.
    int code = errno;
#if !defined(_WIN32)
    // a reader gone is an error to report, with the temporary removed, not a death
    std::signal(SIGPIPE, SIG_IGN);
#endif
    std::vector<char> buffer(1 << 20);
    while (ok) {
#if defined(_WIN32)
        const int n = _read(in, buffer.data(), static_cast<unsigned>(buffer.size()));
#else
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
#endif
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Zero bytes read is the end of the temporary and counts as success; a negative count
            // is a failure.
            ok = n == 0;
            code = errno;
            break;
        }
        ok = WriteAll(out, buffer.data(), static_cast<size_t>(n));
        code = errno;
    }
#if defined(_WIN32)
    _close(in);
    if (out >= 0 && !m_stdout && _close(out) != 0 && ok) ok = false, code = errno;
#else
    ::close(in);
    // A failed close counts only when the copy went well, so an earlier error keeps its code.
    // Descriptor 1 belongs to the program and stays open.
    if (out >= 0 && !m_stdout && ::close(out) != 0 && ok) ok = false, code = errno;
#endif
    Discard();
    if (!ok) why = Reason(code);
    return ok;
}

bool OutputFile::FullDisk(uint64_t bytes) const {
#if defined(_WIN32)
    (void)bytes;
    return false;
#else
    if (m_temporary.empty() || bytes == 0) return false;
    const int fd = ::open(m_temporary.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // posix_fallocate returns its error instead of setting errno. Only ENOSPC gives true; a file
    // system that cannot reserve space gives false.
    const int code = ::posix_fallocate(fd, 0, static_cast<off_t>(bytes));
    // Cuts the temporary to zero length, losing what was written to it, so this belongs after a
    // failed write and not before Commit.
    if (::ftruncate(fd, 0) != 0) {
        // nothing more to do: the temporary goes at the end anyway
    }
    ::close(fd);
    return code == ENOSPC;
#endif
}

}  // namespace gbnclient
