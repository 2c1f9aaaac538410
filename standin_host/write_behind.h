// Writing a file's full buffers out on a thread of their own, so that the
// kernel copies one while the caller fills the next. Behind one switch
// (QXHost_SetWriteBehind, or QXHOST_WRITE_BEHIND=0 in the environment):
// with it off, every buffer is written on the caller's time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "standin_host/internal.h"
#include "standin_host/sys_file.h"

// Whether files written in volume from now on get a writer behind.
STANDIN_INTERNAL bool WriteBehindOn();

// The file is touched by one thread at a time: every other operation on it
// first waits for the write under way.
class WriteBehind {
public:
    WriteBehind();
    ~WriteBehind();
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;

    // Starts writing `n` bytes of `data` at `pos`; the bytes must stay as
    // they are until Wait returns. Only after a Wait.
    void Submit(SysFile sys, const unsigned char* data, int64_t pos, int64_t n);
    // Makes `n` bytes at `data` resident while nothing is to be written, so
    // that the caller finds their pages there when it fills them; the bytes
    // may be filled meanwhile. Only right after the start.
    void Prepare(unsigned char* data, int64_t n);
    // Waits for the write under way; false when any write so far failed.
    bool Wait();

private:
    void Run();

    std::mutex m_lock;
    std::condition_variable m_wake, m_done;
    bool m_busy = false, m_stop = false, m_failed = false;
    SysFile m_sys = SYS_NO_FILE;
    const unsigned char* m_data = nullptr;
    unsigned char* m_prepare = nullptr;
    int64_t m_prepareBytes = 0;
    std::atomic<bool> m_interrupt{false};  // a write or the close wants the thread
    int64_t m_pos = 0, m_n = 0;
    int64_t m_reserved = 0;  // blocks are reserved up to here; the writer's own
    std::thread m_thread;  // last: it starts once the rest is set
};

// A copy into a buffer the writer behind read last, on another processor:
// a plain copy would first fetch every line of it back, stores that bypass
// the caches do not.
STANDIN_INTERNAL void CopyStreaming(unsigned char* to, const unsigned char* from, size_t n);
