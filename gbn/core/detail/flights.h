// The flights lines make, in the order their first lines come. Private to
// the format core.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "gbn/core/file.h"

namespace gbn {
namespace core {

class FlightJoiner {
public:
    explicit FlightJoiner(std::vector<Flight>& flights) : m_flights(flights) {}

    // The index in flights of the flight of `line`, which has the index
    // `lineIndex`: a flight of its own if it is the first of its number,
    // its fids and line count added either way. May throw std::bad_alloc.
    int Join(const Line& line, int lineIndex) {
        if (m_current < 0 || m_flights[static_cast<size_t>(m_current)].flight != line.flight) {
            const auto found = m_at.find(line.flight);
            if (found != m_at.end()) {
                m_current = found->second;
            } else {
                Flight f;
                f.flight = line.flight;
                f.date = line.date;
                f.startFid = line.startFid;
                f.endFid = line.endFid;
                f.firstLine = lineIndex;
                m_flights.push_back(f);
                m_current = static_cast<int>(m_flights.size()) - 1;
                m_at.emplace(line.flight, m_current);
            }
        }
        Flight& f = m_flights[static_cast<size_t>(m_current)];
        if (f.startFid > line.startFid) f.startFid = line.startFid;
        if (f.endFid < line.endFid) f.endFid = line.endFid;
        ++f.lineCount;
        return m_current;
    }

private:
    std::vector<Flight>& m_flights;
    std::unordered_map<int32_t, int> m_at;  // flight number to its index
    int m_current = -1;                     // of the line before
};

}  // namespace core
}  // namespace gbn
