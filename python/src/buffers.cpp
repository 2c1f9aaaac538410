#include "python/src/buffers.h"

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

struct Owned {
    void* p;
    size_t capacity;
};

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
    return g_pooled;
}

py::array NewArray(const py::dtype& dtype, size_t count) {
    const size_t item = static_cast<size_t>(dtype.itemsize());
    if (count != 0 && item > SIZE_MAX / count) throw std::bad_alloc();
    size_t capacity = 0;
    void* p = TakeBuffer(count * item, capacity);
    if (p == nullptr) throw std::bad_alloc();
    Owned* owned = new (std::nothrow) Owned{p, capacity};
    if (owned == nullptr) {
        GiveBuffer(p, capacity);
        throw std::bad_alloc();
    }
    py::capsule base;
    try {
        base = py::capsule(owned, [](void* o) {
            Owned* b = static_cast<Owned*>(o);
            GiveBuffer(b->p, b->capacity);
            delete b;
        });
    } catch (...) {
        GiveBuffer(p, capacity);
        delete owned;
        throw;
    }
    return py::array(dtype, {static_cast<py::ssize_t>(count)}, {static_cast<py::ssize_t>(item)}, p, base);
}

}  // namespace gbnpy
