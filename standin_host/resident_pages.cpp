#include "standin_host/resident_pages.h"

#include <exception>
#include <new>
#include <thread>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

void MakeResident(void* p, int64_t n) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    static const long page = sysconf(_SC_PAGESIZE);
    if (page <= 0 || n <= 0) return;
    const uintptr_t mask = static_cast<uintptr_t>(page) - 1;
    const uintptr_t from = (reinterpret_cast<uintptr_t>(p) + mask) & ~mask;
    const uintptr_t to = (reinterpret_cast<uintptr_t>(p) + static_cast<uintptr_t>(n)) & ~mask;
    // a kernel without it says EINVAL
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
    (void)p;
    (void)n;
#endif
}

void AskHugePages(void* p, int64_t n) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    const uintptr_t huge = uintptr_t(2) << 20;
    const uintptr_t from = (reinterpret_cast<uintptr_t>(p) + huge - 1) & ~(huge - 1);
    const uintptr_t to = (reinterpret_cast<uintptr_t>(p) + static_cast<uintptr_t>(n)) & ~(huge - 1);
    // a system without them says EINVAL, and the pages stay small
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
    (void)p;
    (void)n;
#endif
}

struct ResidentPrefill {
    std::vector<std::pair<void*, int64_t>> blocks;
    std::thread thread;
};

ResidentPrefill* StartMakingResident(std::vector<std::pair<void*, int64_t>>& blocks) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    if (blocks.empty()) return nullptr;
    ResidentPrefill* p = new (std::nothrow) ResidentPrefill;
    if (p == nullptr) return nullptr;
    p->blocks.swap(blocks);
    auto run = [p] {
        for (const auto& b : p->blocks) MakeResident(b.first, b.second);
    };
    try {
        p->thread = std::thread(run);
    } catch (const std::exception&) {
        run();  // no thread to be had: made resident here and now
    }
    return p;
#else
    blocks.clear();
    return nullptr;
#endif
}

void EndMakingResident(ResidentPrefill* p) {
    if (p == nullptr) return;
    if (p->thread.joinable()) p->thread.join();
    delete p;
}
