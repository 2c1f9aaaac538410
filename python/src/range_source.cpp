/*
 * Serves reads at a position from a Python callable that returns byte ranges. ReadAt clips a
 * request to the file size, then sends a large one straight to Fetch or builds a small one from
 * aligned pieces that PieceAt finds or fetches. The kept pieces, the starts being fetched and the
 * last error share one mutex, and no thread waits for the GIL while holding it, because lastError
 * can be called with the GIL held.
 */
#include "python/src/range_source.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace py = pybind11;

namespace gbnpy {

// A piece has at least 4096 bytes, so ReadAt never divides by zero, and at least one piece is
// kept.
RangeSource::RangeSource(py::object fetch, int64_t size, int64_t piece, int kept)
    : m_fetch(std::move(fetch)), m_size(size < 0 ? 0 : size), m_piece(piece < 4096 ? 4096 : piece),
      m_keep(kept < 1 ? 1 : static_cast<size_t>(kept)) {}

RangeSource::~RangeSource() {
    // the callable is a Python object: let go of it under the GIL
    py::gil_scoped_acquire hold;
    m_fetch = py::object();
}

std::string RangeSource::lastError() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_error;
}

// Null when the callable raised or gave something other than bytes.
std::shared_ptr<const std::string> RangeSource::Fetch(int64_t pos, int64_t count) {
    m_requests.fetch_add(1, std::memory_order_relaxed);
    std::string why;
    try {
        py::gil_scoped_acquire hold;
        try {
            py::object got = m_fetch(pos, count);
            if (!py::isinstance<py::bytes>(got)) {
                why = "the range read gave no bytes";
            } else {
                auto bytes = std::make_shared<const std::string>(got.cast<std::string>());
                m_bytes.fetch_add(static_cast<int64_t>(bytes->size()), std::memory_order_relaxed);
                return bytes;
            }
        } catch (py::error_already_set& e) {
            // the exception's type and text, not the traceback what() adds
            why = py::str(e.type().attr("__name__")).cast<std::string>() + ": " + py::str(e.value()).cast<std::string>();
        }
    } catch (...) {
        why = "out of memory";
    }
    std::lock_guard<std::mutex> hold(m_lock);
    m_error = why;
    return nullptr;
}

std::shared_ptr<const std::string> RangeSource::PieceAt(int64_t start) {
    std::unique_lock<std::mutex> hold(m_lock);
    for (;;) {
        for (size_t i = 0; i < m_kept.size(); ++i) {
            if (m_kept[i].start == start) {
                // Moves the hit to the back: with A, B, C kept, a hit on A leaves B, C, A, so the
                // front is the least recently used.
                std::rotate(m_kept.begin() + static_cast<std::ptrdiff_t>(i), m_kept.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                            m_kept.end());
                return m_kept.back().bytes;
            }
        }
        if (std::find(m_fetching.begin(), m_fetching.end(), start) == m_fetching.end()) break;
        // A woken thread searches again; if the other fetch failed, it finds neither piece nor
        // mark and fetches for itself.
        m_fetched.wait(hold);
    }
    m_fetching.push_back(start);
    hold.unlock();
    // fetched without the lock, so other threads go on with pieces they have
    std::shared_ptr<const std::string> bytes = Fetch(start, std::min(m_piece, m_size - start));
    hold.lock();
    m_fetching.erase(std::find(m_fetching.begin(), m_fetching.end(), start));
    if (bytes != nullptr) {
        // Readers still copying from the evicted piece hold their own shared_ptr to its bytes.
        if (m_kept.size() >= m_keep) m_kept.erase(m_kept.begin());
        m_kept.push_back(Piece{start, bytes});
    }
    hold.unlock();
    m_fetched.notify_all();
    return bytes;
}

int64_t RangeSource::ReadAt(int64_t pos, void* out, int64_t count) try {
    if (pos < 0 || count < 0) return -1;
    if (pos >= m_size || count == 0) return 0;
    count = std::min(count, m_size - pos);
    unsigned char* to = static_cast<unsigned char*>(out);
    // With pieces of 4096 bytes, reads of 8192 or more go this way, and their bytes are not kept.
    if (count >= 2 * m_piece) {
        std::shared_ptr<const std::string> bytes = Fetch(pos, count);
        if (bytes == nullptr) return -1;
        const int64_t n = std::min<int64_t>(count, static_cast<int64_t>(bytes->size()));
        std::memcpy(to, bytes->data(), static_cast<size_t>(n));
        return n;
    }
    int64_t done = 0;
    while (done < count) {
        const int64_t at = pos + done;
        // With pieces of 4096, 5000 bytes at 10000 start in the piece at 8192, offset 1808: 2288
        // bytes come from it and 2712 from the piece at 12288.
        const int64_t start = at / m_piece * m_piece;
        std::shared_ptr<const std::string> bytes = PieceAt(start);
        if (bytes == nullptr) return -1;
        const int64_t have = static_cast<int64_t>(bytes->size()) - (at - start);
        if (have <= 0) break;  // the file ended early
        const int64_t n = std::min(have, count - done);
        std::memcpy(to + done, bytes->data() + (at - start), static_cast<size_t>(n));
        done += n;
    }
    return done;
} catch (...) {
    return -1;
}

}  // namespace gbnpy
