#include "python/src/buffers.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

namespace py = pybind11;

namespace gbnpy {
namespace {

// Enough for every block of a large line; the pool never holds more.
const size_t POOL_LIMIT = size_t(32) << 20;
const size_t PAGE = 4096;

struct Pooled {
    void* p;
    size_t capacity;
};

std::mutex g_lock;
std::vector<Pooled> g_pool;
size_t g_pooled = 0;

enum class Kind { Small, Pooled, Mapped };

struct Owned {
    void* p;
    size_t capacity;
    Kind kind;
};

// Below this an array is an ordinary allocation: a page of its own each
// would cost a small array a whole page and a fault.
const size_t SMALL = 16 * 1024;
const size_t SMALL_ALIGN = 64;

// Buffers of whole tables: huge pages, made resident in one call, so that
// filling them is not a page fault every 4 KiB.
const size_t LARGE = size_t(8) << 20;
const size_t HUGE_PAGE = size_t(2) << 20;

void* MapLarge(size_t bytes, size_t& capacity, bool populate) {
    const size_t want = (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    // map one huge page more and trim, so that the buffer starts on a huge page
    void* raw = ::mmap(nullptr, want + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t aligned = (start + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    if (aligned > start) ::munmap(raw, aligned - start);
    const uintptr_t end = start + want + HUGE_PAGE;
    if (end > aligned + want) ::munmap(reinterpret_cast<void*>(aligned + want), end - (aligned + want));
    void* p = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
    ::madvise(p, want, MADV_HUGEPAGE);
#endif
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif
    // before Linux 5.14 this fails and the pages come as they are touched
    if (populate) ::madvise(p, want, MADV_POPULATE_WRITE);
    capacity = want;
    return p;
}

// Mapped buffers lately freed, kept resident for the next table of about their size: a process
// reading table after table (a Dask worker, partition after partition) would otherwise have the
// kernel clear each one afresh, which costs as much as the read itself once several processes do it.
const size_t MAPPED_KEPT = size_t(256) << 20;
std::vector<Pooled> g_mapped;  // under g_lock
size_t g_mappedBytes = 0;

void* TakeMapped(size_t bytes, size_t& capacity, bool populate) {
    const size_t want = (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        for (size_t i = g_mapped.size(); i-- > 0;) {
            if (g_mapped[i].capacity >= want && g_mapped[i].capacity / 2 <= want) {
                Pooled got = g_mapped[i];
                g_mapped.erase(g_mapped.begin() + static_cast<std::ptrdiff_t>(i));
                g_mappedBytes -= got.capacity;
                capacity = got.capacity;
                return got.p;
            }
        }
    }
    return MapLarge(bytes, capacity, populate);
}

void GiveMapped(void* p, size_t capacity) {
    std::vector<Pooled> unmap;
    if (capacity > MAPPED_KEPT) {
        unmap.push_back({p, capacity});
    } else {
        std::lock_guard<std::mutex> hold(g_lock);
        while (!g_mapped.empty() && g_mappedBytes + capacity > MAPPED_KEPT) {
            unmap.push_back(g_mapped.front());
            g_mappedBytes -= g_mapped.front().capacity;
            g_mapped.erase(g_mapped.begin());
        }
        g_mapped.push_back({p, capacity});
        g_mappedBytes += capacity;
    }
    for (const Pooled& b : unmap) ::munmap(b.p, b.capacity);
}

}  // namespace

void* TakeBuffer(size_t bytes, size_t& capacity) {
    const size_t want = bytes == 0 ? PAGE : (bytes + PAGE - 1) / PAGE * PAGE;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        // a buffer up to twice the size serves; a larger one would hold memory idle
        for (size_t i = g_pool.size(); i-- > 0;) {
            if (g_pool[i].capacity >= want && g_pool[i].capacity / 2 <= want) {
                Pooled got = g_pool[i];
                g_pool.erase(g_pool.begin() + static_cast<std::ptrdiff_t>(i));
                g_pooled -= got.capacity;
                capacity = got.capacity;
                return got.p;
            }
        }
    }
    void* p = nullptr;
    if (::posix_memalign(&p, PAGE, want) != 0) return nullptr;
    capacity = want;
    return p;
}

void GiveBuffer(void* p, size_t capacity) {
    if (p == nullptr) return;
    if (capacity <= POOL_LIMIT) {
        std::lock_guard<std::mutex> hold(g_lock);
        while (!g_pool.empty() && g_pooled + capacity > POOL_LIMIT) {
            std::free(g_pool.front().p);
            g_pooled -= g_pool.front().capacity;
            g_pool.erase(g_pool.begin());
        }
        g_pool.push_back({p, capacity});
        g_pooled += capacity;
        return;
    }
    std::free(p);
}

size_t PooledBytes() {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_pooled + g_mappedBytes;
}

namespace {

void Release(const Owned& o) {
    if (o.kind == Kind::Mapped) GiveMapped(o.p, o.capacity);
    else if (o.kind == Kind::Small) std::free(o.p);
    else GiveBuffer(o.p, o.capacity);
}

void* TakeSmall(size_t bytes, size_t& capacity) {
    capacity = (bytes + SMALL_ALIGN) / SMALL_ALIGN * SMALL_ALIGN;  // never 0
    return std::aligned_alloc(SMALL_ALIGN, capacity);
}

}  // namespace

py::array NewArray(const py::dtype& dtype, size_t count, bool populate) {
    const size_t item = static_cast<size_t>(dtype.itemsize());
    if (count != 0 && item > SIZE_MAX / count) throw std::bad_alloc();
    const size_t bytes = count * item;
    size_t capacity = 0;
    const Kind kind = bytes >= LARGE ? Kind::Mapped : bytes < SMALL ? Kind::Small : Kind::Pooled;
    void* p = kind == Kind::Mapped  ? TakeMapped(bytes, capacity, populate)
              : kind == Kind::Small ? TakeSmall(bytes, capacity)
                                    : TakeBuffer(bytes, capacity);
    if (p == nullptr) throw std::bad_alloc();
    Owned* owned = new (std::nothrow) Owned{p, capacity, kind};
    if (owned == nullptr) {
        Release(Owned{p, capacity, kind});
        throw std::bad_alloc();
    }
    py::capsule base;
    try {
        base = py::capsule(owned, [](void* o) {
            Owned* b = static_cast<Owned*>(o);
            Release(*b);
            delete b;
        });
    } catch (...) {
        Release(*owned);
        delete owned;
        throw;
    }
    return py::array(dtype, {static_cast<py::ssize_t>(count)}, {static_cast<py::ssize_t>(item)}, p, base);
}

}  // namespace gbnpy
