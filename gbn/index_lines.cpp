// The host's line and flight index, from the format core's: the index
// pass, then the host's records of the lines and flights it found.
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "gbn/core/format.h"
#include "gbn/gbn_file.h"
#include "gbn/line_entry_maker.h"
#include "gbn/pointer_array.h"
#include "gbn/reader.h"

void CGBNFile::NewFlightInd(int date) {
    _FlightIndex* flight = new (std::nothrow) _FlightIndex();
    CurFlight = nullptr;
    if (flight == nullptr) return;
    flight->Flight = CurLine->Flight;
    flight->StartFid = CurLine->StartFid;
    flight->EndFid = CurLine->EndFid;
    flight->Date = date;
    if (!AppendPointer(Flights, FlightCount, FlightCapacity, 128, flight)) {
        delete flight;
        return;
    }
    CurFlight = flight;
}

bool CGBNFile::IndexLines(GbnReader& reader, LineEntryMaker& maker) {
    gbn::core::OpenOptions options;
    options.maxRows = std::numeric_limits<int32_t>::max();  // the host counts rows in 32 bits
    // far beyond any survey, and within the host's arrays of line and flight
    // pointers, which stop at half the 32-bit range
    options.maxLines = int64_t(1) << 29;
    options.progress = maker.found();
    // handles for the walkers of a large file's regions, kept for the load
    struct More {
        GbnReader& reader;
        const std::string& path;
        size_t given;
        gbn::core::ByteSource* Next() { return reader.more.Get(given++, path); }
    } more{reader, m_path, 0};
    if (reader.threads) {
        // one pointer held: the function needs no allocation
        options.moreSources = [m = &more] { return m->Next(); };
    }
    gbn::core::Error error;
    if (!reader.file.IndexLines(error, options)) {
        ReportCoreError(error);
        return false;
    }
    maker.Stop();
    return true;
}

// The host's entries of the lines the core found, and its flights.
bool CGBNFile::MakeLineEntries(const GbnReader& reader, LineEntryMaker& maker) {
    const gbn::core::LineList& lines = reader.file.lines();
    // the pointer array made as large as the lines need at once; its
    // capacity still grows by the steps
    int64_t lineRoom = LineCapacity;
    const int64_t slots = static_cast<int64_t>(lines.size()) + 64;
    if (slots > lineRoom && LineCount == 0) {
        _LineEntry** array = static_cast<_LineEntry**>(std::malloc(sizeof(_LineEntry*) * static_cast<size_t>(slots)));
        if (array != nullptr) {
            std::free(LineEntries);
            LineEntries = array;
            lineRoom = slots;
        }
    }
    // the host's line numbers packed here, where the host's calls stay
    std::vector<int64_t> numbers;
    try {
        numbers.resize(lines.size());
    } catch (const std::bad_alloc&) {
        ReportError(QXERR_NO_MEMORY);
        return false;
    }
    for (size_t k = 0; k < lines.size(); ++k) numbers[k] = GetIntLineNo(lines[k].number, lines[k].lineType, 0);
    // the entries made ahead, in order; the rest are made as they are filled
    const int32_t first = LineCount;
    auto outOfMemory = [&]() {
        // the lines up to the first entry that could not be had stay
        int32_t kept = first;
        while (kept < LineCount && LineEntries[kept] != nullptr) ++kept;
        for (int32_t k = kept; k < LineCount; ++k) delete LineEntries[k];
        LineCount = kept;
        ReportError(QXERR_NO_MEMORY);
        return false;
    };
    for (size_t k = 0; k < lines.size(); ++k) {
        _LineEntry* entry = maker.TakeMade();
        if (!AppendPointer(LineEntries, LineCount, LineCapacity, 64, entry, &lineRoom)) {
            delete entry;
            return outOfMemory();
        }
    }
    if (!FillLineEntries(LineEntries + first, lines, numbers.data(), reader.threads)) return outOfMemory();
    // flights in the order their first lines come, each over all its lines' fids
    for (const gbn::core::Flight& f : reader.file.flights()) {
        CurLine = LineEntries[f.firstLine];
        NewFlightInd(f.date);
        if (CurFlight == nullptr) {
            ReportError(QXERR_NO_MEMORY);
            return false;
        }
        CurFlight->StartFid = f.startFid;
        CurFlight->EndFid = f.endFid;
    }
    if (LineCount > 0) {
        CurLine = LineEntries[LineCount - 1];
        CurFlight = Flights[lines.back().flightIndex];
    }
    FilePos = lines.empty() ? FileStruct.DataOffset : lines.back().end;
    return true;
}
