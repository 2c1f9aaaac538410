#include "gbn/core/threads.h"

#include <algorithm>
#include <vector>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#elif defined(__linux__)
#include <sched.h>
#endif

namespace gbn {
namespace core {

int UsableCores() {
#if defined(_WIN32)
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
        int n = 0;
        for (; process != 0; process &= process - 1) ++n;
        return n;
    }
#elif defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
#endif
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? static_cast<int>(n) : 1;
}

int ThreadsFor(int64_t work, int64_t perThread, int cap, int cores) {
    int64_t n = std::min<int64_t>(cores, cap);
    if (perThread > 0) n = std::min<int64_t>(n, work / perThread);
    return n > 1 ? static_cast<int>(n) : 1;
}

bool Task::Start(std::function<void()> job) {
    if (m_thread.joinable()) return false;
    try {
        m_thread = std::thread(std::move(job));
        return true;
    } catch (...) {
        return false;
    }
}

int64_t RunPieces(int threads, int64_t count, const std::function<bool(int64_t piece, int worker)>& job,
                  std::atomic<int64_t>* lowestFailed, const std::function<bool(int worker)>& ready) {
    std::atomic<int64_t> own{INT64_MAX};
    std::atomic<int64_t>& failed = lowestFailed != nullptr ? *lowestFailed : own;
    failed.store(INT64_MAX);
    std::atomic<int64_t> next{0};
    auto work = [&](int worker) {
        if (worker > 0 && ready) {
            bool can = false;
            try {
                can = ready(worker);
            } catch (...) {
                can = false;
            }
            if (!can) return;
        }
        for (;;) {
            const int64_t i = next.fetch_add(1);
            if (i >= count || i > failed.load()) return;
            bool ok = false;
            try {
                ok = job(i, worker);
            } catch (...) {
                ok = false;
            }
            if (ok) continue;
            int64_t was = failed.load();
            while (i < was && !failed.compare_exchange_weak(was, i)) {
            }
        }
    };
    std::vector<std::thread> helpers;
    try {
        const int64_t wanted = std::min<int64_t>(threads, count) - 1;
        if (wanted > 0) helpers.reserve(static_cast<size_t>(wanted));
        for (int k = 1; k <= wanted; ++k) helpers.emplace_back(work, k);
    } catch (...) {
        // those there are do the work
    }
    work(0);
    for (std::thread& t : helpers) t.join();
    const int64_t at = failed.load();
    return at == INT64_MAX ? -1 : at;
}

}  // namespace core
}  // namespace gbn
