#include "client/memory_file.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <set>
#include <unordered_set>

#include "client/capture.h"
#include "client/plugin.h"
#include "client/text_codes.h"
#include "host/orvane.h"
#include "host/qxbase.h"
#include "standin_host/standin.h"

namespace gbnclient {

namespace {

// Codes 7 and 8 pass here although CheckField refuses them afterwards, so that they get a message
// of their own saying what to use instead.
bool IsHostType(int code) { return (code >= 1 && code <= 8) || code == 17 || code == 18; }
bool IsIntegerType(int code) { return code >= 1 && code <= 8; }

Error Refuse(const std::string& text) { return Error::Make(ErrorKind::Argument, text); }

// The writer keeps a label in 128 bytes, its end included.
const size_t LABEL_BYTES = 127;

// Returns the first fault found, and leaves the name and label as converted to the host's code
// page in the two outputs, which Create copies into the host's records. The name is checked first
// because the later messages quote it.
Error CheckField(const FieldSpec& f, std::string& hostName, std::string& hostLabel) {
    if (f.name.empty()) return Refuse("a field has no name");
    if (!Utf8ToGbk(f.name, hostName)) return Refuse("field name " + f.name + " cannot be held in the host's code page");
    // The length is that of the converted name, not of the UTF-8 one. The byte held back is for
    // the ending zero: Create copies the name into a zeroed record and relies on one being left.
    if (hostName.size() > sizeof(_FieldAttribute::Name) - 1)
        return Refuse("field name " + f.name + " is longer than 31 bytes");
    // the host keeps names without blanks: one with them would come back changed
    if (hostName.find_first_of(" \t\r\n") != std::string::npos) return Refuse("field name " + f.name + " has blanks");
    if (!IsHostType(f.hostType))
        return Refuse("field " + f.name + ": " + std::to_string(f.hostType) + " is not a host type code (1 to 8, 17, 18)");
    // saved as channels no reader opens, which loses the whole file
    if (f.hostType == 7 || f.hostType == 8)
        return Refuse("field " + f.name + ": GBN readers do not read 64-bit integer channels back; "
                      "store it as float64 (18), which keeps integers up to 2^53 exactly");
    // The product is taken in 64 bits, and as both factors are at least 1, a product within 32767
    // means that each fits the 16-bit members Create casts them to. For example, 200 hits of 200
    // values make 40000 and are refused.
    if (f.hitsPerFid < 1 || f.channels < 1 || static_cast<int64_t>(f.hitsPerFid) * f.channels > INT16_MAX)
        return Refuse("field " + f.name + ": " + std::to_string(f.hitsPerFid) + " hits of " +
                      std::to_string(f.channels) + " values is not a shape the host holds");
    // Negative width and decimals are let through, since Create replaces them with defaults; only
    // what a 16-bit member would cut is refused.
    if (f.showWidth > INT16_MAX || f.showDecimals > INT16_MAX || f.classCode < INT16_MIN || f.classCode > INT16_MAX)
        return Refuse("field " + f.name + ": display format or class out of range");
    if (!Utf8ToGbk(f.label, hostLabel))
        return Refuse("the label of field " + f.name + " cannot be held in the host's code page");
    if (hostLabel.size() > LABEL_BYTES)
        return Refuse("the label of field " + f.name + " is longer than " + std::to_string(LABEL_BYTES) + " bytes");
    return Error();
}

}  // namespace

// The stand-in host's in-memory data file and its registration.
struct MemoryFile::Host {
    CDataFile* file = nullptr;
    bool registered = false;
    // A registered file is given up through DeleteKDX alone, one that never got that far through
    // its own Release; doing both would free it twice.
    ~Host() {
        if (registered) DeleteKDX(file);
        else if (file != nullptr) file->Release();
    }
};

// Defined here because the unique_ptr to Host needs the complete type to delete it, and the header
// only declares it.
MemoryFile::~MemoryFile() = default;

// The caller's pointer is set by the last step only. On any earlier return the half-built file is
// destroyed with its owner, which also takes it out of the host.
Error MemoryFile::Create(const std::string& name, const std::vector<FieldSpec>& fields,
                         const std::vector<FlightSpec>& flights, const std::vector<LineSpec>& lines,
                         std::unique_ptr<MemoryFile>& out) {
    // every refusal comes before the host is asked for anything
    std::vector<std::string> hostNames(fields.size()), hostLabels(fields.size());
    std::set<std::string> names;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (Error e = CheckField(fields[i], hostNames[i], hostLabels[i])) return e;
        // Names are compared as the host's bytes, since those are what the host looks fields up
        // by.
        if (!names.insert(hostNames[i]).second) return Refuse("field " + fields[i].name + " is named twice");
    }
    std::map<int32_t, _FlightIndex> flightIndex;
    for (const FlightSpec& f : flights) {
        if (f.date < 0 || f.date > 99999999)
            return Refuse("flight " + std::to_string(f.flight) + ": date " + std::to_string(f.date) +
                          " is not of the form yyyymmdd");
        // The range starts inverted, so that the first line of the flight sets both ends through
        // min and max. Lines of 1000 to 1239 and 1300 to 1399 give the flight 1000 to 1399.
        if (!flightIndex.emplace(f.flight, _FlightIndex{f.flight, f.date, INT32_MAX, INT32_MIN}).second)
            return Refuse("flight " + std::to_string(f.flight) + " is named twice");
    }
    // a reader refuses a file that ends before its first line
    if (lines.empty()) return Refuse("no lines: a GBN file needs at least one line to be read back");
    std::vector<int64_t> lineNos;
    std::unordered_set<int64_t> seen;
    int64_t rows = 0;
    for (const LineSpec& l : lines) {
        if (l.endFid < l.startFid)
            return Refuse("line " + std::to_string(l.number) + ": fids " + std::to_string(l.startFid) + " to " +
                          std::to_string(l.endFid) + " run backwards");
        // the file stores the type less 1, which this one has not
        if (l.type == INT32_MIN)
            return Refuse("line " + std::to_string(l.number) + ": line type " + std::to_string(l.type) +
                          " cannot be stored");
        // Number and type are packed into one value, and a repeat is judged on that value, so a
        // line number alone may occur again with another type.
        const int64_t lineNo = GetIntLineNo(l.number, l.type, 0);
        // the host's walk takes -32767 for its end, and asks for -1 and 0 by position
        if (lineNo == -32767 || !seen.insert(lineNo).second)
            return Refuse("line " + std::to_string(l.number) + ":" + std::to_string(l.type) + " is named twice");
        lineNos.push_back(lineNo);
        rows += static_cast<int64_t>(l.endFid) - l.startFid + 1;
        // Tested after every line rather than once at the end: a line adds at most 2^32 fids, so
        // the 64-bit sum cannot overflow before it is caught.
        if (rows > INT32_MAX) return Refuse("the lines hold more fids than the host holds");
        // emplace leaves an entry that is already there alone, so a flight the caller listed keeps
        // its date and only an unlisted one gets date 0.
        _FlightIndex& f = flightIndex.emplace(l.flight, _FlightIndex{l.flight, 0, INT32_MAX, INT32_MIN}).first->second;
        f.StartFid = std::min(f.StartFid, l.startFid);
        f.EndFid = std::max(f.EndFid, l.endFid);
    }

