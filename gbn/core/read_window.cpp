#include "gbn/core/detail/read_window.h"

namespace gbn {
namespace core {

bool ReadExactly(ByteSource& source, int64_t pos, void* out, int64_t count) {
    unsigned char* p = static_cast<unsigned char*>(out);
    while (count > 0) {
        const int64_t got = source.ReadAt(pos, p, count);
        if (got <= 0) return false;
        p += got;
        pos += got;
        count -= got;
    }
    return true;
}

RecordView ReadRecord(ByteSource& source, int64_t pos, unsigned char* buffer, uint32_t count) {
    uint32_t got = 0;
    while (got < count) {
        const int64_t n = source.ReadAt(pos + got, buffer + got, count - got);
        if (n <= 0) return RecordView(buffer, got, count, n < 0);
        got += static_cast<uint32_t>(n);
    }
    return RecordView(buffer, got, count, false);
}

const unsigned char* ReadWindow::Refill(int64_t pos, uint32_t count, uint32_t& got) {
    const int64_t at = pos - m_base;
    m_failed = false;
    if (m_fill > 0 && pos >= m_base && pos <= m_base + m_fill) {
        // what is left stays and the next piece of the file follows it, so
        // the source is asked for whole pieces in order
        const int64_t keep = m_base + m_fill - pos;
        std::memmove(m_buffer.get(), m_buffer.get() + at, static_cast<size_t>(keep));
        m_base = pos;
        m_fill = keep + Fetch(pos + keep, m_buffer.get() + keep, CAPACITY);
    } else {
        // a gap of a few KiB may be one of many small records; a wider
        // one is a block's values, and large blocks come in a row
        const bool nearby = m_fill > 0 && pos >= m_base && pos < m_base + m_fill + JUMP;
        int64_t size = nearby ? CAPACITY : JUMP;
        if (size < count) size = count;
        m_base = pos;
        m_fill = Fetch(pos, m_buffer.get(), size);
    }
    const int64_t have = m_base + m_fill - pos;
    got = have < count ? static_cast<uint32_t>(have > 0 ? have : 0) : count;
    return m_buffer.get() + (pos - m_base);
}

int64_t ReadWindow::Fetch(int64_t pos, unsigned char* out, int64_t count) {
    const int64_t got = m_source.ReadAt(pos, out, count);
    if (got < 0) m_failed = true;
    return got > 0 ? got : 0;
}

}  // namespace core
}  // namespace gbn
