/*
 * Opens a GBN file through the plug-in's entry points and keeps its field and flight lists for the
 * life of the object. Open must succeed before lines are walked or values read, and the destructor
 * closes the handle. Reading depends on the host's current line, which ForEachLine moves, so
 * ReadValues belongs inside its callback. The text helpers turn command-line lists and line
 * choices into the values that are compared with what the host reports.
 */
#include "cli/opened.h"

#include <climits>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "cli/report.h"
#include "cli/text.h"
#include "host/qxbase.h"

namespace {
// ForEachLine ends when the index holds this value, even if the call that filled it reported
// success.
const int64_t NO_MORE_LINES = -32767;
}

std::vector<std::string> SplitList(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    // After the last item start becomes size + 1, which ends the loop: for "A,B" it goes 0, 2, 4.
    // An empty text makes one pass and adds nothing.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        if (comma > start) out.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return out;
}

bool ParseLineChoice(const std::string& text, LineChoice& choice) {
    // Filled on the side, so a text that fails to parse leaves the caller's choice as it was.
    LineChoice parsed;
    parsed.any = false;
    const size_t colon = text.find(':');
    int64_t v;
    // Without a colon, substr with npos takes the whole text and anyType stays true. "120:3" gives
    // number 120 and type 3 only.
    if (!ParseInteger(std::string_view(text).substr(0, colon), INT32_MIN, INT32_MAX, v)) return false;
    parsed.number = static_cast<int32_t>(v);
    if (colon != std::string::npos) {
        if (!ParseInteger(std::string_view(text).substr(colon + 1), INT32_MIN, INT32_MAX, v)) return false;
        parsed.anyType = false;
        parsed.type = static_cast<int32_t>(v);
    }
    choice = parsed;
    return true;
}

std::string LineName(const LineInfo& line) {
    std::string name = std::to_string(line.number);
    if (line.type != 0) name += ":" + std::to_string(line.type);
    return name;
}

OpenedGbn::~OpenedGbn() {
    if (m_handle != nullptr) m_plugin.CloseGDB(&m_handle);
}

int OpenedGbn::Open(const std::string& path) {
    m_path = path;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return Fail(path, "no such file");
    if (!std::filesystem::is_regular_file(path, ec)) return Fail(path, "not a regular file");

    SetErrorFile(path);
    // Reset before the call, so that the zero test after it speaks of this open alone.
    ResetHostErrors();
    void* handle = nullptr;
    if (m_plugin.OpenGDB(&handle, path.c_str(), 1) == 0 || handle == nullptr) {
        // the plug-in refuses some files without a word: say something
        if (HostErrorsShown() == 0) return Fail(path, "cannot be opened as a GBN file");
        return 1;
    }
    // Stored only after a successful open, so the destructor never closes a handle that was not
    // given.
    m_handle = handle;

    int count = 0;
    m_plugin.GetNumberOfFields(m_handle, &count);
    for (int i = 0; i < count; ++i) {
        FieldInfo field;
        std::memset(&field.attr, 0, sizeof field.attr);
        // Skipped fields leave no gap, so a position in m_fields need not be the host's field
        // index.
        if (!m_plugin.GetFieldAttribute(m_handle, i, &field.attr)) continue;
        // One byte more than the host's array, because a name that fills it may have no
        // terminating zero.
        char name[sizeof field.attr.Name + 1];
        std::memcpy(name, field.attr.Name, sizeof field.attr.Name);
        name[sizeof field.attr.Name] = 0;
        // room the host keeps beyond the channels has no name
        if (name[0] == 0) continue;
        field.name = ToUtf8(name);
        field.values = field.attr.HitsPerFid * field.attr.Channels;
        // Widened before multiplying. With 4-byte values, 10 hits and 2 channels, values is 20 and
        // rowBytes 80.
        field.rowBytes = static_cast<int64_t>(field.attr.TypeBytes) * field.values;
        m_fields.push_back(field);
    }

    const int flights = m_plugin.GetNumberOfFlights(m_handle);
    if (flights > 0) {
        m_flights.resize(static_cast<size_t>(flights));
        const int got = m_plugin.GetFlightList(m_handle, m_flights.data(), flights);
        // The list is cut to what was really delivered, and a count outside 0..flights is clamped,
        // so no blank entries are searched later.
        m_flights.resize(static_cast<size_t>(got < 0 ? 0 : (got < flights ? got : flights)));
    }
    return 0;
}

int OpenedGbn::ForEachLine(const std::function<bool(const LineInfo&)>& visit) {
    _LineIndex index;
    std::memset(&index, 0, sizeof index);
    // The walk starts with -1 and goes on with 0, handing the same index back each time.
    bool more = m_plugin.RLineInd(m_handle, -1, &index);
    while (more && index.LineNo != NO_MORE_LINES) {
        LineInfo line;
        line.lineNo = index.LineNo;
        // The low 32 bits and the high 32 bits go to SplitIntLineNo separately; the unsigned type
        // keeps the sign out of the shift.
        const uint64_t packed = static_cast<uint64_t>(index.LineNo);
        int32_t third = 0;
        SplitIntLineNo(static_cast<uint32_t>(packed), static_cast<uint32_t>(packed >> 32), &line.number, &line.type,
                       &third);
        line.flight = index.Flight;
        line.startFid = index.StartFid;
        line.endFid = index.EndFid;
        // The first flight with the line's number supplies the date; with no match the date stays
        // 0.
        for (const _FlightIndex& flight : m_flights)
            if (flight.Flight == line.flight) {
                line.date = flight.Date;
                break;
            }
        if (!visit(line)) return 0;
        // Advancing only after the callback keeps the visited line current while its values are
        // read.
        more = m_plugin.RLineInd(m_handle, 0, &index);
    }
    return 0;
}

bool OpenedGbn::ReadValues(const FieldInfo& field, int32_t first, int32_t last, std::vector<unsigned char>& out) {
    // Both ends count: fids 0 to 99 at 80 bytes a row make 8000 bytes. An empty or reversed range
    // is refused, as is a size that RField's int argument cannot hold.
    const int64_t bytes = (static_cast<int64_t>(last) - first + 1) * field.rowBytes;
    if (bytes <= 0 || bytes > INT_MAX) return false;
    out.resize(static_cast<size_t>(bytes));
    // RField takes a pointer it could write through, so it gets a copy and the caller's field
    // stays unchanged.
    _FieldAttribute attr = field.attr;
    return m_plugin.RField(m_handle, &attr, first, last, static_cast<int>(bytes), out.data());
}

int OpenedGbn::SelectFields(const std::string& names, std::vector<FieldInfo>& out) const {
    out.clear();
    if (names.empty()) {
        out = m_fields;
        return 0;
    }
    // The result follows the order of the names, not that of the file. On failure out may already
    // hold the fields found so far.
    for (const std::string& name : SplitList(names)) {
        const FieldInfo* found = nullptr;
        for (const FieldInfo& field : m_fields)
            if (field.name == name) found = &field;
        if (found == nullptr) return Fail(m_path, "no field named " + name);
        for (const FieldInfo& chosen : out)
            if (chosen.name == name) return Fail(m_path, "field " + name + " is named twice");
        out.push_back(*found);
    }
    return 0;
}
