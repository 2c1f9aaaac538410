// A new data file built in the stand-in host's memory from typed columns,
// then saved as GBN through the plug-in: what `gbn convert` of a CSV file and
// the Python package's writer both do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/errors.h"
#include "host/records.h"

namespace gbnclient {

class Plugin;

struct FieldSpec {
    std::string name;  // UTF-8; at most 31 bytes in the host's code page, no blanks
    int hostType = 18;  // 1 to 8, 17, 18
    int hitsPerFid = 1;
    int channels = 1;   // values per hit
    int showWidth = -1;     // display format; -1: 10 for integers, 12 otherwise
    int showDecimals = -1;  // -1: 0 for integers, 2 otherwise
    int classCode = 0;
    std::string label = {};  // UTF-8, saved as the channel's LABEL; at most 127 bytes in the host's code page
};

struct LineSpec {
    int32_t number = 0;
    int32_t type = 0;
    int32_t flight = 1;
    int32_t startFid = 0;
    int32_t endFid = 0;  // at least startFid
};

struct FlightSpec {
    int32_t flight = 0;
    int32_t date = 0;  // yyyymmdd, 0 to 99999999
};

class MemoryFile {
public:
    // A registered data file with these fields, flights and lines, every value
    // zero. A line's flight that is not among `flights` is added with date 0;
    // a flight's fid range is that of its lines. Refused (Argument): a bad
    // field name, type, shape or label, a field or line named twice, a line
    // whose fids run backwards, a date that is not yyyymmdd.
    static Error Create(const std::string& name, const std::vector<FieldSpec>& fields,
                        const std::vector<FlightSpec>& flights, const std::vector<LineSpec>& lines,
                        std::unique_ptr<MemoryFile>& out);
    ~MemoryFile();
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    // Stores values of fids `first` to `last` of line `line` (an index into
    // the lines given) for field `field`: `bytes` bytes of the field's host
    // type in storage order (fid, hit, channel), exactly as many as the fids
    // hold. Writing the lines in order, each in rising fids, is fastest.
    Error Write(size_t line, size_t field, int32_t first, int32_t last, const void* values, size_t bytes);

    // Saves every field, in the order given, as a new GBN file (Plugin::Save).
    Error Save(const Plugin& plugin, const std::string& output) const;

    void* handle() const { return m_handle; }
    // The host's attribute of each field, in the order given.
    const std::vector<_FieldAttribute>& attributes() const { return m_attributes; }

private:
    MemoryFile() = default;
    Error MakeCurrent(size_t line);

    struct Host;
    std::unique_ptr<Host> m_host;
    void* m_handle = nullptr;
    std::vector<_FieldAttribute> m_attributes;
    std::vector<LineSpec> m_lines;
    std::vector<int64_t> m_lineNos;
    mutable int64_t m_current = -1;  // the host's current line, as far as known
};

// A whole file as columns: for each field one buffer of its host type
// holding the values of every line, the lines one after another in their
// order, each in storage order (fid, hit, channel).
struct Table {
    std::vector<FieldSpec> fields;
    std::vector<FlightSpec> flights;
    std::vector<LineSpec> lines;
    std::vector<const void*> values;  // one per field
    std::vector<size_t> valueBytes;   // bytes of each, all its lines' values exactly
};

// Builds the table's data file and saves it as `output`.
Error SaveTable(const Plugin& plugin, const Table& table, const std::string& output);

}  // namespace gbnclient
