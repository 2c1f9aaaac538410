// The C allocation functions replaced over glibc's own (the C++ runtime's
// operator new builds on malloc, so this reaches every allocation of the
// process, the plug-in's and the host's included). glibc allows this as
// long as every function of the family that hands out or takes back a
// block is replaced, which is why valloc, pvalloc and malloc_usable_size
// are here too.
//
// Each block is laid out as [guard][the caller's bytes][canary]: the guard
// holds a magic word, the size and the block's number, the canary a known
// pattern. An overflow past an array's end, which glibc's own heap would
// take silently, breaks the canary, or the guard of the block after it. The
// live blocks are kept in a table, so that when a free finds a guard broken,
// or the program crashes on what an overflow overwrote, every live block is
// checked and the one that overflowed is named with its size and number.
#include "support/test_allocator.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define GBN_TEST_ALLOCATOR 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || __has_feature(thread_sanitizer)
#define GBN_TEST_ALLOCATOR 0
#endif
#endif
#if !defined(GBN_TEST_ALLOCATOR)
#if defined(__linux__) && defined(__GLIBC__)
#define GBN_TEST_ALLOCATOR 1
#else
#define GBN_TEST_ALLOCATOR 0
#endif
#endif

#if GBN_TEST_ALLOCATOR
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};  // counted since arming
std::atomic<long> g_failAt{0};
std::atomic<long> g_live{0};  // blocks allocated and not yet freed, always counted
std::atomic<bool> g_oneThread{false};
thread_local bool t_armed = false;  // the thread that armed, when only its allocations count
}  // namespace

namespace gbntest {

bool AllocatorReplaced() { return GBN_TEST_ALLOCATOR != 0; }

void ArmAllocations(long n, bool thisThreadOnly) {
    g_allocations = 0;
    g_failAt = n;
    g_oneThread = thisThreadOnly;
    t_armed = true;
    g_counting = true;
}

bool DisarmAllocations() {
    g_counting = false;
    t_armed = false;
    return g_allocations >= g_failAt;
}

long LiveBlocks() { return g_live; }

}  // namespace gbntest

#if GBN_TEST_ALLOCATOR

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
void* __libc_memalign(size_t, size_t);
}

