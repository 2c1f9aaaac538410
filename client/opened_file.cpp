/*
 * Gives access to a file the plug-in has opened, through its entry points. LoadFields gathers the
 * fields and flights, and lines() walks the host's lines once, when they are first asked for. Read
 * checks a request, brings the host to the line and has it deliver values of the wanted type,
 * while View points straight into the host's column without copying. m_current records the host's
 * current line for all of them, and Close clears the handle, after which reads, views and saves
 * are refused.
 */
#include "client/opened_file.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <type_traits>
#include <utility>

#include "client/capture.h"
#include "client/plugin.h"
#include "client/text_codes.h"
#include "host/orvane.h"
#include "host/qxbase.h"
#include "standin_host/column_store.h"

namespace gbnclient {

namespace {

// The line number by which the host marks the end of a walk, even when the call itself reports
// success.
const int64_t NO_MORE_LINES = -32767;
// A read larger than this goes to the host in pieces: its byte count is an int.
const int64_t READ_PIECE_BYTES = int64_t(1) << 30;

std::string LineText(const Line& line) {
    std::string name = std::to_string(line.number);
    if (line.type != 0) name += ":" + std::to_string(line.type);
    return name;
}

}  // namespace

// Takes over the handle, which the destructor closes. The shared plug-in pointer keeps the entry
// points usable until then.
OpenedFile::OpenedFile(std::shared_ptr<const Plugin> plugin, std::string path, void* handle)
    : m_plugin(std::move(plugin)), m_path(std::move(path)), m_handle(handle) {}

OpenedFile::~OpenedFile() { Close(); }

Error OpenedFile::Close() {
    if (m_handle == nullptr) return Error();
    HostCapture capture;
    void* handle = m_handle;
    // Cleared before the call, so that a close that fails is not tried again by the destructor,
    // and a second Close does nothing.
    m_handle = nullptr;
    if (!m_plugin->entries().CloseGDB(&handle)) return capture.Fail("cannot be closed");
    return Error();
}

// Appends to m_fields and m_flights without clearing them, so it is meant to run once per file.
Error OpenedFile::LoadFields() {
    const EntryPoints& api = m_plugin->entries();
    HostCapture capture;
    int count = 0;
    api.GetNumberOfFields(m_handle, &count);
    for (int i = 0; i < count; ++i) {
        Field field;
        std::memset(&field.attr, 0, sizeof field.attr);
        if (!api.GetFieldAttribute(m_handle, i, &field.attr)) continue;
        // One byte longer than the host's array, so that a name filling all of it still ends in a
        // zero.
        char name[sizeof field.attr.Name + 1];
        std::memcpy(name, field.attr.Name, sizeof field.attr.Name);
        name[sizeof field.attr.Name] = 0;
        // room the host keeps beyond the channels has no name
        if (name[0] == 0) continue;
        // This is the host's slot, which differs from the position in m_fields once a slot has
        // been skipped above.
        field.index = i;
        field.name = GbkToUtf8(name);
        char comment[512];
        std::memset(comment, 0, sizeof comment);
        api.GetFieldComment(m_handle, name, comment, sizeof comment);
        // Ends the text whatever the host wrote; a label that fills the buffer is cut at 511
        // bytes.
        comment[sizeof comment - 1] = 0;
        field.label = GbkToUtf8(comment);
        // Values and bytes of one fid in the stored type: 2 hits of 4 channels are 8 values, and
        // at 2 bytes each 16 bytes.
        field.values = field.attr.HitsPerFid * field.attr.Channels;
        field.rowBytes = static_cast<int64_t>(field.attr.TypeBytes) * field.values;
        m_fields.push_back(std::move(field));
    }

    const int flights = api.GetNumberOfFlights(m_handle);
    if (flights > 0) {
        std::vector<_FlightIndex> list(static_cast<size_t>(flights));
        const int got = api.GetFlightList(m_handle, list.data(), flights);
        // The count returned is held between 0 and the room given, so -1 leaves an empty list and
        // a larger count adds no entries that were never filled.
        list.resize(static_cast<size_t>(std::min(std::max(got, 0), flights)));
        for (const _FlightIndex& f : list) m_flights.push_back({f.Flight, f.Date, f.StartFid, f.EndFid});
    }
    return Error();
}

// Walks the host's lines on the first call and returns the same list afterwards. Once the file is
// closed it returns what was gathered before, which may be nothing.
const std::vector<Line>& OpenedFile::lines() {
    if (m_walked || m_handle == nullptr) return m_lines;
    m_walked = true;
    // one look-up of a flight's date per line, whatever the number of flights
    std::unordered_map<int32_t, int32_t> dates;
    for (const Flight& f : m_flights) dates.emplace(f.flight, f.date);

    const EntryPoints& api = m_plugin->entries();
    HostCapture capture;
    _LineIndex index;
    std::memset(&index, 0, sizeof index);
    bool more = api.RLineInd(m_handle, -1, &index);
    while (more && index.LineNo != NO_MORE_LINES) {
        Line line;
        line.index = m_lines.size();
        line.lineNo = index.LineNo;
        // Made unsigned before the shift, so that a negative number brings no sign bits along. The
        // low half is passed first, then the high half.
        const uint64_t packed = static_cast<uint64_t>(index.LineNo);
        int32_t third = 0;
        SplitIntLineNo(static_cast<uint32_t>(packed), static_cast<uint32_t>(packed >> 32), &line.number, &line.type,
                       &third);
        line.flight = index.Flight;
        line.startFid = index.StartFid;
        line.endFid = index.EndFid;
        line.startRow = index.StartRow;
        line.endRow = index.EndRow;
        auto date = dates.find(line.flight);
        // A line whose flight is not in the list keeps the date a Line starts with.
        if (date != dates.end()) line.date = date->second;
        // emplace keeps the first index of a repeated number, which tells MakeCurrent whether
        // asking by number would reach this line or an earlier one.
        m_firstOfNumber.emplace(line.lineNo, line.index);
        m_lines.push_back(line);
        more = api.RLineInd(m_handle, 0, &index);
    }
    // a walk past the end leaves the last line current
    m_current = static_cast<int64_t>(m_lines.size()) - 1;
    return m_lines;
}

// The names must match byte for byte in UTF-8. The pointer given out leads into m_fields, so it
// lasts no longer than this object.
Error OpenedFile::FindField(const std::string& name, const Field*& out) const {
    for (const Field& field : m_fields)
        if (field.name == name) {
            out = &field;
            return Error();
        }
    return Error::Make(ErrorKind::NotFound, "no field named " + name);
}

// Several lines may match, and they come in file order. The pointers lead into the list that
// lines() fills, which this call walks if need be.
std::vector<const Line*> OpenedFile::FindLines(int32_t number, bool anyType, int32_t type) {
    std::vector<const Line*> found;
    for (const Line& line : lines())
        if (line.number == number && (anyType || line.type == type)) found.push_back(&line);
    return found;
}

// Brings the host to this line by one step, by its number, or by a walk from the first line, and
// records the new position only when the host confirms it.
Error OpenedFile::MakeCurrent(const Line& line) {
    const int64_t target = static_cast<int64_t>(line.index);
    if (target == m_current) return Error();
    const EntryPoints& api = m_plugin->entries();
    _LineIndex index;
    std::memset(&index, 0, sizeof index);
    // The number alone is not proof, since lines may share it, so both ends of the fid range must
    // agree too.
    auto isLine = [&](bool got) {
        return got && index.LineNo == line.lineNo && index.StartFid == line.startFid && index.EndFid == line.endFid;
    };
    // the next line is one step on, and the step says where it went
    bool found = m_current >= 0 && target == m_current + 1 && isLine(api.RLineInd(m_handle, 0, &index));
    if (!found) {
        auto first = m_firstOfNumber.find(line.lineNo);
        if (target == 0) {
            found = isLine(api.RLineInd(m_handle, -1, &index));
        } else if (line.lineNo != -1 && line.lineNo != 0 && first != m_firstOfNumber.end() &&
                   first->second == line.index) {
            found = isLine(api.RLineInd(m_handle, line.lineNo, &index));
        } else {
            // -1 and 0 ask for the first and the next line, and a number shared
            // by several lines finds the first: such a line is walked to
            bool got = api.RLineInd(m_handle, -1, &index);
            // The position in the file is the only thing that tells such lines apart. If the lines
            // at index 0 and 2 share a number, index 2 is reached by the first line and two steps.
            for (int64_t at = 0; got && at < target; ++at) got = api.RLineInd(m_handle, 0, &index);
            found = isLine(got);
        }
    }
    if (!found) {
        // Forgetting the position makes the next request start from the first line or a number
        // instead of from a wrong place.
        m_current = -1;
        return Error::Make(ErrorKind::Host, "the host cannot find line " + LineText(line));
    }
    m_current = target;
    return Error();
}

Error OpenedFile::CheckRead(const Line& line, const Field& field, int32_t first, int32_t last) const {
    if (m_handle == nullptr) return Error::Make(ErrorKind::Argument, "the file is closed");
    // The index and the number must both agree, which catches a Line taken from another file.
    // Until lines() has run the list is empty and every line is refused here.
    if (line.index >= m_lines.size() || m_lines[line.index].lineNo != line.lineNo)
        return Error::Make(ErrorKind::NotFound, "line " + LineText(line) + " is not a line of this file");
    // a field is where its index says, unless the caller's copy is stale;
    // the search of every field is only for that case, not for every read
    const bool inPlace = field.index >= 0 && static_cast<size_t>(field.index) < m_fields.size() &&
                         m_fields[static_cast<size_t>(field.index)].index == field.index &&
                         m_fields[static_cast<size_t>(field.index)].name == field.name;
    if (!inPlace && std::none_of(m_fields.begin(), m_fields.end(),
                                 [&](const Field& f) { return f.index == field.index && f.name == field.name; }))
        return Error::Make(ErrorKind::NotFound, "no field named " + field.name);
    if (first > last || first < line.startFid || last > line.endFid)
        return Error::Make(ErrorKind::Argument, "fids " + std::to_string(first) + " to " + std::to_string(last) +
                                                    " are not within line " + LineText(line) + " (" +
                                                    std::to_string(line.startFid) + " to " +
                                                    std::to_string(line.endFid) + ")");
    return Error();
}

// The values arrive as hostType, whatever type the field is stored in, with the field's own shape
// of hits and channels.
Error OpenedFile::Read(const Line& line, const Field& field, int32_t first, int32_t last, int hostType, void* out,
                       size_t outBytes) {
    if (Error e = CheckRead(line, field, first, last)) return e;
    const int width = GetQXDataTypeBytes(hostType);
    if (width <= 0) return Error::Make(ErrorKind::Argument, "no host type " + std::to_string(hostType));
    const int64_t rowBytes = static_cast<int64_t>(width) * field.values;
    const int64_t fids = static_cast<int64_t>(last) - first + 1;
    // The buffer must match exactly, not just be large enough. For 240 fids of 8 values read as
    // 8-byte numbers it is 240 * 8 * 8 = 15360 bytes.
    if (rowBytes <= 0 || static_cast<uint64_t>(fids) * static_cast<uint64_t>(rowBytes) != outBytes)
        return Error::Make(ErrorKind::Argument, "the buffer for field " + field.name + " holds " +
                                                    std::to_string(outBytes) + " bytes where " +
                                                    std::to_string(fids * rowBytes) + " are read");
    // RField names no line and reads from the current one, so the host has to be moved first.
    if (Error e = MakeCurrent(line)) return e;

    HostCapture capture;
    // The type wanted is asked for through the attribute, so a copy is changed and the caller's
    // field keeps its stored type.
    _FieldAttribute attr = field.attr;
    attr.DataType = static_cast<int16_t>(hostType);
    attr.TypeBytes = static_cast<int16_t>(width);
    const int64_t pieceFids = std::max<int64_t>(1, READ_PIECE_BYTES / rowBytes);
    unsigned char* at = static_cast<unsigned char*>(out);
    // Counted in 64 bits, as the step past the last piece could leave the int32 range. Rows of 64
    // bytes give pieces of 2^30 / 64 = 16777216 fids.
    for (int64_t from = first; from <= last; from += pieceFids) {
        const int64_t to = std::min<int64_t>(last, from + pieceFids - 1);
        const int64_t bytes = (to - from + 1) * rowBytes;
        // Pieces of several fids stay within 2^30 bytes, so only a single fid can be this large.
        if (bytes > INT_MAX)
            return Error::Make(ErrorKind::Argument, "one fid of field " + field.name + " is larger than the host reads");
        if (!m_plugin->entries().RField(m_handle, &attr, static_cast<int>(from), static_cast<int>(to),
                                        static_cast<int>(bytes), at))
            return capture.Fail("cannot read field " + field.name + " of line " + LineText(line));
        at += bytes;
    }
    return Error();
}

Error OpenedFile::ReadStored(const Line& line, const Field& field, int32_t first, int32_t last,
                             std::vector<unsigned char>& out) {
    // Checked here as well as in Read, because the buffer size below is worked out from the range
    // and a reversed one would make it negative.
    if (Error e = CheckRead(line, field, first, last)) return e;
    std::vector<unsigned char> bytes(static_cast<size_t>((static_cast<int64_t>(last) - first + 1) * field.rowBytes));
    if (Error e = Read(line, field, first, last, field.attr.DataType, bytes.data(), bytes.size())) return e;
    // The values are read into a buffer of their own and swapped in at the end, so a failed read
    // leaves the caller's vector alone.
    out.swap(bytes);
    return Error();
}

// Fills the view only when the host's column can be shown as it lies, and answers NotFound
// otherwise. The data remains the host's memory, not a copy.
Error OpenedFile::View(const Line& line, const Field& field, ColumnView& out) {
    if (Error e = CheckRead(line, field, line.startFid, line.endFid)) return e;
    const Error none = Error::Make(ErrorKind::NotFound, "the host shows no column of field " + field.name);
    COrvane* object = GetCurrentKDX(m_handle);
    CDataFile* file = static_cast<CDataFile*>(object);
    if (file == nullptr || file->ColumnStore == nullptr || file->FieldAttributes == nullptr ||
        field.index >= file->FieldCount)
        return none;
    // The caller's field may be out of date, so the host's present record for that slot is
    // compared with it before any byte is shown.
    const _FieldAttribute& stored = file->FieldAttributes[field.index];
    // the view shows the host's own bytes, so their layout must be the one asked for
    if (std::memcmp(stored.Name, field.attr.Name, sizeof stored.Name) != 0 || stored.DataType != field.attr.DataType ||
        stored.TypeBytes != field.attr.TypeBytes || stored.TypeBytes != GetQXDataTypeBytes(stored.DataType) ||
        stored.HitsPerFid != field.attr.HitsPerFid || stored.Channels != field.attr.Channels)
        return none;
    // every store the stand-in makes is one of its own, which knows a column's room
    int64_t room = 0;
    const unsigned char* column =
        static_cast<const unsigned char*>(static_cast<KelmStore*>(file->ColumnStore)->GetColumnSpan(field.index, room));
    if (column == nullptr) return none;
    const int64_t rows = static_cast<int64_t>(line.endRow) - line.startRow + 1;
    // A view is one unbroken run with one row per fid: rows 240 to 479 are 240 rows and suit fids
    // 1000 to 1239.
    if (line.startRow < 0 || rows != line.fids()) return none;
    // The end of the last row must lie within the column's bytes: with 16 bytes a row, end row 479
    // needs 480 * 16 = 7680.
    if ((static_cast<int64_t>(line.endRow) + 1) * field.rowBytes > room) return none;

    ColumnView view;
    // Start row 240 at 16 bytes a row begins 3840 bytes into the column.
    view.data = column + static_cast<int64_t>(line.startRow) * field.rowBytes;
    view.fids = rows;
    view.valuesPerFid = field.values;
    view.hostType = stored.DataType;
    view.typeBytes = stored.TypeBytes;
    out = view;
    return Error();
}

// Writes the fields given, in the order given, which may be a selection of those in the file.
Error OpenedFile::Save(const std::string& output, const std::vector<Field>& fields) {
    if (m_handle == nullptr) return Error::Make(ErrorKind::Argument, "the file is closed");
    std::vector<_FieldAttribute> attrs;
    for (const Field& f : fields) attrs.push_back(f.attr);
    // the save walks the lines itself
    m_current = -1;
    return m_plugin->Save(m_handle, output, attrs);
}

}  // namespace gbnclient
