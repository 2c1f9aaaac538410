// A file read by absolute position with pread: no file position is shared,
// so threads may read one open file at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "gbn/core/byte_source.h"

namespace gbnpy {

class PreadSource final : public gbn::core::ByteSource {
public:
    PreadSource() = default;
    ~PreadSource() override;
    PreadSource(const PreadSource&) = delete;
    PreadSource& operator=(const PreadSource&) = delete;

    // 0, or the errno of the failed open.
    int Open(const std::string& path);
    void Close();
    int64_t ReadAt(int64_t pos, void* out, int64_t count) override;
    int64_t size() const { return m_size; }
    int64_t mtimeNs() const { return m_mtimeNs; }
    uint64_t inode() const { return m_inode; }
    // Bytes read so far, so a test can tell what a read touched.
    int64_t bytesRead() const { return m_bytes.load(std::memory_order_relaxed); }

private:
    std::atomic<int64_t> m_bytes{0};
    int m_fd = -1;
    int64_t m_size = 0;
    int64_t m_mtimeNs = 0;
    uint64_t m_inode = 0;
};

}  // namespace gbnpy