namespace {

constexpr uint64_t kMagic = 0x636f6c6c616e6267ull;  // "gbnalloc"
constexpr size_t kCanary = 16;
constexpr size_t kAlign = 16;

// Just before the caller's bytes; 32 bytes, so malloc's 16-byte alignment holds.
struct Guard {
    uint64_t serial;  // the block's number among the process's allocations
    uint64_t size;    // the caller's bytes
    uint64_t offset;  // from the start of glibc's block to the caller's bytes
    uint64_t magic;
};
static_assert(sizeof(Guard) % kAlign == 0, "the guard keeps the caller's alignment");

std::atomic<uint64_t> g_serial{0};

unsigned char CanaryByte(size_t i) { return static_cast<unsigned char>(0xA5 + 0x3B * i); }

// A place for a debugger's breakpoint: the armed allocation fails here.
__attribute__((noinline)) bool Fail() {
    asm volatile("");
    return true;
}

bool AllocationFails() {
    if (!g_counting.load(std::memory_order_relaxed)) return false;
    if (g_oneThread.load(std::memory_order_relaxed) && !t_armed) return false;
    return ++g_allocations == g_failAt.load(std::memory_order_relaxed) && Fail();
}

Guard* GuardOf(void* p) { return reinterpret_cast<Guard*>(static_cast<unsigned char*>(p) - sizeof(Guard)); }

// The live blocks, by address: linear probing in memory of its own, so
// that it takes nothing from the heap it watches. Past three quarters full
// it stops taking blocks, and only the failure's naming is lost for them.
constexpr size_t kSlots = size_t(1) << 22;
void** g_slots = nullptr;
size_t g_used = 0;
std::atomic_flag g_tableLock = ATOMIC_FLAG_INIT;

struct TableLock {
    TableLock() {
        while (g_tableLock.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~TableLock() { g_tableLock.clear(std::memory_order_release); }
};

size_t SlotOf(const void* p) {
    return static_cast<size_t>((reinterpret_cast<uintptr_t>(p) >> 4) * 0x9E3779B97F4A7C15ull) >> (64 - 22);
}

void Track(void* p) {
    TableLock hold;
    if (g_slots == nullptr) {
        void* m = mmap(nullptr, kSlots * sizeof(void*), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                       -1, 0);
        if (m == MAP_FAILED) return;
        g_slots = static_cast<void**>(m);
    }
    if (g_used >= kSlots / 4 * 3) return;
    size_t i = SlotOf(p);
    while (g_slots[i] != nullptr) i = (i + 1) & (kSlots - 1);
    g_slots[i] = p;
    ++g_used;
}

void Untrack(void* p) {
    TableLock hold;
    if (g_slots == nullptr) return;
    size_t i = SlotOf(p);
    while (g_slots[i] != p) {
        if (g_slots[i] == nullptr) return;  // never taken
        i = (i + 1) & (kSlots - 1);
    }
    // the entries after it moved back, so that no probe stops short
    size_t hole = i;
    for (size_t j = (i + 1) & (kSlots - 1); g_slots[j] != nullptr; j = (j + 1) & (kSlots - 1)) {
        const size_t home = SlotOf(g_slots[j]);
        if (((j - home) & (kSlots - 1)) >= ((j - hole) & (kSlots - 1))) {
            g_slots[hole] = g_slots[j];
            hole = j;
        }
    }
    g_slots[hole] = nullptr;
    --g_used;
}

void Say(const char* text, int n) {
    if (n <= 0) return;
    const size_t len = static_cast<size_t>(n) < 320 ? static_cast<size_t>(n) : 319;
    ssize_t written = write(2, text, len);
    (void)written;
}

bool GuardWhole(const void* p) { return GuardOf(const_cast<void*>(p))->magic == kMagic; }

bool CanaryWhole(const void* p) {
    const unsigned char* canary = static_cast<const unsigned char*>(p) + GuardOf(const_cast<void*>(p))->size;
    for (size_t i = 0; i < kCanary; ++i)
        if (canary[i] != CanaryByte(i)) return false;
    return true;
}

void SayBlock(const char* what, const void* p) {
    const Guard* g = GuardOf(const_cast<void*>(p));
    char text[320];
    Say(text, std::snprintf(text, sizeof text,
                            "test allocator: %s the block at %p (%llu bytes, allocation %llu of the process) is "
                            "overwritten: something wrote past the end of that block\n",
                            what, p, static_cast<unsigned long long>(g->size),
                            static_cast<unsigned long long>(g->serial)));
}

// Every live block whose canary is broken, said; the table held, so that
// no block checked is freed meanwhile. Gives how many.
int SayOverflowed() {
    if (g_slots == nullptr) return 0;
    int found = 0;
    for (size_t i = 0; i < kSlots && found < 8; ++i) {
        const void* p = g_slots[i];
        if (p != nullptr && GuardWhole(p) && !CanaryWhole(p)) {
            SayBlock("the canary after", p);
            ++found;
        }
    }
    return found;
}

std::atomic<bool> g_said{false};  // the failure told, before the abort

// Said without the heap, since the heap is what is broken.
[[noreturn]] void Broken(void* p, bool guard, const char* call) {
    g_said = true;
    if (!guard) SayBlock("the canary after", p);
    {
        TableLock hold;
        if (SayOverflowed() == 0 && guard) {
            char text[320];
            Say(text, std::snprintf(text, sizeof text,
                                    "test allocator: the guard before the block at %p, found by %s, is overwritten "
                                    "(by a write before its start, or past the end of a block not in the table)\n",
                                    p, call));
        }
        if (guard) {
            char text[320];
            Say(text, std::snprintf(text, sizeof text,
                                    "test allocator: found by %s of the block at %p, whose guard it broke\n", call, p));
        }
    }
    std::abort();
}

// The guard and the canary of a block about to be freed or resized.
void Check(void* p, const char* call) {
    if (!GuardWhole(p)) Broken(p, true, call);
    if (!CanaryWhole(p)) Broken(p, false, call);
}

// A crash on what an overflow overwrote: the block that overflowed named,
// then the crash as it was.
void OnCrash(int sig) {
    if (!g_said.load() && !g_tableLock.test_and_set(std::memory_order_acquire)) {
        if (SayOverflowed() > 0) {
            const char text[] = "test allocator: the crash follows that overflow\n";
            Say(text, sizeof text - 1);
        }
    }
    ::signal(sig, SIG_DFL);
    raise(sig);
}

struct CrashWatch {
    CrashWatch() {
        // glibc's heap checks abort too
        const int crashes[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
        for (int s : crashes) {
            struct sigaction act {};
            act.sa_handler = OnCrash;
            act.sa_flags = SA_RESETHAND | SA_NODEFER;
            sigaction(s, &act, nullptr);
        }
    }
} g_crashWatch;

// Lays the guard and the canary around the caller's bytes in glibc's block.
void* Dress(void* base, size_t offset, size_t n) {
    if (base == nullptr) return nullptr;
    unsigned char* p = static_cast<unsigned char*>(base) + offset;
    Guard* g = GuardOf(p);
    g->serial = ++g_serial;
    g->size = n;
    g->offset = offset;
    g->magic = kMagic;
    for (size_t i = 0; i < kCanary; ++i) p[n + i] = CanaryByte(i);
    ++g_live;
    Track(p);
    return p;
}

bool Total(size_t offset, size_t n, size_t& total) {
    if (n > SIZE_MAX - offset - kCanary) return false;
    total = offset + n + kCanary;
    return true;
}

void* Plain(size_t n) {
    size_t total;
    if (!Total(sizeof(Guard), n, total)) return nullptr;
    return Dress(__libc_malloc(total), sizeof(Guard), n);
}

void* Aligned(size_t alignment, size_t n) {
    if (alignment < kAlign) alignment = kAlign;
    if ((alignment & (alignment - 1)) != 0) return nullptr;
    const size_t offset = alignment > sizeof(Guard) ? alignment : sizeof(Guard);
    size_t total;
    if (!Total(offset, n, total)) return nullptr;
    return Dress(__libc_memalign(alignment, total), offset, n);
}

}  // namespace

extern "C" {

void* malloc(size_t n) { return AllocationFails() ? nullptr : Plain(n); }

void* calloc(size_t count, size_t size) {
    size_t n, total;
    if (AllocationFails() || __builtin_mul_overflow(count, size, &n) || !Total(sizeof(Guard), n, total)) return nullptr;
    // glibc's calloc, so that a large block stays untouched fresh pages
    return Dress(__libc_calloc(1, total), sizeof(Guard), n);
}

void free(void* p) {
    if (p == nullptr) return;
    Check(p, "free");
    Guard* g = GuardOf(p);
    const size_t offset = static_cast<size_t>(g->offset);
    Untrack(p);
    g->magic = 0;  // a second free of it is then reported
    --g_live;
    __libc_free(static_cast<unsigned char*>(p) - offset);
}

void* realloc(void* p, size_t n) {
    if (p == nullptr) return malloc(n);
    if (n == 0) {
        free(p);
        return nullptr;
    }
    Check(p, "realloc");
    if (AllocationFails()) return nullptr;
    Guard* g = GuardOf(p);
    if (g->offset != sizeof(Guard)) {
        // an aligned block: moved into a plain one
        void* q = Plain(n);
        if (q == nullptr) return nullptr;
        std::memcpy(q, p, n < g->size ? n : static_cast<size_t>(g->size));
        free(p);
        return q;
    }
    size_t total;
    if (!Total(sizeof(Guard), n, total)) return nullptr;
    Untrack(p);
    void* base = __libc_realloc(static_cast<unsigned char*>(p) - sizeof(Guard), total);
    if (base == nullptr) {
        Track(p);  // the old block stays, guards whole
        return nullptr;
    }
    --g_live;  // the same block, dressed again
    return Dress(base, sizeof(Guard), n);
}

void* memalign(size_t alignment, size_t n) { return AllocationFails() ? nullptr : Aligned(alignment, n); }

void* aligned_alloc(size_t alignment, size_t n) { return memalign(alignment, n); }

int posix_memalign(void** out, size_t alignment, size_t n) {
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
    void* p = memalign(alignment, n);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}

void* valloc(size_t n) { return memalign(static_cast<size_t>(sysconf(_SC_PAGESIZE)), n); }

void* pvalloc(size_t n) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    if (n > SIZE_MAX - page) return nullptr;
    return memalign(page, (n + page - 1) / page * page);
}

size_t malloc_usable_size(void* p) { return p == nullptr ? 0 : static_cast<size_t>(GuardOf(p)->size); }

}  // extern "C"

#endif  // GBN_TEST_ALLOCATOR
