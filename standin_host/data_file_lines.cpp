// The generic data file's flights and lines: the index of both, the walk
// over the lines, and the rows each line holds in the column store.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "host/orvane.h"
#include "standin_host/column_store.h"
#include "standin_host/data_file_state.h"

namespace {

bool InStep(const LineLookup& l, const CDataFile& f) {
    return l.entries == f.LineEntries && l.count == f.LineCount &&
           (f.LineCount == 0 || l.last == f.LineEntries[f.LineCount - 1]);
}

// Makes the lookup again from the array; false without memory for it.
bool Remake(LineLookup& l, const CDataFile& f) {
    l.count = -1;
    try {
        l.index.clear();
        l.index.reserve(static_cast<size_t>(f.LineCount));
        for (int i = 0; i < f.LineCount; ++i) l.index.emplace(f.LineEntries[i]->LineNo, i);  // the first one stays
    } catch (const std::bad_alloc&) {
        l.index.clear();
        return false;
    }
    l.entries = f.LineEntries;
    l.count = f.LineCount;
    l.last = f.LineCount > 0 ? f.LineEntries[f.LineCount - 1] : nullptr;
    return true;
}

int SearchLine(const CDataFile& f, int64_t lineNo) {
    for (int i = 0; i < f.LineCount; ++i)
        if (f.LineEntries[i]->LineNo == lineNo) return i;
    return -1;
}

// After the host appended line k of the file: the lookup takes it, if it
// was in step before.
void Appended(CDataFile& f, _LineEntry* const* entriesBefore, int k) {
    QXDataFileState* state = HostAccess::State(f);
    if (state == nullptr) return;
    LineLookup& l = state->lines;
    const bool wasInStep = l.entries == entriesBefore && l.count == k &&
                           (k == 0 || l.last == f.LineEntries[k - 1]);
    if (!wasInStep) return;
    try {
        l.index.emplace(f.LineEntries[k]->LineNo, k);
    } catch (const std::bad_alloc&) {
        l.count = -1;
        return;
    }
    l.entries = f.LineEntries;
    l.count = f.LineCount;
    l.last = f.LineEntries[k];
}

}  // namespace

int LineIndexOf(const CDataFile& f, int64_t lineNo) {
    if (f.LineEntries == nullptr || f.LineCount <= 0) return -1;
    QXDataFileState* state = HostAccess::State(f);
    if (state == nullptr) return SearchLine(f, lineNo);
    LineLookup& l = state->lines;
    if (!InStep(l, f)) {
        if (f.LineCount <= SEARCHED_ARRAY_MAX || l.searches < SEARCHES_BEFORE_LOOKUP) {
            if (f.LineCount > SEARCHED_ARRAY_MAX) ++l.searches;
            return SearchLine(f, lineNo);
        }
        if (!Remake(l, f)) return SearchLine(f, lineNo);
    }
    const auto it = l.index.find(lineNo);
    if (it == l.index.end()) return -1;
    // a number changed in place since: the lookup is made again
    if (it->second < f.LineCount && f.LineEntries[it->second]->LineNo == lineNo) return it->second;
    return Remake(l, f) ? LineIndexOf(f, lineNo) : SearchLine(f, lineNo);
}

_FlightIndex* FindFlight(const CDataFile& f, int flight) {
    if (f.Flights == nullptr) return nullptr;
    for (int i = 0; i < f.FlightCount; ++i)
        if (f.Flights[i]->Flight == flight) return f.Flights[i];
    return nullptr;
}

namespace {

void SyncSaved(_LineEntry& e) {
    e.SavedStartFid = e.StartFid;
    e.SavedEndFid = e.EndFid;
    e.SavedStartRow = e.StartRow;
    e.SavedEndRow = e.EndRow;
}

// Moves the rows of the lines after line k by delta.
void ShiftLinesAfter(CDataFile& f, int k, int64_t delta) {
    for (int j = k + 1; j < f.LineCount; ++j) {
        _LineEntry& e = *f.LineEntries[j];
        e.StartRow = static_cast<int32_t>(e.StartRow + delta);
        e.EndRow = static_cast<int32_t>(e.EndRow + delta);
        SyncSaved(e);
    }
}

}  // namespace

