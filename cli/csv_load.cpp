/*
 * Turns a scanned CSV file into a data file in two steps that must run in order. Build takes the
 * fields, flights and lines found by the scan and creates the file from them, and on the way
 * FieldSpecs sets each field's index and value size. Load then reads the CSV again and hands each
 * record to LoadRow, which checks it against the scanned lines and puts its values in per-field
 * chunks. Flush writes those chunks out when they fill, when a line ends and at the end of input.
 */
#include "cli/csv_convert.h"

#include <algorithm>
#include <cstring>

#include "cli/report.h"
#include "cli/text.h"
#include "host/records.h"

namespace {

// Values held at once, whatever a line's length.
const int64_t CHUNK_BYTES = 8 << 20;

// Said when the second pass meets keys, fids or a record shape that do not fit what the first pass
// recorded.
const char* const CHANGED = "changed while it was read";

}  // namespace

std::vector<gbnclient::FieldSpec> CsvScan::FieldSpecs() {
    std::vector<gbnclient::FieldSpec> fields;
    for (CsvField* f : m_chosen) {
        gbnclient::FieldSpec wanted;
        wanted.name = f->name;
        wanted.hostType = f->type;
        wanted.hitsPerFid = f->hits;
        // Columns hold hits times channels, so 6 columns at 2 hits give 3 channels.
        wanted.channels = static_cast<int>(f->columns.size() / static_cast<size_t>(f->hits));
        wanted.showWidth = IsIntegerType(f->type) ? 10 : 12;
        wanted.showDecimals = IsIntegerType(f->type) ? 0 : std::min(f->decimals, 10);
        if (f->described != nullptr) {
            // A negative width or decimals in the description means none was given, and the
            // default above stays.
            if (f->described->showWidth >= 0) wanted.showWidth = f->described->showWidth;
            if (f->described->showDecimals >= 0) wanted.showDecimals = f->described->showDecimals;
            wanted.classCode = f->described->classCode;
        }
        // Flush addresses the field in the data file by this position, so it must match the order
        // of the returned list.
        f->index = fields.size();
        f->typeBytes = HostTypeBytes(f->type);
        fields.push_back(wanted);
    }
    return fields;
}

int CsvLoad::Build() {
    const std::vector<gbnclient::FieldSpec> fields = m_scan.FieldSpecs();
    std::vector<gbnclient::FlightSpec> flights;
    for (const auto& flight : m_scan.flights()) flights.push_back({flight.first, flight.second});
    // Kept in scan order, because m_lineIndex later picks both the scanned line and the line in
    // the data file.
    std::vector<gbnclient::LineSpec> lines;
    for (const CsvLine& l : m_scan.lines()) lines.push_back({l.number, l.type, l.flight, l.startFid, l.endFid});
    const std::string source = m_scan.input() == "-" ? m_scan.name() : m_scan.input();
    const gbnclient::Error e = gbnclient::MemoryFile::Create(source, fields, flights, lines, m_file);
    ShowStrayMessages(m_scan.name());
    return e ? Fail(m_scan.name(), e) : 0;
}

// The chunk's fids up to `last` into the data file.
bool CsvLoad::Flush(int64_t last) {
    // Nothing is pending when the chunk was written just as its last fid came in; that is no
    // failure.
    if (last < m_chunkFirst) return true;
    for (CsvField* f : m_scan.chosen()) {
        // Fids 100 to 109 of a 4-byte type in 3 columns make 10 * 4 * 3 = 120 bytes; the rest of
        // the buffer is left out.
        const int64_t bytes = (last - m_chunkFirst + 1) * f->typeBytes * static_cast<int64_t>(f->columns.size());
        m_writeError = m_file->Write(m_lineIndex, f->index, static_cast<int32_t>(m_chunkFirst), static_cast<int32_t>(last),
                                     f->chunk.data(), static_cast<size_t>(bytes));
        if (m_writeError) return false;
    }
    m_chunkFirst = last + 1;
    return true;
}

void CsvLoad::PutGapRow(int64_t row) {
    for (CsvField* f : m_scan.chosen()) {
        const size_t width = static_cast<size_t>(f->typeBytes);
        // Rows lie one after another with their columns side by side: row 2 of a 4-byte type in 3
        // columns starts at byte 24.
        unsigned char* at = f->chunk.data() + static_cast<size_t>(row) * width * f->columns.size();
        for (size_t k = 0; k < f->columns.size(); ++k, at += width) PutNaN(f->type, at);
    }
}

