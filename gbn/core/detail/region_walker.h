// Regions of a large file walked ahead of the index, a thread each.
// Private to the format core.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "gbn/core/detail/line_walk.h"
#include "gbn/core/detail/read_window.h"
#include "gbn/core/file.h"
#include "gbn/core/threads.h"

namespace gbn {
namespace core {

// Where a source ends, to within `grain` bytes, from reads of one byte; -1
// when a read fails. Used only to split the walk, so a coarse answer will do.
int64_t FindEnd(ByteSource& source, int64_t from, int64_t atLeast, int64_t grain);

// Walks the lines of one region of the file on a thread of its own, from
// the first line it can find at or after `from` up to the first line that
// starts at or after `until`. Whether they are lines of the file is for
// the walk from the start to tell: they are when it arrives at one of them.
class RegionWalker {
public:
    // bytes searched for a first line: a region of long lines is walked
    // quickly from the start, and is not worth reading twice
    enum : int64_t { SCAN = 64 * 1024 };

    RegionWalker(const std::vector<Channel>& channels, ByteSource& source, int64_t from, int64_t until, int64_t end,
                 std::atomic<int>* found, Progress* progress)
        : m_plan(channels),
          m_window(source),
          m_from(from),
          m_until(until),
          m_endGuess(end),
          m_found(found),
          m_progress(progress) {}
    ~RegionWalker() {
        m_task.Cancel();
        m_task.Join();
    }
    RegionWalker(const RegionWalker&) = delete;
    RegionWalker& operator=(const RegionWalker&) = delete;

    bool Start() {
        return m_task.Start([this] { Run(); });
    }
    void Join() { m_task.Join(); }

    // After Join: the lines found, in order; where the walk stopped (the
    // first line at or after `until`, or the line it could not walk); and
    // whether the lines ended there.
    std::vector<Line>& lines() { return m_lines; }
    int64_t end() const { return m_end; }
    bool ended() const { return m_ended; }

private:
    void Run();
    void Walk(int64_t start);
    int64_t FirstLine();

    WalkPlan m_plan;
    ReadWindow m_window;
    int64_t m_from, m_until;
    int64_t m_endGuess;         // of the file, near enough
    std::atomic<int>* m_found;  // lines found by every walker, or null
    Progress* m_progress;       // the same, or null
    std::vector<Line> m_lines;
    int64_t m_end = -1;
    bool m_ended = false;
    Task m_task;  // last: joined before the rest goes
};

}  // namespace core
}  // namespace gbn
