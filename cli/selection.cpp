/*
 * Turns the lines and fields a user names into indices of an opened file and reads the chosen
 * values. OpenGbn and SelectFields go through the plug-in client; most of the rest works on a
 * Survey, which OpenSurvey must fill first with the open file and its field names. PickFields and
 * ChooseLines then give channel and line indices, FidsPerPiece says how many fids fit a memory
 * budget, and LoadRows reads one range of fids from one line. Functions that return an exit status
 * have already printed the error.
 */
#include "cli/selection.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <sys/stat.h>

#include "cli/report.h"
#include "cli/text.h"
#include "client/text_codes.h"

std::vector<std::string> SplitList(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    // The bound is inclusive, and start passes the end after the last item: for "A,B" it goes 0,
    // 2, 4, and 4 exceeds the length 3.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        if (comma > start) out.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return out;
}

bool ParseLineChoice(const std::string& text, LineChoice& choice) {
    // Filled apart and copied at the end, so a text that fails to parse leaves the caller's choice
    // as it was.
    LineChoice parsed;
    parsed.any = false;
    parsed.text = text;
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

std::string LineName(int32_t number, int32_t type) {
    std::string name = std::to_string(number);
    if (type != 0) name += ":" + std::to_string(type);
    return name;
}
std::string LineName(const gbnclient::Line& line) { return LineName(line.number, line.type); }
std::string LineName(const gbn::core::Line& line) { return LineName(line.number, line.lineType); }

std::string PathProblem(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return errno == ENOENT ? "no such file" : std::strerror(errno);
    // Tested before fopen, which on some systems opens a directory for reading and fails only on
    // the first read.
    if (S_ISDIR(st.st_mode)) return "is a directory";
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return std::string("cannot be read: ") + std::strerror(errno);
    std::fclose(f);
    return std::string();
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
    std::vector<std::string> all;
    for (const gbnclient::Field& f : file.fields()) all.push_back(f.name);
    for (const std::string& name : SplitList(names)) {
        const int index = MatchName(all, name);
        if (index == -2)
            return Fail(file.path(), "'" + Printable(name) + "' names several fields that differ in case alone; give one exactly");
        const gbnclient::Field* found = nullptr;
        // A name without a match is passed on as typed, so that FindField decides and words the
        // error.
        if (gbnclient::Error e = file.FindField(index >= 0 ? all[static_cast<size_t>(index)] : name, found))
            return Fail(file.path(), e);
        // Compares the names found, not the names typed, so two spellings of one field count as a
        // repeat.
        for (const gbnclient::Field& chosen : out)
            if (chosen.name == found->name) return Fail(file.path(), "field " + name + " is named twice");
        out.push_back(*found);
    }
    return 0;
}

int FailCore(const std::string& file, const gbn::core::Error& error) {
    std::string text = error.text;
    if (text.empty()) {
        switch (error.code) {
        case gbn::core::ERR_NO_MEMORY: text = "out of memory"; break;
        case gbn::core::ERR_DATA_CUT_SHORT: text = "the file ends inside the values of a line"; break;
        case gbn::core::ERR_NOT_GBN: text = "not a GBN file, or a record of an unexpected type"; break;
        default: text = "cannot be read"; break;
        }
    }
    return Fail(file, "error " + std::to_string(error.code) + ": " + text);
}

int OpenSurvey(const std::string& path, Survey& out) {
    out.path = path;
    const std::string problem = PathProblem(path);
    if (!problem.empty()) return Fail(path, problem);
    if (!out.source.Open(path)) return Fail(path, std::string("cannot be read: ") + std::strerror(errno));
    // a large file's line index is walked by a few threads, each through a
    // stream of its own on the file, closed once the index is made
    std::vector<std::unique_ptr<gbn::core::FileSource>> more;
    gbn::core::OpenOptions options;
    // `more` owns the streams and lends out plain pointers, which stay valid as the vector grows
    // because each stream is allocated by itself. It is captured by reference and so must outlive
    // the Open call below. Failure to open or allocate a stream yields null instead of an
    // exception.
    options.moreSources = [&more, &path]() -> gbn::core::ByteSource* {
        try {
            std::unique_ptr<gbn::core::FileSource> s(new gbn::core::FileSource());
            if (!s->Open(path)) return nullptr;
            more.push_back(std::move(s));
            return more.back().get();
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    };
    gbn::core::Error error;
    if (!out.file.Open(out.source, error, options)) return FailCore(path, error);
    more.clear();
    // Kept parallel to the file's channels: an index found in names is used directly as a channel
    // index.
    out.names.clear();
    for (const gbn::core::Channel& c : out.file.channels()) out.names.push_back(gbnclient::GbkToUtf8(c.name.c_str()));
    return 0;
}

Pick PickOf(const Survey& survey, int channel) {
    const gbn::core::Channel& c = survey.file.channels()[static_cast<size_t>(channel)];
    Pick p;
    p.channel = channel;
    p.name = survey.names[static_cast<size_t>(channel)];
    p.hostType = c.hostType;
    p.typeBytes = c.valueBytes;
    p.hits = c.hitsPerFid;
    p.width = c.arrayWidth;
    p.values = static_cast<int>(c.ValuesPerFid());
    return p;
}

// Gives the index, -1 when nothing matches, or -2 when several names differ in case alone;
// PickFields relies on telling the two apart.
int FindChannel(const Survey& survey, const std::string& name) { return MatchName(survey.names, name); }

namespace {

std::string FieldList(const Survey& survey) {
    std::string all;
    for (const std::string& n : survey.names) all += (all.empty() ? "" : ", ") + Printable(n);
    return all.empty() ? "the file has no fields" : "the fields are " + all;
}

// NAME[k] split into NAME and k; false when the text is not of that form.
bool SplitElement(const std::string& text, std::string& name, int& element) {
    if (text.size() < 4 || text.back() != ']') return false;
    // The last bracket counts, so "A[1][2]" is element 2 of a field named "A[1]".
    const size_t open = text.rfind('[');
    if (open == std::string::npos || open == 0) return false;
    int64_t k;
    // The length leaves out both brackets: "EM[12]" has 6 characters with the bracket at 2, so 2
    // are read from position 3.
    if (!ParseInteger(std::string_view(text).substr(open + 1, text.size() - open - 2), 0, INT32_MAX, k)) return false;
    name = text.substr(0, open);
    element = static_cast<int>(k);
    return true;
}

}  // namespace

int PickFields(const Survey& survey, const char* command, bool given, const std::string& names, bool elements,
               std::vector<Pick>& out) {
    out.clear();
    if (!given) {
        for (size_t i = 0; i < survey.names.size(); ++i) out.push_back(PickOf(survey, static_cast<int>(i)));
        return 0;
    }
    const std::vector<std::string> list = SplitList(names);
    if (list.empty()) return UsageError(std::string(command) + ": '" + names + "' names no field; " + FieldList(survey));
    for (const std::string& name : list) {
        int channel = FindChannel(survey, name);
        int element = -1;
        std::string base;
        // The full text is tried as a name first, so a field really called "A[0]" wins over
        // element 0 of A.
        if (channel == -1 && elements && SplitElement(name, base, element)) {
            channel = FindChannel(survey, base);
            if (channel >= 0) {
                const Pick whole = PickOf(survey, channel);
                if (element >= whole.values)
                    return Fail(survey.path, "field " + base + " has " + std::to_string(whole.values) +
                                                 " values per fid: " + base + "[0] to " + base + "[" +
                                                 std::to_string(whole.values - 1) + "]");
            }
        }
        if (channel == -2)
            return Fail(survey.path, "'" + Printable(name) + "' names several fields that differ in case alone; give one "
                                     "exactly; " + FieldList(survey));
        if (channel < 0) return Fail(survey.path, "no field named " + Printable(name) + "; " + FieldList(survey));
        // Only the same channel with the same element is a repeat; a whole field may stand beside
        // one of its elements.
        for (const Pick& chosen : out)
            if (chosen.channel == channel && chosen.element == element)
                return Fail(survey.path, "field " + Printable(name) + " is named twice");
        Pick p = PickOf(survey, channel);
        p.element = element;
        if (element >= 0) p.name += "[" + std::to_string(element) + "]";
        out.push_back(p);
    }
    return 0;
}

// Matches are appended in file order, so `out` must come in empty for the check at the end to
// hold. A file without lines is no error when any line will do.
int ChooseLines(const Survey& survey, const LineChoice& choice, std::vector<int>& out) {
    const gbn::core::LineList& lines = survey.file.lines();
    for (size_t i = 0; i < lines.size(); ++i)
        if (choice.Matches(lines[i])) out.push_back(static_cast<int>(i));
    if (out.empty() && !choice.any) return Fail(survey.path, "no line " + choice.text);
    return 0;
}

int64_t FidsPerPiece(const std::vector<Pick>& picks, int64_t bytes) {
    int64_t row = 0;
    for (const Pick& p : picks) row += p.rowBytes();
    // Two fields of 16 and 8 bytes a fid in 1000 bytes give 41 fids. The inner bound avoids
    // dividing by 0 when nothing is picked; the outer one gives one fid even when a row exceeds
    // the budget.
    return std::max<int64_t>(1, bytes / std::max<int64_t>(1, row));
}

int LoadRows(Survey& survey, int line, const std::vector<Pick>& picks, int64_t first, int64_t last,
             std::vector<std::vector<unsigned char>>& values) {
    values.resize(picks.size());
    std::vector<gbn::core::Destination> into(picks.size());
    const int64_t fids = last - first + 1;
    for (size_t i = 0; i < picks.size(); ++i) {
        // Sized before its pointer is taken, since resizing can move the bytes.
        values[i].resize(static_cast<size_t>(fids * picks[i].rowBytes()));
        into[i].channel = picks[i].channel;
        into[i].data = values[i].data();
        into[i].bytes = static_cast<int64_t>(values[i].size());
        into[i].hostType = 0;
    }
    gbn::core::Error error;
    if (!survey.file.Load(line, into.data(), static_cast<int>(into.size()), gbn::core::FidRange{first, last}, error))
        return FailCore(survey.path, error);
    return 0;
}