int CsvLoad::PutRow(const CsvReader& csv, const std::vector<std::string_view>& cells, int64_t row) {
    std::string why, scratch;
    for (CsvField* f : m_scan.chosen()) {
        const size_t width = static_cast<size_t>(f->typeBytes);
        unsigned char* at = f->chunk.data() + static_cast<size_t>(row) * width * f->columns.size();
        for (size_t k = 0; k < f->columns.size(); ++k, at += width) {
            const std::string_view cell = cells[static_cast<size_t>(f->columns[k])];
            // the first pass let an empty cell or a dummy through only where its type holds NaN
            if (!IsIntegerType(f->type) && (Blank(cell) || m_scan.IsNull(cell))) {
                PutNaN(f->type, at);
                continue;
            }
            double seconds;
            // A time of day is stored as seconds, as a float for HT_FLOAT32 and as a double for
            // the other non-integer types.
            if (!IsIntegerType(f->type) && ParseTimeOfDay(cell, seconds)) {
                if (f->type == HT_FLOAT32) {
                    const float v = static_cast<float>(seconds);
                    std::memcpy(at, &v, sizeof v);
                } else {
                    std::memcpy(at, &seconds, sizeof seconds);
                }
                continue;
            }
            const std::string_view text = m_scan.Number(cell, scratch);
            if (!EncodeCell(text, f->type, at, why))
                return m_scan.Error(csv.lineNumber(), Shown(CsvScan::ColumnText(*f, k)) + ": " + why);
        }
    }
    return 0;
}

// One row of the second pass, which must be where the first pass saw it.
int CsvLoad::LoadRow(const CsvReader& csv, const std::vector<std::string_view>& cells, bool& inLine) {
    const std::vector<CsvLine>& lines = m_scan.lines();
    CsvLine keys;
    int32_t fid = 0;
    if ((cells.size() != m_scan.columnCount() && cells.size() + 1 != m_scan.columnCount()) ||
        m_scan.RowKeys(csv, cells, keys, fid) != 0)
        return Fail(m_scan.name(), CHANGED);
    // A line is left only once its last fid is in: after fid 200 of a line ending there, m_nextFid
    // is 201 and the next row opens the following line.
    if (!inLine || m_nextFid > lines[m_lineIndex].endFid) {
        if (inLine) {
            if (!Flush(m_nextFid - 1)) return Fail(m_scan.name(), m_writeError);
            ++m_lineIndex;
        }
        if (m_lineIndex >= lines.size()) return Fail(m_scan.name(), CHANGED);
        inLine = true;
        m_chunkFirst = m_nextFid = lines[m_lineIndex].startFid;
    }
    const CsvLine& line = lines[m_lineIndex];
    // The fid may run ahead of the expected one only when gaps are filled, and may never go back
    // or past the line's end.
    if (keys.number != line.number || keys.type != line.type || fid < m_nextFid || fid > line.endFid ||
        (fid != m_nextFid && !m_scan.fillGaps()))
        return Fail(m_scan.name(), CHANGED);
    // With 105 expected and 108 read, fids 105, 106 and 107 become NaN rows before the row itself
    // is put.
    for (; m_nextFid < fid; ++m_nextFid) {
        PutGapRow(m_nextFid - m_chunkFirst);
        // m_nextFid is not yet advanced here, hence the + 1; a gap longer than a chunk is written
        // in several.
        if (m_nextFid + 1 - m_chunkFirst == m_chunkFids && !Flush(m_nextFid)) return Fail(m_scan.name(), m_writeError);
    }
    if (int status = PutRow(csv, cells, m_nextFid - m_chunkFirst)) return status;
    ++m_nextFid;
    if (m_nextFid - m_chunkFirst == m_chunkFids && !Flush(m_nextFid - 1)) return Fail(m_scan.name(), m_writeError);
    return 0;
}

// The second pass: the values, written line by line in chunks of fids.
int CsvLoad::Load() {
    CsvReader csv;
    if (!m_scan.OpenInput(csv)) return Fail(m_scan.name(), "cannot be read: " + csv.error());
    csv.SetDelimiter(m_scan.delimiter());
    std::vector<std::string_view> cells;
    // The first record is read past and not loaded as a row.
    if (!csv.Next(cells)) return Fail(m_scan.name(), CHANGED);

    int64_t rowBytes = 0;
    for (const CsvField* f : m_scan.chosen()) rowBytes += f->typeBytes * static_cast<int64_t>(f->columns.size());
    // At 40 bytes a row this gives 8388608 / 40 = 209715 fids. The inner max avoids dividing by
    // zero, the outer keeps one row when a row exceeds the chunk size.
    m_chunkFids = std::max<int64_t>(1, CHUNK_BYTES / std::max<int64_t>(1, rowBytes));
    for (CsvField* f : m_scan.chosen())
        f->chunk.resize(static_cast<size_t>(m_chunkFids * f->typeBytes) * f->columns.size());

    Progress progress("loading", csv.size());
    m_lineIndex = 0;
    bool inLine = false;
    while (csv.Next(cells)) {
        if (int status = LoadRow(csv, cells, inLine)) return status;
        progress.Set(csv.bytesRead());
    }
    // Next also returns false on a read error, so the error is checked before the end is believed.
    if (!csv.error().empty()) return m_scan.Error(csv.lineNumber(), csv.error());
    if (inLine && !Flush(m_nextFid - 1)) return Fail(m_scan.name(), m_writeError);
    // The last line opened must be the last one scanned, and with no rows read there must be no
    // lines.
    if (m_scan.lines().size() != (inLine ? m_lineIndex + 1 : 0)) return Fail(m_scan.name(), CHANGED);
    return 0;
}
