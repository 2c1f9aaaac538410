/*
 * Passes a file's filled buffers to one worker thread. Submit stores a single job and wakes Run,
 * which reserves blocks ahead, writes outside the lock, then clears m_busy to release Wait. There
 * is room for one job, so each Submit after the first needs a Wait before it. Prepare gives the
 * idle worker a buffer to make resident, which a Submit or the destructor cuts short.
 */
#include "standin_host/write_behind.h"

#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "standin_host/resident_pages.h"
#include "standin_host/standin.h"

namespace {

// How far ahead of a file written in volume its blocks are reserved.
const int64_t RESERVE_BYTES = 16 * 1024 * 1024;

// Only the exact text "0" turns it off; unset, empty or any other value leaves it on. It is read
// once, when g_on is initialised.
bool DefaultOn() {
    const char* v = std::getenv("QXHOST_WRITE_BEHIND");
    return v == nullptr || std::strcmp(v, "0") != 0;
}

std::atomic<bool> g_on{DefaultOn()};

}  // namespace

// Relaxed order is enough, as the flag guards no other data.
bool WriteBehindOn() { return g_on.load(std::memory_order_relaxed); }

void QXHost_SetWriteBehind(bool on) { g_on.store(on, std::memory_order_relaxed); }

bool QXHost_WriteBehind() { return WriteBehindOn(); }

WriteBehind::WriteBehind() : m_thread(&WriteBehind::Run, this) {}

// A write already submitted is still carried out, because Run looks at m_stop only once m_busy is
// clear. Its result is lost unless Wait was called first.
WriteBehind::~WriteBehind() {
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_stop = true;
    }
    m_interrupt = true;
    m_wake.notify_all();
    m_thread.join();
}

void WriteBehind::Submit(SysFile sys, const unsigned char* data, int64_t pos, int64_t n) {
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

void WriteBehind::Prepare(unsigned char* data, int64_t n) {
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_prepare = data;
        m_prepareBytes = n;
    }
    m_wake.notify_all();
}

bool WriteBehind::Wait() {
    std::unique_lock<std::mutex> hold(m_lock);
    m_done.wait(hold, [this] { return !m_busy; });
    return !m_failed;
}

void WriteBehind::Run() {
    std::unique_lock<std::mutex> hold(m_lock);
    for (;;) {
        m_wake.wait(hold, [this] { return m_busy || m_stop || m_prepare != nullptr; });
        if (!m_busy && m_prepare != nullptr && !m_stop) {
            unsigned char* at = m_prepare;
            const int64_t n = m_prepareBytes;
            m_prepare = nullptr;
            // Cleared under the lock while no write is pending, so a later Submit or close sets it
            // again and ends the loop below.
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
        // The job's fields are read without the lock: m_busy stays set, and the caller may not
        // submit again before Wait.
        if (m_pos + m_n > m_reserved) {
            const int64_t from = m_pos > m_reserved ? m_pos : m_reserved;
            // Rounds past the end of the write to the next 16 MiB step. With 16 MiB reserved, 2
            // MiB written at 15 MiB ends at 17, so 16 to 32 MiB is reserved.
            const int64_t to = (m_pos + m_n) / RESERVE_BYTES * RESERVE_BYTES + RESERVE_BYTES;
            SysReserve(m_sys, from, to - from);
            m_reserved = to;
        }
        const bool ok = SysWriteAt(m_sys, m_pos, m_data, m_n);
        hold.lock();
        // Never reset, so one failed write makes every later Wait return false.
        if (!ok) m_failed = true;
        m_busy = false;
        m_done.notify_all();
    }
}

void CopyStreaming(unsigned char* to, const unsigned char* from, size_t n) {
#if defined(__SSE2__)
    // Streaming stores need a 16-byte aligned target, so the first bytes are copied plainly: an
    // address ending in 5 gives 11, and the outer remainder turns 16 into 0 for an aligned one.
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
    // Copies the last 0 to 63 bytes, or everything where SSE2 is not available.
    std::memcpy(to, from, n);
}
