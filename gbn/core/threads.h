// Running work on threads, for the format core and the plug-in's own open:
// how many threads, a job on a thread of its own, pieces of work shared by
// a few threads, things made ahead, and a count others wait on. No thread
// outlives the object that started it, whatever path is taken, and no one
// polls.
//
//   int n = gbn::core::ThreadsFor(bytes, 8 << 20, 4);  // cores, work, cap
//   int64_t bad = gbn::core::RunPieces(n, pieces, [&](int64_t i, int) { return Do(i); });
//   if (bad >= 0) ...;  // the first piece that failed, as a walk in order finds it
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace gbn {
namespace core {

// The cores the calling thread may run on: its CPU affinity (what `taskset`
// leaves it) where the system reports it as text (Linux), else the
// machine's count; at least 1.
int UsableCores();

// The one place that says how many threads a piece of work gets, the
// caller's own included: one per core, no more than `cap`, and no more than
// the work holds units of `perThread` (none when 0); at least 1. `cores` are
// the usable ones unless a caller has fixed its count of threads already.
int ThreadsFor(int64_t work, int64_t perThread, int cap, int cores = UsableCores());

// One job on a thread of its own. The job may ask cancelled() to stop
// early; the thread is joined by Join or by the destructor, which cancels.
class Task {
public:
    Task() = default;
    ~Task() {
        Cancel();
        Join();
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    // False when no thread could be had: the job has not run.
    bool Start(std::function<void()> job);
    void Cancel() { m_cancel.store(true, std::memory_order_relaxed); }
    bool cancelled() const { return m_cancel.load(std::memory_order_relaxed); }
    void Join() {
        if (m_thread.joinable()) m_thread.join();
    }

private:
    std::atomic<bool> m_cancel{false};
    std::thread m_thread;
};

// Runs job(0, w) ... job(count - 1, w) on `threads` threads, the caller's
// included, each taking the next piece; `w` says which thread (0 is the
// caller's), for state of each thread's own such as a handle. A piece that
// fails (false, or a throw) stops the handing out of later ones; the result
// is the lowest piece that failed, or -1. Pieces are handed out in order,
// so that is the piece a run in order stops at. Where fewer threads can be
// had, those there are do the work; so do they where `ready`, asked first
// on each thread but the caller's, says false for one (its handle is not to
// be had, say). `lowestFailed`, when given, is where the lowest failed
// piece is kept as it runs (INT64_MAX while none has), so that a long piece
// can stop early once a lower one failed.
int64_t RunPieces(int threads, int64_t count, const std::function<bool(int64_t piece, int worker)>& job,
                  std::atomic<int64_t>* lowestFailed = nullptr, const std::function<bool(int worker)>& ready = nullptr);

// A count raised by one thread and waited on by others, so that a reader
// that is ahead sleeps until there is more, instead of polling. Raising it
// costs an atomic add, and a lock only while someone waits.
class Progress {
public:
    void Add(int64_t n) {
        m_count.fetch_add(n);
        if (m_waiters.load() > 0) {
            std::lock_guard<std::mutex> hold(m_lock);
            m_wake.notify_all();
        }
    }
    // No more will come.
    void Finish() {
        std::lock_guard<std::mutex> hold(m_lock);
        m_finished.store(true);
        m_wake.notify_all();
    }
    // The count once it is past `seen` or finished, whichever comes first.
    int64_t WaitPast(int64_t seen) {
        if (m_count.load() > seen || m_finished.load()) return m_count.load();
        std::unique_lock<std::mutex> hold(m_lock);
        // counted before the count is looked at again, so that an Add either
        // is seen here or sees this waiter
        m_waiters.fetch_add(1);
        m_wake.wait(hold, [&] { return m_count.load() > seen || m_finished.load(); });
        m_waiters.fetch_sub(1);
        return m_count.load();
    }
    int64_t count() const { return m_count.load(); }
    bool finished() const { return m_finished.load(); }

private:
    std::atomic<int64_t> m_count{0};
    std::atomic<int> m_waiters{0};
    std::atomic<bool> m_finished{false};
    std::mutex m_lock;
    std::condition_variable m_wake;
};

// Things made ahead on a thread beside their user, `ahead` at most at a
// time: Take gives one made ahead or, when none is ready, an empty T (the
// user then makes its own). `make` gives an empty T when it cannot make one,
// and making stops there. T is moved, default-constructible and tests as
// empty with `!t` (a unique_ptr, say).
template <class T>
class MakeAhead {
public:
    MakeAhead(size_t ahead, std::function<T()> make) : m_ahead(ahead), m_make(std::move(make)) {}
    ~MakeAhead() { Stop(); }
    MakeAhead(const MakeAhead&) = delete;
    MakeAhead& operator=(const MakeAhead&) = delete;

    // Starts the maker once; a maker that cannot start leaves the user to make its own.
    void Start() {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_started || m_stop) return;
        m_started = true;
        try {
            m_thread = std::thread([this] { Run(); });
        } catch (...) {
            m_stop = true;
        }
    }
    void Stop() {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_stop = true;
        }
        m_wake.notify_one();
        if (m_thread.joinable()) m_thread.join();
    }
    T Take() {
        T item;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            if (m_ready.empty()) return item;
            item = std::move(m_ready.front());
            m_ready.pop_front();
        }
        m_wake.notify_one();
        return item;
    }

private:
    void Run() {
        std::unique_lock<std::mutex> hold(m_lock);
        for (;;) {
            m_wake.wait(hold, [this] { return m_stop || m_ready.size() < m_ahead; });
            if (m_stop) return;
            hold.unlock();
            T item = m_make();
            hold.lock();
            if (!item) return;
            try {
                m_ready.push_back(std::move(item));
            } catch (...) {
                return;
            }
        }
    }

    const size_t m_ahead;
    std::function<T()> m_make;
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<T> m_ready;
    bool m_started = false;
    bool m_stop = false;
    std::thread m_thread;
};

}  // namespace core
}  // namespace gbn
