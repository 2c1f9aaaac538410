#include "gbn/core/detail/region_walker.h"

#include <algorithm>
#include <new>

#include "gbn/core/le.h"

namespace gbn {
namespace core {

int64_t FindEnd(ByteSource& source, int64_t from, int64_t atLeast, int64_t grain) {
    unsigned char byte;
    auto present = [&](int64_t at) { return source.ReadAt(at, &byte, 1); };
    int64_t step = atLeast;
    int64_t got = present(from + step - 1);
    if (got <= 0) return got < 0 ? -1 : from;  // too small to split
    while (step < (int64_t(1) << 52)) {
        got = present(from + 2 * step - 1);
        if (got < 0) return -1;
        if (got == 0) break;
        step *= 2;
    }
    int64_t lo = from + step, hi = from + 2 * step;  // a byte at lo - 1, none at hi - 1
    while (hi - lo > grain) {
        const int64_t mid = lo + (hi - lo) / 2;
        got = present(mid - 1);
        if (got < 0) return -1;
        (got > 0 ? lo : hi) = mid;
    }
    return lo;
}

void RegionWalker::Run() {
    try {
        const int64_t start = FirstLine();
        if (start < 0) return;
        Walk(start);
    } catch (const std::bad_alloc&) {
        m_lines.clear();  // the walk from the start does this region too
    }
}

void RegionWalker::Walk(int64_t start) {
    Error error;
    Line entry;
    int64_t pos = start;
    while (pos < m_until && !m_task.cancelled()) {
        int last = 0;
        const Walked w = WalkLine(m_window, m_plan, pos, -1, -1, entry, last, error);
        if (w == Walked::END) {
            m_ended = true;
            break;
        }
        if (w == Walked::FAILED) break;  // the walk from the start finds why
        m_lines.push_back(entry);
        // told in batches: one count shared by every walker is dear to raise
        if (m_lines.size() % 64 == 0) {
            if (m_found != nullptr) m_found->fetch_add(64, std::memory_order_relaxed);
            if (m_progress != nullptr) m_progress->Add(64);
        }
        pos = entry.end;
        // room for as many more as the lines so far say the region holds
        if (m_lines.size() == 64 && pos > start) {
            const int64_t guess = (std::min(m_until, m_endGuess) - start) / ((pos - start) / 64) + 64;
            if (guess > 64 && guess < (int64_t(1) << 26)) m_lines.reserve(static_cast<size_t>(guess + guess / 8));
        }
        if (last == GBN_REC_END || last == -1) {
            m_ended = true;
            break;
        }
    }
    m_end = pos;
}

// The first byte from `from` on that starts a line that can be walked,
// or -1. A line's header, its first block's, and channel 0 there make
// few candidates in a region of values.
int64_t RegionWalker::FirstLine() {
    const int64_t limit = std::min(m_from + SCAN, m_until);
    Error error;
    Line entry;
    for (int64_t at = m_from; at < limit && !m_task.cancelled();) {
        // a candidate's bytes up to its first block's channel
        const uint32_t need = GBN_LINE_BYTES + 1 + gbnoff::BLOCK_CHANNEL + 4;
        uint32_t got = 0;
        const unsigned char* p = m_window.Peek(at, 4096, got);
        if (got < need) return -1;
        const uint32_t usable = got - need + 1;
        for (uint32_t i = 0; i < usable; ++i) {
            const unsigned char* c = p + i;
            if (c[0] != GBN_REC_LINE || c[GBN_LINE_BYTES] != GBN_REC_BLOCK ||
                le::i32(c + GBN_LINE_BYTES + 1 + gbnoff::BLOCK_CHANNEL) != 0)
                continue;
            const int64_t candidate = at + i;
            int last = 0;
            if (WalkLine(m_window, m_plan, candidate, -1, -1, entry, last, error) == Walked::LINE) return candidate;
            uint32_t again = 0;
            p = m_window.Peek(at, 4096, again);  // the trial moved the window
            if (again != got) return -1;
        }
        at += usable;
    }
    return -1;
}

}  // namespace core
}  // namespace gbn