    std::unique_ptr<MemoryFile> made(new MemoryFile);
    made->m_host.reset(new Host);
    Host& host = *made->m_host;
    HostCapture capture;
    host.file = QXHost_CreateMemoryDataFile(name.c_str());
    if (host.file == nullptr) return Error::Make(ErrorKind::Host, "out of memory");
    made->m_handle = QXHost_NewDataFileHandle();
    if (!InitKDXMS(made->m_handle, host.file)) return capture.Fail("the host cannot register the data file");
    // Set as soon as the registration succeeds, because from here on the cleanup in Host must go
    // through DeleteKDX.
    host.registered = true;

    for (size_t i = 0; i < fields.size(); ++i) {
        const FieldSpec& f = fields[i];
        _FieldAttribute a;
        // The zeroes also end the name, which is copied without its terminator.
        std::memset(&a, 0, sizeof a);
        std::memcpy(a.Name, hostNames[i].data(), hostNames[i].size());
        a.DataType = static_cast<int16_t>(f.hostType);
        a.TypeBytes = static_cast<int16_t>(GetQXDataTypeBytes(f.hostType));
        a.HitsPerFid = static_cast<int16_t>(f.hitsPerFid);
        a.Channels = static_cast<int16_t>(f.channels);
        a.Visible = 1;
        const bool integer = IsIntegerType(f.hostType);
        // A negative width or decimals asks for the default: 10 and 0 for an integer type, 12 and
        // 2 for a floating one.
        a.ShowWidth = static_cast<int16_t>(f.showWidth >= 0 ? f.showWidth : integer ? 10 : 12);
        a.ShowDecimals = static_cast<int16_t>(f.showDecimals >= 0 ? f.showDecimals : integer ? 0 : 2);
        a.ClassCode = static_cast<int16_t>(f.classCode);
        host.file->SetFieldAttribute(a);
        _FieldAttribute stored;
        char lookup[sizeof a.Name];
        std::memcpy(lookup, a.Name, sizeof lookup);
        // Reading the field back by its name is how a refusal is noticed, as nothing is taken from
        // the call that sets it. It also yields the attribute as the host holds it.
        if (host.file->GetFieldAttributeByName(lookup, stored) == 0)
            return capture.Fail("the host refuses field " + f.name);
        // the field's comment is what a save writes as its LABEL
        if (!hostLabels[i].empty() && host.file->SetFieldComment(lookup, &hostLabels[i][0]) == 0)
            return capture.Fail("the host refuses the label of field " + f.name);
        // The host's own version is kept, not the one sent: Write sizes its values by it and Save
        // passes it on.
        made->m_attributes.push_back(stored);
    }
    // The map hands the flights over in rising flight number, whatever order the caller gave.
    for (auto& flight : flightIndex) {
        // A range still inverted belongs to a flight without lines, which is stored as 0 to 0.
        if (flight.second.StartFid > flight.second.EndFid) flight.second.StartFid = flight.second.EndFid = 0;
        if (!host.file->AddFlight(flight.second))
            return capture.Fail("the host refuses flight " + std::to_string(flight.first));
    }
    // The lines go in by the caller's order, and MakeCurrent counts on it: line i is i steps after
    // the first.
    for (size_t i = 0; i < lines.size(); ++i) {
        const LineSpec& l = lines[i];
        _LineIndex index;
        std::memset(&index, 0, sizeof index);
        index.LineNo = lineNos[i];
        index.Flight = l.flight;
        index.StartFid = l.startFid;
        index.EndFid = l.endFid;
        if (!host.file->WLineInd(index.LineNo, index, 0))
            return capture.Fail("the host refuses line " + std::to_string(l.number) + " (out of memory?)");
    }
    made->m_lines = lines;
    made->m_lineNos = std::move(lineNos);
    out = std::move(made);
    return Error();
}

