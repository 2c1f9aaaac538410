// A GBN file opened through the plug-in, and what the host holds of it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cli/plugin.h"
#include "host/records.h"

struct FieldInfo {
    _FieldAttribute attr;
    std::string name;  // UTF-8
    int values = 0;    // per fid: hits times channels
    int64_t rowBytes = 0;
};

struct LineInfo {
    int64_t lineNo = 0;
    int32_t number = 0;
    int32_t type = 0;
    int32_t flight = 0;
    int32_t date = 0;
    int32_t startFid = 0;
    int32_t endFid = 0;
    int64_t fids() const { return static_cast<int64_t>(endFid) - startFid + 1; }
};

// `--line N` or `--line N:TYPE`.
struct LineChoice {
    bool any = true;
    int32_t number = 0;
    bool anyType = true;
    int32_t type = 0;
    bool Matches(const LineInfo& line) const {
        return any || (line.number == number && (anyType || line.type == type));
    }
};
bool ParseLineChoice(const std::string& text, LineChoice& choice);
std::string LineName(const LineInfo& line);

class OpenedGbn {
public:
    explicit OpenedGbn(const Plugin& plugin) : m_plugin(plugin) {}
    ~OpenedGbn();
    OpenedGbn(const OpenedGbn&) = delete;
    OpenedGbn& operator=(const OpenedGbn&) = delete;

    // Opens the file and reads its fields and flights; errors are printed
    // and the exit status is returned (0 on success).
    int Open(const std::string& path);

    // Walks the lines in the host's order; inside the callback the line is
    // the current one, so its values can be read. The callback returns
    // false to stop. Returns the exit status.
    int ForEachLine(const std::function<bool(const LineInfo&)>& visit);

    // Values of the current line for fids first..last, in storage order.
    bool ReadValues(const FieldInfo& field, int32_t first, int32_t last, std::vector<unsigned char>& out);

    // The fields of `names` (comma-separated), or all; 0 or the exit status.
    int SelectFields(const std::string& names, std::vector<FieldInfo>& out) const;

    void* handle() const { return m_handle; }
    const std::string& path() const { return m_path; }
    const std::vector<FieldInfo>& fields() const { return m_fields; }
    const std::vector<_FlightIndex>& flights() const { return m_flights; }

private:
    const Plugin& m_plugin;
    void* m_handle = nullptr;
    std::string m_path;
    std::vector<FieldInfo> m_fields;
    std::vector<_FlightIndex> m_flights;
};

// Splits "A,B,C"; empty items are dropped.
std::vector<std::string> SplitList(const std::string& text);
