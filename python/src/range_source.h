// A file that is not local, read by ranges through a Python callable
// (fsspec underneath). Each request costs a round trip, so small reads are
// served from aligned pieces fetched whole, a read-ahead sized for the
// latency, the last few kept; a large read goes through in one request.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "gbn/core/byte_source.h"

namespace gbnpy {

class RangeSource final : public gbn::core::ByteSource {
public:
    // fetch(position, count) gives the bytes there (fewer only at the end).
    RangeSource(pybind11::object fetch, int64_t size, int64_t piece, int kept);
    ~RangeSource() override;
    RangeSource(const RangeSource&) = delete;
    RangeSource& operator=(const RangeSource&) = delete;

    // Called without the GIL; takes it only to fetch.
    int64_t ReadAt(int64_t pos, void* out, int64_t count) override;

    int64_t size() const { return m_size; }
    int64_t bytesRead() const { return m_bytes.load(std::memory_order_relaxed); }
    int64_t requests() const { return m_requests.load(std::memory_order_relaxed); }
    // What the last failed fetch raised, so the error names it.
    std::string lastError();

private:
    struct Piece {
        int64_t start = -1;
        std::shared_ptr<const std::string> bytes;
    };
    std::shared_ptr<const std::string> Fetch(int64_t pos, int64_t count);
    std::shared_ptr<const std::string> PieceAt(int64_t start);

    pybind11::object m_fetch;
    const int64_t m_size;
    const int64_t m_piece;
    std::mutex m_lock;
    std::vector<Piece> m_kept;       // most recently used last
    std::vector<int64_t> m_fetching;  // pieces another thread is fetching, waited for, not fetched twice
    std::condition_variable m_fetched;
    const size_t m_keep;
    std::string m_error;
    std::atomic<int64_t> m_bytes{0};
    std::atomic<int64_t> m_requests{0};
};

}  // namespace gbnpy