// ---- flights ----

int CDataFile::AddFlight(_FlightIndex& flight) {
    _FlightIndex* known = FindFlight(*this, flight.Flight);
    if (known != nullptr) {
        *known = flight;
        return 1;
    }
    _FlightIndex* record = new (std::nothrow) _FlightIndex(flight);
    if (record == nullptr || !AppendPointer(Flights, FlightCount, FlightCapacity, 128, 128, record)) {
        delete record;
        return 0;
    }
    return 1;
}

// Copies up to size flights; a null list asks only for their number.
int CDataFile::GetFlightList(_FlightIndex* list, int size) {
    if (list == nullptr) return FlightCount;
    int copied = 0;
    for (int i = 0; i < FlightCount && copied < size; ++i) list[copied++] = *Flights[i];
    return copied;
}

bool CDataFile::GetFlightInd(int flight, _FlightIndex& index) {
    int none = -1;
    int& hint = m_host != nullptr ? m_host->lastFlight : none;
    // the flight of the last line, or the one after it
    for (int guess : {hint, hint + 1}) {
        if (Flights != nullptr && guess >= 0 && guess < FlightCount && Flights[guess]->Flight == flight) {
            hint = guess;
            index = *Flights[guess];
            return true;
        }
    }
    for (int i = 0; Flights != nullptr && i < FlightCount; ++i) {
        if (Flights[i]->Flight == flight) {
            hint = i;
            index = *Flights[i];
            return true;
        }
    }
    return false;
}

int CDataFile::GetNumberOfFlights() { return FlightCount; }

// ---- lines ----

// -1 the first line, 0 the line after the current one, any other number
// that line. Past the last line, or for a line not found, LineNo becomes
// the end mark -32767 and the current line stays.
bool CDataFile::RLineInd(int64_t line, _LineIndex& index) {
    int k;
    if (line == -1) {
        k = 0;
    } else if (line == 0) {
        const int current = m_host != nullptr ? m_host->current : -1;
        k = current < 0 ? 0 : current + 1;
    } else {
        k = LineIndexOf(*this, line);
    }
    if (LineEntries == nullptr || k < 0 || k >= LineCount) {
        index.LineNo = -32767;
        return false;
    }
    const _LineEntry& e = *LineEntries[k];
    std::memset(&index, 0, sizeof index);
    index.LineNo = e.LineNo;
    index.Flight = e.Flight;
    index.StartFid = e.StartFid;
    index.EndFid = e.EndFid;
    index.LineState = e.LineState;
    index.StartRow = e.StartRow;
    index.EndRow = e.EndRow;
    if (m_host != nullptr) m_host->current = k;
    CurLine = LineEntries[k];
    return true;
}

