// A caching layer over a ByteSource for reads of many small records close
// together. Private to the format core.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include "gbn/core/byte_source.h"

namespace gbn {
namespace core {

// Reads exactly `count` bytes at `pos`, in as many reads as the source needs.
bool ReadExactly(ByteSource& source, int64_t pos, void* out, int64_t count);

// The walk over the lines reads many small records close together and seeks
// over values: a window of the file serves them with few reads, and reads
// just a little after a far jump, so headers between large blocks cost no
// more than the header itself.
// The bytes of one record, as far as the file has them: whole, or cut
// short (type() still says what it began as), or nothing at all. Its
// bytes are handed out only when whole, so no caller reads past them.
class RecordView {
public:
    RecordView(const unsigned char* p, uint32_t got, uint32_t want, bool failed)
        : m_p(p), m_got(got), m_want(want), m_failed(failed) {}
    bool whole() const { return m_got == m_want; }
    bool none() const { return m_got == 0; }             // not one byte
    bool failed() const { return m_failed && !whole(); }  // short because a read failed
    int type() const { return m_got > 0 ? m_p[0] : -1; }  // -1: none
    const unsigned char* bytes() const { return whole() ? m_p : nullptr; }

private:
    const unsigned char* m_p;
    uint32_t m_got, m_want;
    bool m_failed;
};

// The record of `count` bytes at `pos`, read into `buffer` in as many
// reads as the source needs, and as much of it as the file has.
RecordView ReadRecord(ByteSource& source, int64_t pos, unsigned char* buffer, uint32_t count);

class ReadWindow {
public:
    enum : int64_t { CAPACITY = 64 * 1024, JUMP = 4 * 1024 };
    explicit ReadWindow(ByteSource& source) : m_source(source), m_buffer(new unsigned char[2 * CAPACITY]) {}

    // The bytes at `pos`, up to `count` (at most CAPACITY) of them in `got`;
    // fewer only at the end of the source or when a read failed (failed()).
    // They stay valid until the next call.
    const unsigned char* Peek(int64_t pos, uint32_t count, uint32_t& got) {
        const int64_t at = pos - m_base;
        if (at >= 0 && at + count <= m_fill) {
            got = count;
            return m_buffer.get() + at;
        }
        return Refill(pos, count, got);
    }

    // The record of `count` bytes at `pos`; valid until the next call.
    RecordView Record(int64_t pos, uint32_t count) {
        uint32_t got = 0;
        const unsigned char* p = Peek(pos, count, got);
        return RecordView(p, got, count, m_failed);
    }

    uint32_t Read(int64_t pos, void* out, uint32_t count) {
        uint32_t n = 0;
        const unsigned char* p = Peek(pos, count, n);
        if (n > 0) std::memcpy(out, p, n);
        return n;
    }

    bool failed() const { return m_failed; }
    void Forget() { m_fill = 0; }

private:
    // out of line, so that the common case above needs no registers saved
#if defined(__GNUC__)
    __attribute__((noinline))
#endif
    const unsigned char* Refill(int64_t pos, uint32_t count, uint32_t& got);
    int64_t Fetch(int64_t pos, unsigned char* out, int64_t count);

    ByteSource& m_source;
    std::unique_ptr<unsigned char[]> m_buffer;
    int64_t m_base = 0;
    int64_t m_fill = 0;
    bool m_failed = false;
};

}  // namespace core
}  // namespace gbn
