// Pages made resident ahead of their first touch, in one call rather than
// a fault each, where the system offers such a call; elsewhere the pages
// come as they are touched and nothing here changes a byte.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "standin_host/internal.h"

// The whole pages within `n` bytes at `p`, their contents unchanged.
STANDIN_INTERNAL void MakeResident(void* p, int64_t n);

// Asks for the whole huge pages within `n` bytes at `p` to be huge pages
// when they are first made resident; a hint, which changes no byte.
STANDIN_INTERNAL void AskHugePages(void* p, int64_t n);

// Fresh zeroed memory for at least `n` bytes, starting on a huge page
// boundary so that the whole huge pages in it can be huge; `mapped` is what
// was taken, for ReleaseFresh. Null where the system has no such mapping or
// none can be had: then the caller takes memory as it otherwise would.
STANDIN_INTERNAL void* MapFresh(int64_t n, int64_t& mapped);
STANDIN_INTERNAL void ReleaseFresh(void* p, int64_t mapped);
// Gives back the whole pages within `n` bytes at `p` of such a mapping; they
// read as zero if touched again.
STANDIN_INTERNAL void DropPages(void* p, int64_t n);
// The granule of MapFresh's pages: parts of a mapping that start on it can
// be dropped without touching their neighbours.
STANDIN_INTERNAL int64_t PageBytes();

// Blocks about to be filled, made resident on a thread of their own while
// the caller starts filling them; touching a page meanwhile is safe.
struct ResidentPrefill;
// Takes the blocks; null when there is nothing to wait for.
STANDIN_INTERNAL ResidentPrefill* StartMakingResident(std::vector<std::pair<void*, int64_t>>& blocks);
// Waits until they are resident; before any of them is freed or moved.
STANDIN_INTERNAL void EndMakingResident(ResidentPrefill* prefill);
