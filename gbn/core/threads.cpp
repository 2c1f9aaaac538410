/*
 * Works out how many threads a job may use and shares numbered pieces of work among them. The core
 * count comes from the thread's CPU affinity, or from the machine's count when that gives 0, and
 * is then cut down by cap and amount of work. Pieces are drawn from one atomic counter by the
 * caller and its helpers, while a second atomic holds the lowest piece that failed. The helpers
 * are joined before the result is read.
 */
#include "gbn/core/threads.h"

#include <algorithm>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

namespace gbn {
namespace core {

namespace {

// The CPUs of a list such as "0-3,8,10-11"; 0 when it is not one.
int CountList(const std::string& list) {
    // "0-3,8,10-11" adds 4, 1 and 2 to give 7. Text that is no number makes stoul throw, which
    // AffinityCount turns into 0.
    int n = 0;
    size_t at = 0;
    while (at < list.size()) {
        size_t used = 0;
        const unsigned long first = std::stoul(list.substr(at), &used);
        at += used;
        unsigned long last = first;
        if (at < list.size() && list[at] == '-') {
            last = std::stoul(list.substr(at + 1), &used);
            at += used + 1;
        }
        if (last < first) return 0;
        n += static_cast<int>(last - first + 1);
        if (at < list.size() && list[at] != ',') return 0;
        ++at;
    }
    return n;
}

// The calling thread's CPU affinity as Linux reports it, read as a text
// file so that the core needs no system header; 0 where there is none.
int AffinityCount() try {
    for (const char* path : {"/proc/thread-self/status", "/proc/self/status"}) {
        std::ifstream status(path);
        std::string line;
        while (std::getline(status, line)) {
            static const char key[] = "Cpus_allowed_list:";
            if (line.compare(0, sizeof key - 1, key) != 0) continue;
            const size_t from = line.find_first_not_of(" \t", sizeof key - 1);
            return from == std::string::npos ? 0 : CountList(line.substr(from));
        }
    }
    return 0;
} catch (...) {
    // out of memory or a list not as expected: the machine's count will do
    return 0;
}

}  // namespace

int UsableCores() {
    const int affinity = AffinityCount();
    if (affinity > 0) return affinity;
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? static_cast<int>(n) : 1;
}

int ThreadsFor(int64_t work, int64_t perThread, int cap, int cores) {
    // With 8 cores, a cap of 4, and 20 units of work at 8 per thread, this gives 4, then 20 / 8 =
    // 2.
    int64_t n = std::min<int64_t>(cores, cap);
    if (perThread > 0) n = std::min<int64_t>(n, work / perThread);
    return n > 1 ? static_cast<int>(n) : 1;
}

bool Task::Start(std::function<void()> job) {
    // A thread that has finished but is not yet joined still counts as joinable, and assigning
    // over it would end the process.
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
            // A throw leaving a helper would end the process, and one leaving the caller's share
            // would skip the joins.
            try {
                ok = job(i, worker);
            } catch (...) {
                ok = false;
            }
            if (ok) continue;
            int64_t was = failed.load();
            // A failed exchange reloads `was`, so the loop ends once `i` is stored or a lower
            // piece is there.
            while (i < was && !failed.compare_exchange_weak(was, i)) {
            }
        }
    };
    std::vector<std::thread> helpers;
    try {
        // The caller is one of the threads, hence the - 1; a count of 0 starts no helpers and
        // returns -1.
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
