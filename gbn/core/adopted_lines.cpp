// An index shipped from where a file was first opened (a Dask graph
// carries each partition's lines) and taken in place of a walk over the
// file. Nothing here reads the file: what the walk proves of a line's
// place follows from the record layout, and what it proves of its blocks
// the load proves again for each block it reads.
#include <cinttypes>
#include <cstdint>
#include <new>

#include "gbn/core/detail/flights.h"
#include "gbn/core/detail/line_list.h"
#include "gbn/core/detail/records.h"
#include "gbn/core/file.h"

namespace gbn {
namespace core {

bool File::AdoptLines(const Line* given, size_t count, Error& error) {
    const bool adopted = OrNoMemory(error, [&]() -> bool {
        error.Clear();
        if (m_source == nullptr || m_layout.size() != m_channels.size())
            return Refuse(error, ERR_ARGUMENT, -1, -1, -1, "the record formats have not been read");
        LineListWriter(m_lines).clear();
        m_flights.clear();
        m_rows = 0;
        m_loader.reset();
        if (count > static_cast<size_t>(INT32_MAX) || (count > 0 && given == nullptr))
            return Refuse(error, ERR_ARGUMENT, -1, -1, -1, "%" PRId64 " lines cannot be adopted",
                          static_cast<int64_t>(count));
        const int64_t heads = GBN_LINE_BYTES + static_cast<int64_t>(m_channels.size()) * GBN_BLOCK_HEAD_BYTES;
        FlightJoiner flights(m_flights);
        int64_t after = m_dataOffset;
        for (size_t i = 0; i < count; ++i) {
            Line l = given[i];
            const int index = static_cast<int>(i);
            // in file order, none overlapping the one before, all within what 64-bit positions and 32-bit fids hold
            const bool fits = l.position >= after && l.rows >= 0 &&
                              (m_fidBytes == 0 || l.rows <= (INT64_MAX - l.position - heads) / m_fidBytes) &&
                              l.position <= INT64_MAX - heads && l.startFid + l.rows - 1 <= INT32_MAX;
            if (!fits)
                return Refuse(error, ERR_ARGUMENT, l.position, index, -1,
                              "the entry of line %d (at byte %" PRId64 ", %" PRId64
                              " fids from %d) cannot be a line of this file",
                              static_cast<int>(l.number), l.position, l.rows, static_cast<int>(l.startFid));
            l.endFid = static_cast<int32_t>(l.startFid + l.rows - 1);
            l.end = l.position + heads + l.rows * m_fidBytes;
            l.firstRow = m_rows;
            if (l.header.line == 0) l.header.line = l.number;  // named in messages only
            m_rows += l.rows;
            l.flightIndex = flights.Join(l, index);
            LineListWriter(m_lines).push_back(l);
            after = l.end;
        }
        return true;
    });
    if (!adopted && error.code == ERR_NO_MEMORY) {
        // nothing half adopted stays
        LineListWriter(m_lines).clear();
        m_flights.clear();
        m_rows = 0;
    }
    return adopted;
}

}  // namespace core
}  // namespace gbn
