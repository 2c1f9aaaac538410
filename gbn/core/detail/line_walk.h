// The walk over one line of a file: its header and its blocks, checked, as
// the index records them. Private to the format core.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "gbn/core/detail/read_window.h"
#include "gbn/core/file.h"

namespace gbn {
namespace core {

// What the walk over a line needs of each channel, together; `counts` and
// the last fid increment below 1 found good (so that a block repeating it
// is not checked again) are the walker's own.
struct WalkPlan {
    const std::vector<Channel>* channels = nullptr;
    std::vector<int64_t> valueBytes;
    std::vector<int64_t> perFid;
    std::vector<double> goodIncrement;
    std::vector<int32_t> counts;
    std::vector<int64_t> fidBytesFrom;  // stored bytes of one fid of the channels from each on

    explicit WalkPlan(const std::vector<Channel>& c) : channels(&c) {
        const size_t n = c.size();
        valueBytes.resize(n);
        perFid.resize(n);
        goodIncrement.assign(n, std::numeric_limits<double>::quiet_NaN());
        counts.resize(n);
        fidBytesFrom.assign(n + 1, 0);
        for (size_t m = 0; m < n; ++m) {
            valueBytes[m] = c[m].valueBytes;
            perFid[m] = c[m].ValuesPerFid();
        }
        for (size_t m = n; m-- > 0;) fidBytesFrom[m] = fidBytesFrom[m + 1] + perFid[m] * valueBytes[m];
    }
};

enum class Walked { LINE, END, FAILED };

// A line past `limit`, at byte `at`, would have the index `line`.
void TooManyLines(Error& error, int64_t limit, int64_t at, int line);

// The line whose header is at `lineAt`: all of its entry but what depends on
// the lines before it (first row, flight), its end, and in `last` the type
// of the record after it (-1 for the end of the file). What it finds
// depends on nothing but the bytes from `lineAt` on, so walkers that start
// apart agree on every line they both reach. END: the lines end at `lineAt`.
// `overLimit` >= 0: a line found there is one too many.
Walked WalkLine(ReadWindow& window, WalkPlan& plan, int64_t lineAt, int lineIndex, int64_t overLimit, Line& entry, int& last,
                Error& error);

}  // namespace core
}  // namespace gbn
