/*
 * Keeps a stock of Line arrays made ahead on a background thread. Run fills m_ready up to AHEAD
 * pieces and then sleeps until Take removes one or Stop ends it. Take does not wait: with an empty
 * stock it returns null, and the caller has to make its own piece. Stop sets m_stop under m_lock
 * before it wakes and joins the thread.
 */
#include "gbn/core/detail/piece_maker.h"

#include <new>

namespace gbn {
namespace core {

void PieceMaker::Start() {
    if (m_thread.joinable() || m_stop) return;
    try {
        m_thread = std::thread([this] { Run(); });
    } catch (const std::exception&) {
        m_stop = true;  // the walk makes its own pieces
    }
}

void PieceMaker::Stop() {
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_stop = true;
    }
    m_wake.notify_one();
    if (m_thread.joinable()) m_thread.join();
}

std::unique_ptr<Line[]> PieceMaker::Take() {
    std::unique_ptr<Line[]> piece;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_ready.empty()) return piece;
        piece = std::move(m_ready.back());
        m_ready.pop_back();
    }
    m_wake.notify_one();
    return piece;
}

void PieceMaker::Run() {
    std::unique_lock<std::mutex> hold(m_lock);
    for (;;) {
        m_wake.wait(hold, [this] { return m_stop || m_ready.size() < AHEAD; });
        if (m_stop) return;
        // The allocation runs without the lock, so Take is not held up by it.
        hold.unlock();
        std::unique_ptr<Line[]> piece(new (std::nothrow) Line[LineList::PIECE]);
        hold.lock();
        if (!piece) return;
        try {
            m_ready.push_back(std::move(piece));
        } catch (const std::bad_alloc&) {
            return;
        }
    }
}

}  // namespace core
}  // namespace gbn
