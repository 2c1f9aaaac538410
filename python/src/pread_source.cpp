/*
 * Reads a regular file by position through a descriptor the object owns. Open takes size,
 * modification time and inode from that same descriptor, so they describe the file being read even
 * if the path is replaced later. ReadAt uses pread, which moves no shared file position, so reads
 * do not disturb each other.
 */
#include "python/src/pread_source.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace gbnpy {

PreadSource::~PreadSource() { Close(); }

int PreadSource::Open(const std::string& path) {
    Close();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat st;
    int why = 0;
    if (::fstat(fd, &st) != 0) why = errno;
    else if (S_ISDIR(st.st_mode)) why = EISDIR;
    else if (!S_ISREG(st.st_mode)) why = EINVAL;
    if (why != 0) {
        ::close(fd);
        return why;
    }
    m_fd = fd;
    m_size = static_cast<int64_t>(st.st_size);
    m_mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    m_inode = static_cast<uint64_t>(st.st_ino);
    return 0;
}

void PreadSource::Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

int64_t PreadSource::ReadAt(int64_t pos, void* out, int64_t count) {
    if (m_fd < 0 || pos < 0 || count < 0) return -1;
    char* to = static_cast<char*>(out);
    int64_t done = 0;
    while (done < count) {
        // Asks for at most 1 GiB a call, as one pread can transfer only about 2 GiB on Linux; the
        // loop gathers the rest.
        const int64_t chunk = count - done < (int64_t(1) << 30) ? count - done : (int64_t(1) << 30);
        const ssize_t n = ::pread(m_fd, to + done, static_cast<size_t>(chunk), static_cast<off_t>(pos + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // End of file gives a short count, not an error: 100 bytes asked for 30 before the end
        // return 30.
        if (n == 0) break;
        done += n;
    }
    m_bytes.fetch_add(done, std::memory_order_relaxed);
    return done;
}

}  // namespace gbnpy
