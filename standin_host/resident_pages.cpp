/*
 * Wraps the Linux memory calls that let large buffers be mapped, filled and given back with fewer
 * page faults. MapFresh takes an aligned mapping and marks it through AskHugePages; DropPages
 * empties parts of it, and ReleaseFresh unmaps it with the size MapFresh reported.
 * StartMakingResident runs MakeResident over a list of blocks on a second thread, and its result
 * must go to EndMakingResident before those blocks are freed.
 */
#include "standin_host/resident_pages.h"

#include <exception>
#include <limits>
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
    // The start is rounded up and the end down, so partly covered pages are left out: with
    // 4096-byte pages, p = 0x1100 and n = 0x3000 give 0x2000 to 0x4000. A block inside one page
    // gives an empty range.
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

int64_t PageBytes() {
#if defined(__linux__)
    static const long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? page : 4096;
#else
    return 4096;
#endif
}

void* MapFresh(int64_t n, int64_t& mapped) {
    mapped = 0;
#if defined(__linux__)
    const uintptr_t huge = uintptr_t(2) << 20;
    const uintptr_t page = static_cast<uintptr_t>(PageBytes());
    // The margin of two huge pages keeps the rounding and the slack below from wrapping around.
    if (n <= 0 || static_cast<uint64_t>(n) > std::numeric_limits<uintptr_t>::max() - 2 * huge) return nullptr;
    const uintptr_t size = (static_cast<uintptr_t>(n) + page - 1) & ~(page - 1);
    // the tail past the last whole huge page stays small: rounding it up
    // would cost up to a huge page of memory per mapping
    const uintptr_t slack = size >= huge ? huge - page : 0;
    void* m = mmap(nullptr, size + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    const uintptr_t base = reinterpret_cast<uintptr_t>(m);
    // The base is page-aligned, so the next huge page boundary is at most huge - page bytes on,
    // which is exactly the slack. For base 0x300000 and size 0x200000 with 4096-byte pages, start
    // is 0x400000; 0x100000 bytes are cut in front and 0xFF000 behind.
    const uintptr_t start = slack == 0 ? base : (base + huge - 1) & ~(huge - 1);
    if (start > base) munmap(m, start - base);
    if (base + slack > start) munmap(reinterpret_cast<void*>(start + size), base + slack - start);
    if (slack != 0) AskHugePages(reinterpret_cast<void*>(start), static_cast<int64_t>(size));
    mapped = static_cast<int64_t>(size);
    return reinterpret_cast<void*>(start);
#else
    (void)n;
    return nullptr;
#endif
}

void ReleaseFresh(void* p, int64_t mapped) {
#if defined(__linux__)
    if (p != nullptr && mapped > 0) munmap(p, static_cast<size_t>(mapped));
#else
    (void)p;
    (void)mapped;
#endif
}

void DropPages(void* p, int64_t n) {
#if defined(__linux__)
    const uintptr_t mask = static_cast<uintptr_t>(PageBytes()) - 1;
    // Rounds inwards, because dropping a shared edge page would also wipe a neighbour's bytes.
    const uintptr_t from = (reinterpret_cast<uintptr_t>(p) + mask) & ~mask;
    const uintptr_t to = (reinterpret_cast<uintptr_t>(p) + static_cast<uintptr_t>(n)) & ~mask;
    if (n > 0 && to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
#else
    (void)p;
    (void)n;
#endif
}

// Holds addresses only; the memory stays the caller's. It lives on the heap so that the thread's
// pointer to it stays good after StartMakingResident returns.
struct ResidentPrefill {
    std::vector<std::pair<void*, int64_t>> blocks;
    std::thread thread;
};

ResidentPrefill* StartMakingResident(std::vector<std::pair<void*, int64_t>>& blocks) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    if (blocks.empty()) return nullptr;
    ResidentPrefill* p = new (std::nothrow) ResidentPrefill;
    if (p == nullptr) return nullptr;
    // The swap leaves the caller's list empty; if the allocation above failed, the list is
    // untouched.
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
    // The thread reads the block list, so it must end before the delete; destroying a joinable
    // std::thread would also terminate the program. After the fallback without a thread there is
    // nothing to join.
    if (p->thread.joinable()) p->thread.join();
    delete p;
}
