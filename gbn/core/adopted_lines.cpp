// An index shipped from where a file was first opened (a Dask graph
// carries each partition's lines) and taken in place of a walk over the
// file. Nothing here reads the file: what the walk proves of a line's
// place follows from the record layout, and what it proves of its blocks
// the load proves again for each block it reads.
#include <cinttypes>
#include <cstdint>
#include <new>
#include <unordered_map>

#include "gbn/core/detail/line_list.h"
#include "gbn/core/detail/records.h"
#include "gbn/core/file.h"

namespace gbn {
namespace core {

bool File::AdoptLines(const Line* given, size_t count, Error& error) try {
    error.Clear();
    if (m_source == nullptr || m_layout.size() != m_channels.size()) {
        error.Set(ERR_ARGUMENT, "the record formats have not been read");
        return false;
    }
    LineListWriter(m_lines).clear();
    m_flights.clear();
    m_rows = 0;
    m_loader.reset();
    if (count > static_cast<size_t>(INT32_MAX) || (count > 0 && given == nullptr)) {
        error.Set(ERR_ARGUMENT, "%zu lines cannot be adopted", count);
        return false;
    }
    const int64_t heads = GBN_LINE_BYTES + static_cast<int64_t>(m_channels.size()) * GBN_BLOCK_HEAD_BYTES;
    std::unordered_map<int32_t, int> flightAt;
    int64_t after = m_dataOffset;
    for (size_t i = 0; i < count; ++i) {
        Line l = given[i];
        const int index = static_cast<int>(i);
        // in file order, none overlapping the one before, all within what 64-bit positions and 32-bit fids hold
        const bool fits = l.position >= after && l.rows >= 0 &&
                          (m_fidBytes == 0 || l.rows <= (INT64_MAX - l.position - heads) / m_fidBytes) &&
                          l.position <= INT64_MAX - heads && l.startFid + l.rows - 1 <= INT32_MAX;
        if (!fits) {
            error.Set(ERR_ARGUMENT, "the entry of line %d (at byte %" PRId64 ", %" PRId64 " fids from %d) cannot be a line of this file",
                      static_cast<int>(l.number), l.position, l.rows, static_cast<int>(l.startFid));
            error.position = l.position;
            error.line = index;
            return false;
        }
        l.endFid = static_cast<int32_t>(l.startFid + l.rows - 1);
        l.end = l.position + heads + l.rows * m_fidBytes;
        l.firstRow = m_rows;
        if (l.header.line == 0) l.header.line = l.number;  // named in messages only
        m_rows += l.rows;
        const auto found = flightAt.find(l.flight);
        if (found == flightAt.end()) {
            Flight f;
            f.flight = l.flight;
            f.date = l.date;
            f.startFid = l.startFid;
            f.endFid = l.endFid;
            f.firstLine = index;
            l.flightIndex = static_cast<int>(m_flights.size());
            m_flights.push_back(f);
            flightAt.emplace(l.flight, l.flightIndex);
        } else {
            l.flightIndex = found->second;
        }
        Flight& f = m_flights[static_cast<size_t>(l.flightIndex)];
        if (f.startFid > l.startFid) f.startFid = l.startFid;
        if (f.endFid < l.endFid) f.endFid = l.endFid;
        ++f.lineCount;
        LineListWriter(m_lines).push_back(l);
        after = l.end;
    }
    return true;
} catch (const std::bad_alloc&) {
    LineListWriter(m_lines).clear();
    m_flights.clear();
    m_rows = 0;
    error.Clear();
    error.code = ERR_NO_MEMORY;
    return false;
}

}  // namespace core
}  // namespace gbn