// Adds the line numbered `line` with the fid range and flight of `index`,
// its rows appended and zeroed, or changes the line of that number; values
// at the fids that stay in a changed range stay with their fids.
bool CDataFile::WLineInd(int64_t line, _LineIndex& index, int) {
    if (line == -32767) return false;
    const int64_t fids = static_cast<int64_t>(index.EndFid) - index.StartFid + 1;
    if (fids < 0) return false;
    if (!EnsureStore(*this)) return false;
    KelmStore* store = StoreOf(ColumnStore);
    if (store->GetRowCount() != RowTotal && !store->SetRowCount(RowTotal)) return false;

    // the flight first, so that a line never refers to a missing one
    _FlightIndex* flight = FindFlight(*this, index.Flight);
    if (flight == nullptr) {
        _FlightIndex added = {index.Flight, 0, index.StartFid, index.EndFid};
        if (!AddFlight(added)) return false;
        flight = FindFlight(*this, index.Flight);
    }

    const int k = LineIndexOf(*this, line);
    _LineEntry* e;
    if (k < 0) {
        if (RowTotal + fids > std::numeric_limits<int32_t>::max()) return false;
        e = new (std::nothrow) _LineEntry();
        if (e == nullptr) return false;
        _LineEntry* const* entriesBefore = LineEntries;
        if (!store->InsertRows(RowTotal, fids) || !AppendPointer(LineEntries, LineCount, LineCapacity, 256, 64, e)) {
            if (store->GetRowCount() != RowTotal) store->SetRowCount(RowTotal);
            delete e;
            return false;
        }
        e->LineNo = line;
        Appended(*this, entriesBefore, LineCount - 1);
        e->StartFid = index.StartFid;
        e->EndFid = index.EndFid;
        e->StartRow = RowTotal;
        e->EndRow = static_cast<int32_t>(RowTotal + fids - 1);
        RowTotal = static_cast<int32_t>(RowTotal + fids);
    } else {
        e = LineEntries[k];
        const int64_t oldFids = static_cast<int64_t>(e->EndFid) - e->StartFid + 1;
        if (RowTotal - oldFids + fids > std::numeric_limits<int32_t>::max()) return false;
        const int64_t keepFrom = e->StartFid > index.StartFid ? e->StartFid : index.StartFid;
        const int64_t keepTo = e->EndFid < index.EndFid ? e->EndFid : index.EndFid;
        // each step leaves the rows, the entry and the later lines in agreement
        auto change = [&](int64_t at, int64_t delta, int64_t startFid, int64_t endFid) {
            const bool ok = delta > 0 ? store->InsertRows(at, delta) : store->EraseRows(at, -delta);
            if (!ok) return false;
            e->StartFid = static_cast<int32_t>(startFid);
            e->EndFid = static_cast<int32_t>(endFid);
            e->EndRow = static_cast<int32_t>(e->StartRow + (endFid - startFid + 1) - 1);
            RowTotal = static_cast<int32_t>(RowTotal + delta);
            ShiftLinesAfter(*this, k, delta);
            return true;
        };
        if (keepFrom > keepTo) {
            if (oldFids > 0 && !change(e->StartRow, -oldFids, e->StartFid, e->StartFid - 1)) return false;
            if (fids > 0 && !change(e->StartRow, fids, index.StartFid, index.EndFid)) return false;
            e->StartFid = index.StartFid;
            e->EndFid = index.EndFid;
        } else {
            const int64_t front = static_cast<int64_t>(e->StartFid) - index.StartFid;
            if (front != 0 && !change(e->StartRow, front, index.StartFid, e->EndFid)) return false;
            const int64_t back = static_cast<int64_t>(index.EndFid) - e->EndFid;
            const int64_t at = e->StartRow + (static_cast<int64_t>(e->EndFid) - e->StartFid + 1) + (back < 0 ? back : 0);
            if (back != 0 && !change(at, back, e->StartFid, index.EndFid)) return false;
        }
    }
    e->Flight = index.Flight;
    e->LineState = index.LineState;
    SyncSaved(*e);
    LineTotal = LineCount;
    if (flight != nullptr) {
        if (flight->StartFid > e->StartFid) flight->StartFid = e->StartFid;
        if (flight->EndFid < e->EndFid) flight->EndFid = e->EndFid;
    }
    return true;
}

int CDataFile::GetNumberOfLines(int& count) {
    count = LineCount;
    return LineCount;
}

bool CDataFile::DeleteLine(int64_t line) {
    const int k = LineIndexOf(*this, line);
    if (k < 0) return false;
    _LineEntry* e = LineEntries[k];
    const int64_t fids = static_cast<int64_t>(e->EndFid) - e->StartFid + 1;
    if (fids > 0 && ColumnStore != nullptr && StoreOf(ColumnStore)->GetRowCount() == RowTotal) {
        if (!StoreOf(ColumnStore)->EraseRows(e->StartRow, fids)) return false;
    }
    if (fids > 0) {
        RowTotal = static_cast<int32_t>(RowTotal - fids);
        ShiftLinesAfter(*this, k, -fids);
    }
    std::memmove(&LineEntries[k], &LineEntries[k + 1], sizeof(_LineEntry*) * static_cast<size_t>(LineCount - k - 1));
    --LineCount;
    LineTotal = LineCount;
    if (CurLine == e) CurLine = nullptr;
    delete e;
    // the walk goes on with the line that followed the deleted one
    if (m_host != nullptr && m_host->current >= k) --m_host->current;
    return true;
}

