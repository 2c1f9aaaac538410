// 64-bit off_t for fseeko on 32-bit Unix builds
#define _FILE_OFFSET_BITS 64

#include "gbn/core/byte_source.h"

#include <cstring>
#include <sys/types.h>

namespace gbn {
namespace core {

namespace {

// 64-bit seeks: off_t is 32 bits on 32-bit mingw, so Windows has its own call
bool Seek64(std::FILE* f, int64_t pos) {
#if defined(_WIN32)
    return _fseeki64(f, pos, SEEK_SET) == 0;
#else
    // Without this check the cast below could silently cut positions past 2 GiB. The define at the
    // top must stay ahead of every include to have its effect.
    static_assert(sizeof(off_t) >= 8, "build with 64-bit file offsets");
    return fseeko(f, static_cast<off_t>(pos), SEEK_SET) == 0;
#endif
}

}  // namespace

FileSource::~FileSource() { Close(); }

bool FileSource::Open(const std::string& path) {
    // Closing first lets one object open several files in turn. If the new open fails, the object
    // is left closed and not on the old file.
    Close();
    m_file = std::fopen(path.c_str(), "rb");
    m_pos = m_file != nullptr ? 0 : -1;
    return m_file != nullptr;
}

void FileSource::Close() {
    if (m_file != nullptr) std::fclose(m_file);
    m_file = nullptr;
    m_pos = -1;
}

int64_t FileSource::ReadAt(int64_t pos, void* out, int64_t count) {
    if (m_file == nullptr || pos < 0 || count < 0) return -1;
    if (count == 0) return 0;
    // reads in order need no seek, which would drop the stream's buffer
    if (pos != m_pos) {
        if (!Seek64(m_file, pos)) {
            // Negative positions are rejected above, so -1 matches no request and the next read
            // has to seek again.
            m_pos = -1;
            return -1;
        }
        m_pos = pos;
    }
    const size_t got = std::fread(out, 1, static_cast<size_t>(count), m_file);
    if (got < static_cast<size_t>(count) && std::ferror(m_file)) {
        std::clearerr(m_file);
        m_pos = -1;
        return -1;
    }
    // A read that reached the end sets the end-of-file flag. A later read at the same position
    // does no seek, which would have cleared it.
    std::clearerr(m_file);
    m_pos = pos + static_cast<int64_t>(got);
    return static_cast<int64_t>(got);
}

int64_t MemorySource::ReadAt(int64_t pos, void* out, int64_t count) {
    if (pos < 0 || count < 0) return -1;
    if (static_cast<uint64_t>(pos) >= m_size) return 0;
    // Comparing with what is left avoids computing pos + count, which could overflow. With 10
    // bytes, position 8 and count 5 give 2.
    const uint64_t left = m_size - static_cast<uint64_t>(pos);
    const size_t n = static_cast<uint64_t>(count) < left ? static_cast<size_t>(count) : static_cast<size_t>(left);
    if (n > 0) std::memcpy(out, m_data + pos, n);
    return static_cast<int64_t>(n);
}

int64_t CountingSource::ReadAt(int64_t pos, void* out, int64_t count) {
    const int64_t got = m_inner.ReadAt(pos, out, count);
    ++m_reads;
    // A failed read still counts as a read, but its -1 must not lower the byte total.
    if (got > 0) m_bytes += got;
    return got;
}

}  // namespace core
}  // namespace gbn