// Brings the host to the line with this index, by the cheapest way that works, and checks the
// number the host reports before believing it. Nothing is asked when the line is already current.
Error MemoryFile::MakeCurrent(size_t line) {
    const int64_t target = static_cast<int64_t>(line);
    if (target == m_current) return Error();
    _LineIndex index;
    std::memset(&index, 0, sizeof index);
    CDataFile& file = *m_host->file;
    auto isLine = [&](bool got) { return got && index.LineNo == m_lineNos[line]; };
    // the next line is one step on; any other is asked for by its number,
    // unique here, unless that number means first or next to the host
    bool found = m_current >= 0 && target == m_current + 1 && isLine(file.RLineInd(0, index));
    // A step that failed may have moved the host, so each way below starts from the first line or
    // from a number, never from the present position.
    if (!found) {
        if (target == 0) {
            found = isLine(file.RLineInd(-1, index));
        } else if (m_lineNos[line] != -1 && m_lineNos[line] != 0) {
            found = isLine(file.RLineInd(m_lineNos[line], index));
        } else {
            // Walks from the first line, one step per index: index 3 takes the first line and
            // three steps.
            bool got = file.RLineInd(-1, index);
            for (int64_t at = 0; got && at < target; ++at) got = file.RLineInd(0, index);
            found = isLine(got);
        }
    }
    if (!found) {
        // The host may now stand anywhere, and -1 keeps the next call from trusting a step or
        // skipping the move.
        m_current = -1;
        return Error::Make(ErrorKind::Host, "the host cannot find line " + std::to_string(m_lines[line].number));
    }
    m_current = target;
    return Error();
}

