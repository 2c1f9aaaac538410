#include "cli/selection.h"

#include <climits>

#include "cli/report.h"
#include "cli/text.h"

std::vector<std::string> SplitList(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        if (comma > start) out.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return out;
}

bool ParseLineChoice(const std::string& text, LineChoice& choice) {
    LineChoice parsed;
    parsed.any = false;
    const size_t colon = text.find(':');
    int64_t v;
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

std::string LineName(const gbnclient::Line& line) {
    std::string name = std::to_string(line.number);
    if (line.type != 0) name += ":" + std::to_string(line.type);
    return name;
}

int OpenGbn(gbnclient::Plugin& plugin, const std::string& path, std::unique_ptr<gbnclient::OpenedFile>& out) {
    const gbnclient::Error e = plugin.Open(path, out);
    ShowStrayMessages(path);
    return e ? Fail(path, e) : 0;
}

int SelectFields(const gbnclient::OpenedFile& file, const std::string& names, std::vector<gbnclient::Field>& out) {
    out.clear();
    if (names.empty()) {
        out = file.fields();
        return 0;
    }
    for (const std::string& name : SplitList(names)) {
        const gbnclient::Field* found = nullptr;
        if (gbnclient::Error e = file.FindField(name, found)) return Fail(file.path(), e);
        for (const gbnclient::Field& chosen : out)
            if (chosen.name == name) return Fail(file.path(), "field " + name + " is named twice");
        out.push_back(*found);
    }
    return 0;
}
