// Pieces of a line list made ahead on a thread beside the index walk.
// Private to the format core.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "gbn/core/file.h"

namespace gbn {
namespace core {

// A long file's line list takes a fresh piece every thousand lines, and
// the first touch of each of its pages costs the walk a fault: a thread
// beside it makes the next pieces, so that they are ready when needed.
class PieceMaker {
public:
    PieceMaker() = default;
    PieceMaker(const PieceMaker&) = delete;
    PieceMaker& operator=(const PieceMaker&) = delete;
    ~PieceMaker() { Stop(); }
    // From the second piece on: a file of few lines never starts it.
    void Start();
    void Stop();
    // A piece made ahead, or null.
    std::unique_ptr<Line[]> Take();

private:
    enum { AHEAD = 2 };
    void Run();

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::vector<std::unique_ptr<Line[]>> m_ready;
    bool m_stop = false;
    std::thread m_thread;
};

}  // namespace core
}  // namespace gbn