// The request is checked in full before the host is moved, so a refusal leaves both the position
// and the stored values as they were.
Error MemoryFile::Write(size_t line, size_t field, int32_t first, int32_t last, const void* values, size_t bytes) {
    if (line >= m_lines.size()) return Refuse("no line " + std::to_string(line) + " in the file");
    if (field >= m_attributes.size()) return Refuse("no field " + std::to_string(field) + " in the file");
    const LineSpec& l = m_lines[line];
    _FieldAttribute attr = m_attributes[field];
    if (first > last || first < l.startFid || last > l.endFid)
        return Refuse("fids " + std::to_string(first) + " to " + std::to_string(last) + " are not within line " +
                      std::to_string(l.number));
    // Computed in 64 bits, where the largest range and shape still fit. Fids 1000 to 1239 with 2
    // hits of 4 values of 2 bytes make 240 * 2 * 4 * 2 = 3840 bytes.
    const int64_t want =
        (static_cast<int64_t>(last) - first + 1) * attr.HitsPerFid * attr.Channels * attr.TypeBytes;
    if (static_cast<uint64_t>(want) != bytes)
        return Refuse("field " + std::string(attr.Name) + ": " + std::to_string(bytes) + " bytes where fids " +
                      std::to_string(first) + " to " + std::to_string(last) + " hold " + std::to_string(want));
    // The host takes the count as an int. SaveTable stays below this by writing in pieces; other
    // callers must split large ranges themselves.
    if (want > INT_MAX) return Refuse("more than 2 GB of values at once");
    if (values == nullptr) return Refuse("no values");
    // This must come before WField, which is told the field and the fids but not the line.
    if (Error e = MakeCurrent(line)) return e;
    HostCapture capture;
    if (!m_host->file->WField(attr, first, last, static_cast<int>(want), values))
        return capture.Fail("the host cannot take the values of line " + std::to_string(l.number));
    return Error();
}

Error MemoryFile::Save(const Plugin& plugin, const std::string& output) const {
    // the save walks the lines itself
    m_current = -1;
    // The fields go out in the order given to Create, since m_attributes was filled in that order.
    return plugin.Save(m_handle, output, m_attributes);
}

// Every buffer size is checked before the first value is written, because Write sees only the
// piece it is given and cannot tell that a column is too short for the lines that follow.
Error SaveTable(const Plugin& plugin, const Table& table, const std::string& output) {
    if (table.values.size() != table.fields.size() || table.valueBytes.size() != table.fields.size())
        return Refuse("one buffer of values per field is needed");
    // the shapes are checked first, so that a count is only compared with sound ones
    std::unique_ptr<MemoryFile> file;
    if (Error e = MemoryFile::Create(output, table.fields, table.flights, table.lines, file)) return e;
    int64_t fids = 0;
    // Create has already limited this sum to what an int32 holds, so the products below stay well
    // within 64 bits.
    for (const LineSpec& l : table.lines) fids += static_cast<int64_t>(l.endFid) - l.startFid + 1;
    for (size_t f = 0; f < table.fields.size(); ++f) {
        const _FieldAttribute& a = file->attributes()[f];
        const uint64_t want = static_cast<uint64_t>(fids) * static_cast<uint64_t>(a.HitsPerFid) *
                              static_cast<uint64_t>(a.Channels) * static_cast<uint64_t>(a.TypeBytes);
        if (want != table.valueBytes[f])
            return Refuse("field " + table.fields[f].name + ": " + std::to_string(table.valueBytes[f]) +
                          " bytes of values where its lines hold " + std::to_string(want));
        if (table.values[f] == nullptr && want != 0) return Refuse("field " + table.fields[f].name + " has no values");
    }

    // One running position in bytes per field: a column holds its lines one after another, so each
    // line's values start where those of the line before ended.
    std::vector<size_t> offsets(table.fields.size(), 0);
    // Lines outside, fields inside: the host then changes line once per line, by a single step,
    // and not again for every field.
    for (size_t l = 0; l < table.lines.size(); ++l) {
        const LineSpec& line = table.lines[l];
        for (size_t f = 0; f < table.fields.size(); ++f) {
            const _FieldAttribute& a = file->attributes()[f];
            const int64_t rowBytes = static_cast<int64_t>(a.TypeBytes) * a.HitsPerFid * a.Channels;
            // a piece the host's int byte count can take
            const int64_t pieceFids = std::max<int64_t>(1, (int64_t(1) << 30) / rowBytes);
            // The counter is 64 bits wide because adding a whole piece near the top of the int32
            // range would overflow a fid. With rows of 16 bytes a piece is 2^30 / 16 = 67108864
            // fids.
            for (int64_t first = line.startFid; first <= line.endFid; first += pieceFids) {
                const int64_t last = std::min<int64_t>(line.endFid, first + pieceFids - 1);
                const size_t bytes = static_cast<size_t>((last - first + 1) * rowBytes);
                const unsigned char* at = static_cast<const unsigned char*>(table.values[f]) + offsets[f];
                if (Error e = file->Write(l, f, static_cast<int32_t>(first), static_cast<int32_t>(last), at, bytes))
                    return e;
                offsets[f] += bytes;
            }
        }
    }
    return file->Save(plugin, output);
}

}  // namespace gbnclient
