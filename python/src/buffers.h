// Memory for the values handed to numpy. Each array owns its buffer through
// a capsule in its base, so the buffer lives as long as the last view of it.
// A freed buffer waits in a small pool: the next line's values then land in
// pages already resident instead of fresh ones the kernel must fault in.
#pragma once

#include <cstddef>

#include <pybind11/numpy.h>

namespace gbnpy {

// A page-aligned buffer of at least `bytes` bytes, or null when memory runs out.
void* TakeBuffer(size_t bytes, size_t& capacity);
void GiveBuffer(void* p, size_t capacity);

// A new 1-D array of `count` values of `dtype` in a buffer of its own: a
// small one an ordinary allocation (64-byte aligned), a middling one
// page-aligned from the pool, a large one mapped in huge pages and, when
// `populate`, made resident at once (otherwise its pages come as whoever
// fills it touches them).
pybind11::array NewArray(const pybind11::dtype& dtype, size_t count, bool populate = true);

// Bytes the pool holds for reuse (for tests and benchmarks).
size_t PooledBytes();

}  // namespace gbnpy
