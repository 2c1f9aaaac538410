// convert: a GBN or CSV file to a new GBN file, written by the plug-in.
#include <algorithm>
#include <charconv>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "cli/commands.h"
#include "cli/channel_table.h"
#include "cli/cmd_convert_aseg.h"
#include "cli/convert.h"
#include "cli/dump.h"
#include "cli/csv.h"
#include "cli/number_format.h"
#include "client/output_file.h"
#include "cli/report.h"
#include "cli/schema.h"
#include "cli/selection.h"
#include "cli/text.h"
#include "client/memory_file.h"
#include "client/save_file.h"
#include "gbn/core/codec.h"
#include "gbn/core/file.h"
#include "gbn/core/format.h"
#include "client/text_codes.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#else
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#endif

namespace {

// What a message shows of a name, a cell or a path.
std::string Q(std::string_view text) { return "'" + Shown(text) + "'"; }

const int64_t CHUNK_BYTES = 8 << 20;
const int64_t EXACT_IN_DOUBLE = int64_t(1) << 53;
// values kept from the first pass, at 8 bytes each: beyond, the file is read twice
const size_t MAX_CACHED_VALUES = size_t(1) << (sizeof(size_t) > 4 ? 27 : 24);

// The last second a header's four-digit year holds: 9999-12-31 23:59:59 UTC.
const int64_t LAST_STAMP = 253402300799;

// SOURCE_DATE_EPOCH, the reproducible-builds convention: where set, the
// seconds since 1970 whose UTC date and time the header gets instead of
// the clock's, so that equal inputs give equal bytes. -1 when unset.
int CheckSourceDateEpoch(int64_t& seconds) {
    seconds = -1;
    const char* text = std::getenv("SOURCE_DATE_EPOCH");
    if (text == nullptr) return 0;
    const std::string_view t(text);
    if (t.empty() || t.size() > 12 || t.find_first_not_of("0123456789") != std::string_view::npos ||
        std::strtoll(text, nullptr, 10) > LAST_STAMP)
        return Fail("SOURCE_DATE_EPOCH", Q(t) + " is not a count of seconds since 1970-01-01 00:00:00 UTC (0 to " +
                                             std::to_string(LAST_STAMP) + ")");
    seconds = std::strtoll(text, nullptr, 10);
    return 0;
}

// Days since 1970-01-01 as a date of the proleptic Gregorian calendar.
void CivilFromDays(int64_t days, int& year, int& month, int& day) {
    days += 719468;
    const int64_t era = days / 146097;
    const int64_t doe = days - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(yoe + era * 400 + (month <= 2));
}

// Puts `value` over the `size` bytes after `label` in the header text,
// where they are of the form `shape` (digits as 9).
bool Restamp(std::string& text, const char* label, const char* shape, const std::string& value) {
    const size_t at = text.find(label);
    if (at == std::string::npos) return false;
    const size_t from = at + std::strlen(label), size = std::strlen(shape);
    if (from + size > text.size()) return false;
    for (size_t i = 0; i < size; ++i) {
        const char c = text[from + i];
        if (shape[i] == '9' ? (c < '0' || c > '9') : c != shape[i]) return false;
    }
    text.replace(from, size, value);
    return true;
}

// The written file's Date and Time, same width, set to `seconds` in UTC.
bool StampHeader(const std::string& path, int64_t seconds, std::string& why) {
    FILE* f = std::fopen(path.c_str(), "r+b");
    if (f == nullptr) return why = std::strerror(errno), false;
    std::vector<unsigned char> head(GBN_HEADER_LIMIT);
    head.resize(std::fread(head.data(), 1, head.size(), f));
    gbn::core::TextHeader header;
    size_t bytes = 0;
    bool ok = gbn::core::DecodeTextHeader(head.data(), head.size(), header, bytes) == gbn::core::HeaderStatus::Ok;
    int year, month, day;
    CivilFromDays(seconds / 86400, year, month, day);
    const int64_t clock = seconds % 86400;
    char date[16], time[16];
    std::snprintf(date, sizeof date, "%04d/%02d/%02d", year, month, day);
    std::snprintf(time, sizeof time, "%02d:%02d:%02d", static_cast<int>(clock / 3600),
                  static_cast<int>(clock / 60 % 60), static_cast<int>(clock % 60));
    ok = ok && Restamp(header.text, "   Date    : ", "9999/99/99", date) &&
         Restamp(header.text, "   Time    : ", "99:99:99", time);
    std::vector<unsigned char> stamped;
    if (ok) gbn::core::EncodeTextHeader(header, stamped);
    if (!ok || stamped.size() != bytes) {
        std::fclose(f);
        return why = "its header has no date and time of the usual form to set from SOURCE_DATE_EPOCH", false;
    }
    ok = std::fseek(f, 0, SEEK_SET) == 0 && std::fwrite(stamped.data(), 1, stamped.size(), f) == stamped.size();
    const int e = errno;
    if (std::fclose(f) != 0 || !ok) return why = std::strerror(ok ? errno : e), false;
    return true;
}

// Whether the format core reads the file's header, channel table and line
// index: the last check before a file is published, so that no fault of
// ours (or of the plug-in's) can hand on a file that does not open.
bool ReadsBack(const std::string& path, std::string& why) {
    gbn::core::FileSource source;
    if (!source.Open(path)) return why = std::strerror(errno), false;
    gbn::core::File file;
    gbn::core::Error error;
    if (file.Open(source, error)) return true;
    why = "error " + std::to_string(error.code) + ": " + error.text;
    return false;
}

// The save goes to the output's temporary, which replaces the output only
// once whole, so a failed run leaves no half file and an older file untouched.
// `attributes`, where given, are each field's records in place of those the
// plug-in writes (a LABEL, a CLASS of the class table and an empty UNIT).
typedef std::vector<const std::vector<gbn::core::Attribute>*> AttributeRecords;
int Saved(const gbnclient::Error& e, gbnclient::OutputFile& out, const std::string& output, uint64_t bytes, int64_t stamp,
          const AttributeRecords& attributes = AttributeRecords()) {
    ShowStrayMessages(Shown(output));
    // the host's own text names neither the reason nor the file the user gave
    if (e && out.FullDisk(bytes)) return Fail(Shown(output), "cannot be written: No space left on device");
    if (e) return Fail(Shown(output), e);
    std::string why;
    if (stamp >= 0 && !StampHeader(out.path(), stamp, why)) return Fail(Shown(output), "cannot be written: " + why);
    if (!attributes.empty() && !ReplaceAttributes(out.path(), attributes, why))
        return Fail(Shown(output), "cannot be written: " + why);
    if (!ReadsBack(out.path(), why))
        return Fail(Shown(output), "not written: the file made would not be read back (" + why + "); nothing was published");
    return out.Commit(why) ? 0 : Fail(output, why);
}

int FromGbn(gbnclient::Plugin& plugin, const Args& args, gbnclient::OutputFile& out, int64_t stamp) {
    const std::string& input = args.positional[0];
    const std::string& output = args.positional[1];
    std::unique_ptr<gbnclient::OpenedFile> gbn;
    if (int status = OpenGbn(plugin, input, gbn)) return status;
    std::vector<gbnclient::Field> chosen;
    if (int status = SelectFields(*gbn, args.Get("--fields"), chosen)) return status;
    // every record of the channels goes with them, those the host does not keep too
    ChannelTable table;
    std::string why;
    if (!ReadChannelTable(input, table, why)) return Fail(Shown(input), why);
    AttributeRecords records;
    for (const gbnclient::Field& f : chosen)
        records.push_back(static_cast<size_t>(f.index) < table.channels.size()
                              ? &table.channels[static_cast<size_t>(f.index)].attributes
                              : nullptr);
    std::error_code ec;
    const uint64_t size = std::filesystem::file_size(input, ec);
    return Saved(gbn->Save(out.path(), chosen), out, output, ec ? 0 : size, stamp, records);
}

// ---- CSV ----

struct CsvField {
    std::string name;      // as in the header, UTF-8
    std::vector<int> columns;  // the column of each value, in storage order
    bool indexed = false;      // written as NAME[k]
    int hits = 1;
    int type = 0;
    bool forced = false;
    // what the values seen so far need
    bool real = false;
    int64_t minimum = INT64_MAX;
    int64_t maximum = INT64_MIN;
    int64_t inexactIntegers = 0;  // integer cells beyond what a double holds exactly
    int64_t wideLine = 0;         // where the first integer beyond 32 bits is
    std::string wideCell;
    int64_t emptyLine = 0;        // where the first empty cell is
    size_t emptyColumn = 0;
    int decimals = 0;
    const ChannelDescription* described = nullptr;  // by --schema or --like
    size_t index = 0;  // among the fields written
    int typeBytes = 0;
    std::vector<unsigned char> chunk;
};

struct CsvLine {
    int32_t number = 0, type = 0, flight = 1, date = 0;
    int32_t startFid = 0, endFid = 0;
    int64_t filled = 0;  // fids --fill-gaps filled with NaN
};

enum Special { COL_LINE, COL_TYPE, COL_FLIGHT, COL_DATE, COL_FID, SPECIALS };
const char* const SPECIAL_NAMES[SPECIALS] = {"line", "line_type", "flight", "date", "fid"};

// "NAME[k]": the name and k; false for a plain name.
bool SplitIndexed(const std::string& column, std::string& name, int& k) {
    if (column.size() < 4 || column.back() != ']') return false;
    const size_t open = column.rfind('[');
    if (open == std::string::npos || open == 0 || open + 2 > column.size() - 1) return false;
    int64_t v;
    const std::string digits = column.substr(open + 1, column.size() - open - 2);
    if (digits.find_first_not_of("0123456789") != std::string::npos) return false;
    if (digits.size() > 9 || !ParseInteger(digits, 0, INT32_MAX, v)) return false;
    name = column.substr(0, open);
    k = static_cast<int>(v);
    return true;
}

// ASCII letters compared in any case: "LINE", "Fid", "Line_Type".
bool SameLetters(const std::string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
    return i == a.size() && b[i] == 0;
}

// Called for every cell: most begin with a digit and are told at once.
inline bool Blank(std::string_view text) {
    for (const char c : text)
        if (c != ' ' && c != '\t') return false;
    return true;
}

int DaysInMonth(int64_t year, int64_t month) {
    static const int DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : DAYS[month - 1];
}

// A date as yyyymmdd, yyyy-mm-dd or yyyy/mm/dd, a day of the calendar; 0,
// which dump prints for a flight without a date, stays 0.
bool ParseDate(std::string_view text, int32_t& date) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    auto digits = [](std::string_view t, size_t lo, size_t hi, int64_t& v) {
        if (t.size() < lo || t.size() > hi || t.find_first_not_of("0123456789") != std::string_view::npos) return false;
        v = 0;
        for (const char c : t) v = v * 10 + (c - '0');
        return true;
    };
    int64_t year, month, day;
    const size_t cut = text.find_first_of("-/");
    if (cut == std::string_view::npos) {
        int64_t v;
        if (!digits(text, 1, 8, v)) return false;
        if (v == 0) return date = 0, true;
        year = v / 10000, month = v / 100 % 100, day = v % 100;
    } else {
        const size_t second = text.find(text[cut], cut + 1);
        if (second == std::string_view::npos || !digits(text.substr(0, cut), 4, 4, year) ||
            !digits(text.substr(cut + 1, second - cut - 1), 1, 2, month) ||
            !digits(text.substr(second + 1), 1, 2, day))
            return false;
    }
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return false;
    date = static_cast<int32_t>(year * 10000 + month * 100 + day);
    return true;
}

// A NaN of a floating-point host type.
void PutNaN(int type, unsigned char* at) {
    if (type == HT_FLOAT32) {
        const float v = std::numeric_limits<float>::quiet_NaN();
        std::memcpy(at, &v, sizeof v);
    } else {
        const double v = std::numeric_limits<double>::quiet_NaN();
        std::memcpy(at, &v, sizeof v);
    }
}

typedef std::map<std::string, int> NamedNumbers;

const int TYPE_CODES[] = {HT_INT8, HT_UINT8, HT_INT16, HT_UINT16, HT_INT32, HT_UINT32, HT_INT64, HT_UINT64,
                          HT_FLOAT32, HT_FLOAT64};

// A --type value: a code or its name.
bool TypeCode(const std::string& text, int64_t& code) {
    for (int c : TYPE_CODES)
        if (text == HostTypeName(c)) return code = c, true;
    return ParseInteger(text, 0, 255, code);
}


// NAME=NUMBER options, checked for form before any file is read.
int ParsePairs(const Args& args, const char* option, NamedNumbers& out, int lo, int hi) {
    auto it = args.options.find(option);
    if (it == args.options.end()) return 0;
    for (const std::string& item : it->second) {
        const size_t eq = item.rfind('=');
        int64_t v;
        const std::string value = item.substr(eq == std::string::npos ? 0 : eq + 1);
        const bool number = std::string(option) == "--type" ? TypeCode(value, v) : ParseInteger(value, lo, hi, v);
        if (eq == std::string::npos || eq == 0 || !number || v < lo || v > hi)
            return UsageError(std::string("convert: ") + option + " needs NAME=" +
                              (std::string(option) == "--type" ? "TYPE" : "NUMBER") + ", got " + Q(item));
        if (!out.emplace(item.substr(0, eq), static_cast<int>(v)).second)
            return UsageError(std::string("convert: ") + option + " " + Q(item.substr(0, eq)) +
                              " is given twice; give each field one " + option);
    }
    return 0;
}

class CsvConversion {
public:
    CsvConversion(gbnclient::Plugin& plugin, const Args& args, const NamedNumbers& types, const NamedNumbers& hits,
                  gbnclient::OutputFile& out)
        : m_plugin(plugin), m_args(args), m_input(args.positional[0]), m_output(args.positional[1]),
          m_name(m_input == "-" ? "standard input" : Shown(m_input)), m_types(types), m_hits(hits), m_out(out),
          m_fillGaps(args.Has("--fill-gaps")),
          m_maxGap(args.Has("--max-gap") ? std::atoll(args.Get("--max-gap").c_str()) : 10000) {}

    // Standard input, kept in a file so that it can be read twice.
    void ReadFrom(std::FILE* spool) { m_spool = spool; }
    void Delimiter(char forced) { m_delimiter = forced; }
    void Stamp(int64_t seconds) { m_stamp = seconds; }
    CsvConversion(const CsvConversion&) = delete;
    CsvConversion& operator=(const CsvConversion&) = delete;

    int Run() {
        if (int status = Scan()) return status;
        if (int status = Build()) return status;
        if (int status = Load()) return status;
        if (m_chosen.empty()) return Fail(m_output, "no field to write");
        AttributeRecords records;
        for (const CsvField* f : m_chosen) records.push_back(f->described ? &f->described->attributes : nullptr);
        bool any = false;
        for (const auto* r : records) any = any || r != nullptr;
        return Saved(m_file->Save(m_plugin, m_out.path()), m_out, m_output, ValueBytes(), m_stamp,
                     any ? records : AttributeRecords());
    }

private:
    int Error(int64_t line, const std::string& text) {
        return Fail(m_name + ":" + std::to_string(line), text);
    }

    bool OpenInput(CsvReader& csv) { return m_spool ? csv.Attach(m_spool) : csv.Open(m_input); }

    // A field as the user names it: exactly, else by a unique match in case alone.
    CsvField* Named(const std::string& name, std::string& why) {
        std::vector<std::string> names;
        for (const CsvField& f : m_fields) names.push_back(f.name);
        const int i = MatchName(names, name);
        if (i >= 0) return &m_fields[static_cast<size_t>(i)];
        why = i == -2 ? "names several fields that differ in case alone; give one exactly" : "no field of that name";
        return nullptr;
    }

    CsvField* FindField(const std::string& name) {
        auto it = m_byName.find(name);
        return it == m_byName.end() ? nullptr : &m_fields[it->second];
    }

    // --rename OLD=NEW: the header's names as the user wants them kept.
    int ParseRenames() {
        auto it = m_args.options.find("--rename");
        if (it == m_args.options.end()) return 0;
        for (const std::string& item : it->second) {
            const size_t eq = item.find('=');
            if (eq == std::string::npos || eq == 0 || eq + 1 == item.size())
                return UsageError("convert: --rename needs OLD=NEW, got " + Q(item));
            for (const char* key : SPECIAL_NAMES)
                if (SameLetters(item.substr(eq + 1), key))
                    return UsageError("convert: --rename " + Q(item) + ": " + key +
                                      " is a key column of every GBN row, not a name for a field");
            if (!m_renames.emplace(item.substr(0, eq), item.substr(eq + 1)).second)
                return UsageError("convert: --rename " + Q(item.substr(0, eq)) + " is given twice");
        }
        return 0;
    }

    // Why the format would not keep a field name as it is; empty when it does.
    static std::string NameProblem(const std::string& name, std::string& kept) {
        kept.clear();
        for (const char c : name)
            if (c != ' ' && c != '\t') kept += c;
        if (kept != name) return "GBN removes blanks from names";
        for (const char c : name)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "a name cannot hold control bytes";
        std::string hostName;
        if (!gbnclient::Utf8ToGbk(name, hostName)) return "the name cannot be held in the host's code page";
        if (hostName.size() > sizeof(_FieldAttribute::Name) - 1) return "a name is at most 31 bytes";
        return std::string();
    }

    int ReadHeader(CsvReader& csv, std::vector<std::string_view>& cells) {
        if (!csv.Next(cells)) {
            if (!csv.error().empty()) return Fail(m_name, csv.error());
            return Fail(m_name, "empty file: a header line is needed");
        }
        if (int status = ParseRenames()) return status;
        m_columnCount = cells.size();
        std::fill(std::begin(m_special), std::end(m_special), -1);
        std::map<std::string, std::map<int, int>> indexed;  // name -> k -> column
        std::set<std::string> renamed;
        for (size_t c = 0; c < cells.size(); ++c) {
            std::string column(cells[c]);
            bool special = false;
            for (int s = 0; s < SPECIALS; ++s)
                if (SameLetters(column, SPECIAL_NAMES[s])) {
                    if (m_special[s] >= 0) return Error(csv.lineNumber(), "column " + Q(column) + " appears twice");
                    m_special[s] = static_cast<int>(c);
                    special = true;
                }
            if (special) continue;
            if (column.empty()) return Error(csv.lineNumber(), "column " + std::to_string(c + 1) + " has no name");
            std::string name;
            int k = 0;
            const bool isIndexed = SplitIndexed(column, name, k);
            if (!isIndexed) name = column;
            auto rename = m_renames.find(name);
            if (rename != m_renames.end()) {
                renamed.insert(name);
                name = rename->second;
            }
            CsvField* field = FindField(name);
            if (field == nullptr) {
                m_byName.emplace(name, m_fields.size());
                m_fields.emplace_back();
                field = &m_fields.back();
                field->name = name;
                field->indexed = isIndexed;
            } else if (field->indexed != isIndexed || !isIndexed) {
                return Error(csv.lineNumber(), "column " + Q(column) + " clashes with another column of field " + Q(name));
            }
            if (isIndexed && !indexed[name].emplace(k, static_cast<int>(c)).second)
                return Error(csv.lineNumber(), "column " + Q(column) + " appears twice");
            if (!isIndexed) field->columns.push_back(static_cast<int>(c));
        }
        for (const auto& r : m_renames)
            if (!renamed.count(r.first)) return Fail(m_name, "--rename " + Q(r.first) + ": no such column");
        if (m_special[COL_LINE] < 0 || m_special[COL_FID] < 0)
            return Error(csv.lineNumber(), "the columns line and fid are needed");

        // every name the format would change, with what it would need
        std::string problems;
        std::set<std::string> names;
        for (const CsvField& f : m_fields) names.insert(f.name);
        for (CsvField& f : m_fields) {
            if (f.indexed) {
                const auto& ks = indexed[f.name];
                int expect = 0;
                for (const auto& kc : ks) {
                    if (kc.first != expect)
                        return Error(csv.lineNumber(), "column " + Shown(f.name + "[" + std::to_string(expect) + "]") + " is missing");
                    f.columns.push_back(kc.second);
                    ++expect;
                }
            }
            std::string kept;
            const std::string why = NameProblem(f.name, kept);
            if (why.empty()) continue;
            problems += "\n  " + Q(f.name) + ": " + why;
            if (kept != f.name && !kept.empty())
                problems += ", so it would read back as " + Q(kept) + (names.count(kept) ? ", the name of another field" : "");
        }
        if (!problems.empty())
            return Error(csv.lineNumber(), "field names GBN cannot keep as they are (rename them in the header, or "
                                           "pass --rename OLD=NEW for each):" + problems);
        return 0;
    }

    int ChooseFields() {
        if (!m_args.Has("--fields")) {
            for (CsvField& f : m_fields) m_chosen.push_back(&f);
        } else {
            for (const std::string& name : SplitList(m_args.Get("--fields"))) {
                std::string why;
                CsvField* f = Named(name, why);
                if (f == nullptr) return Fail(m_name, "--fields " + Q(name) + ": " + why);
                if (std::find(m_chosen.begin(), m_chosen.end(), f) != m_chosen.end())
                    return Fail(m_name, "field " + Q(name) + " is named twice");
                m_chosen.push_back(f);
            }
        }
        for (const auto& t : m_types) {
            std::string why;
            CsvField* f = Named(t.first, why);
            if (f == nullptr) return Fail(m_name, "--type " + Q(t.first) + ": " + why);
            if (f->forced) return UsageError("convert: --type names field " + Q(f->name) + " twice");
            if (t.second == HT_INT64 || t.second == HT_UINT64)
                return Fail(m_name, "--type " + Shown(t.first) + "=" + HostTypeName(t.second) +
                                                ": GBN readers do not read 64-bit integer channels back; --type " +
                                                Shown(t.first) + "=float64 keeps integers up to 2^53 exactly");
            f->type = t.second;
            f->forced = true;
        }
        for (const auto& h : m_hits) {
            std::string why;
            CsvField* f = Named(h.first, why);
            if (f == nullptr) return Fail(m_name, "--hits " + Q(h.first) + ": " + why);
            if (f->columns.size() % static_cast<size_t>(h.second) != 0)
                return Fail(m_name, "--hits " + Q(h.first) + "=" + std::to_string(h.second) + ": the field has " +
                                                std::to_string(f->columns.size()) + " values per fid");
            f->hits = h.second;
        }
        if (int status = Describe()) return status;
        for (const CsvField* f : m_chosen)
            if (f->columns.size() > static_cast<size_t>(INT16_MAX))
                return Fail(m_name, "field " + Q(f->name) + " has " + std::to_string(f->columns.size()) +
                                                " values per fid; a GBN channel holds at most " +
                                                std::to_string(INT16_MAX) + ": choose fewer with --fields, or split it");
        return 0;
    }

    // --schema or --like: each field the description names takes its type,
    // shape, display format and attributes, unless an option says otherwise.
    int Describe() {
        const bool json = m_args.Has("--schema");
        if (!json && !m_args.Has("--like")) return 0;
        if (json && m_args.Has("--like")) return UsageError("convert: --schema and --like are one or the other");
        const std::string from = m_args.Get(json ? "--schema" : "--like");
        if (int status = ReadDescriptions(from, json, m_descriptions)) return status;
        std::vector<std::string> names;
        for (const ChannelDescription& d : m_descriptions) names.push_back(d.name);
        for (CsvField* f : m_chosen) {
            const int i = MatchName(names, f->name);
            if (i < 0) continue;
            const ChannelDescription& d = m_descriptions[static_cast<size_t>(i)];
            if (!f->forced) f->type = d.hostType, f->forced = true;
            if (!m_hits.count(f->name)) f->hits = d.hits;
            if (f->columns.size() != static_cast<size_t>(f->hits) * static_cast<size_t>(d.channels))
                return Fail(m_name, "field " + Q(f->name) + " has " + std::to_string(f->columns.size()) +
                                        " values per fid; " + Shown(from) + " gives it " + std::to_string(d.hits) +
                                        (d.hits == 1 ? " sample of " : " samples of ") + std::to_string(d.channels));
            f->described = &d;
        }
        return 0;
    }

    // Line, type, flight, date and fid of a row.
    int RowKeys(const CsvReader& csv, const std::vector<std::string_view>& cells, CsvLine& keys, int32_t& fid) {
        int32_t* targets[SPECIALS] = {&keys.number, &keys.type, &keys.flight, &keys.date, &fid};
        keys = CsvLine();
        for (int s = 0; s < SPECIALS; ++s) {
            if (m_special[s] < 0) continue;
            if (s == COL_DATE) {
                const std::string_view text = cells[static_cast<size_t>(m_special[s])];
                // a line's rows repeat its date
                if (m_lastDateKnown && text == m_lastDateText) {
                    keys.date = m_lastDate;
                    continue;
                }
                if (!ParseDate(text, keys.date))
                    return Error(csv.lineNumber(), "date " + Shown(text) +
                                                       " is not a calendar date (yyyymmdd, yyyy-mm-dd or yyyy/mm/dd)");
                m_lastDateText.assign(text.data(), text.size());
                m_lastDate = keys.date;
                m_lastDateKnown = true;
                continue;
            }
            int64_t v;
            if (!ParseIntegral(cells[static_cast<size_t>(m_special[s])], INT32_MIN, INT32_MAX, v))
                return Error(csv.lineNumber(), std::string(SPECIAL_NAMES[s]) + " " +
                                                   Q(cells[static_cast<size_t>(m_special[s])]) +
                                                   " is not a 32-bit integer");
            *targets[s] = static_cast<int32_t>(v);
        }
        // a GBN line header stores the type less 1, and a reader takes 0 for flight 9999
        if (keys.type == 1 || keys.type == INT32_MIN)
            return Error(csv.lineNumber(), "line_type " + std::to_string(keys.type) +
                                               " cannot be stored: GBN reads it back as another type");
        if (keys.flight == 0)
            return Error(csv.lineNumber(), "flight 0 cannot be stored: GBN reads it back as flight 9999");
        // a block's first fid is a double that readers take only above -2^31
        if (fid == INT32_MIN)
            return Error(csv.lineNumber(), "fid " + std::to_string(fid) +
                                               " cannot be stored: GBN readers refuse a line that starts there");
        return 0;
    }

    // First pass: the shape of the file, its lines and flights, and the
    // types the values need. Nothing is kept but that.
    int Scan() {
        CsvReader csv;
        if (!OpenInput(csv)) return Fail(m_name, "cannot be read: " + csv.error());
        if (m_delimiter == 0) m_delimiter = csv.DetectDelimiter();
        csv.SetDelimiter(m_delimiter);
        std::vector<std::string_view> cells;
        if (int status = ReadHeader(csv, cells)) return status;
        if (int status = ChooseFields()) return status;

        Progress progress("reading", csv.size());
        m_cache.assign(m_chosen.size(), std::vector<double>());
        // a smaller budget, for tests of the second pass
        size_t budget = MAX_CACHED_VALUES;
        if (const char* keep = std::getenv("GBN_CONVERT_KEPT_VALUES")) budget = std::strtoull(keep, nullptr, 10);
        m_cellsPerRow = 0;
        for (const CsvField* f : m_chosen) m_cellsPerRow += f->columns.size();
        std::set<std::pair<int32_t, int32_t>> seen;
        unsigned char scratch[8];
        std::string why;
        int64_t rows = 0;
        while (csv.Next(cells)) {
            if (cells.size() != m_columnCount)
                return Error(csv.lineNumber(), std::to_string(cells.size()) + " cells where the header has " +
                                                   std::to_string(m_columnCount));
            CsvLine keys;
            int32_t fid = 0;
            int64_t gap = 0;  // fids filled with NaN before this one
            if (int status = RowKeys(csv, cells, keys, fid)) return status;
            if (m_lines.empty() || m_lines.back().number != keys.number || m_lines.back().type != keys.type) {
                if (!seen.insert({keys.number, keys.type}).second)
                    return Error(csv.lineNumber(), "line " + std::to_string(keys.number) +
                                                       " appears again: the rows of a line must stand together");
                keys.startFid = keys.endFid = fid;
                m_lines.push_back(keys);
                auto flight = m_flights.find(keys.flight);
                if (flight == m_flights.end()) {
                    m_flights.emplace(keys.flight, keys.date);
                } else if (flight->second != keys.date) {
                    return Error(csv.lineNumber(), "flight " + std::to_string(keys.flight) + " has the dates " +
                                                       std::to_string(flight->second) + " and " +
                                                       std::to_string(keys.date) + "; a GBN flight keeps one date");
                }
            } else {
                CsvLine& line = m_lines.back();
                auto follows = [&] {
                    return "fid " + std::to_string(fid) + " follows fid " + std::to_string(line.endFid) +
                           " on line " + std::to_string(line.number);
                };
                if (fid <= line.endFid)
                    return Error(csv.lineNumber(), follows() + ": the fids of a line go up by 1");
                if (fid != line.endFid + 1) {
                    if (!m_fillGaps)
                        return Error(csv.lineNumber(), follows() + ": the fids of a line go up by 1; --fill-gaps "
                                                                 "fills the gap with rows of NaN");
                    gap = int64_t(fid) - line.endFid - 1;
                    if (gap > m_maxGap)
                        return Error(csv.lineNumber(), follows() + ": a gap of " + std::to_string(gap) +
                                                           " fids, longer than --max-gap " + std::to_string(m_maxGap) +
                                                           "; give a larger --max-gap to fill it");
                    line.filled += gap;
                    if (m_gapLine == 0) m_gapLine = csv.lineNumber(), m_firstGap = follows();
                }
                if (keys.flight != line.flight || keys.date != line.date)
                    return Error(csv.lineNumber(), "flight or date changes within line " + std::to_string(line.number));
                line.endFid = fid;
            }
            rows += 1 + gap;
            if (rows > INT32_MAX) return Error(csv.lineNumber(), "more rows than the host holds");

            if (m_cached) {
                const uint64_t values = uint64_t(m_cellsPerRow) * uint64_t(1 + gap);
                if (values > budget - m_cachedValues) {
                    m_cached = false;
                    std::vector<std::vector<double>>().swap(m_cache);
                } else {
                    m_cachedValues += static_cast<size_t>(values);
                }
            }
            for (size_t fi = 0; fi < m_chosen.size(); ++fi) {
                CsvField* const f = m_chosen[fi];
                std::vector<double>* const cache = m_cached ? &m_cache[fi] : nullptr;
                if (cache && gap > 0)
                    cache->insert(cache->end(), static_cast<size_t>(gap) * f->columns.size(),
                                  std::numeric_limits<double>::quiet_NaN());
                for (size_t k = 0; k < f->columns.size(); ++k) {
                    const std::string_view text = cells[static_cast<size_t>(f->columns[k])];
                    if (Blank(text)) {
                        // NaN where the type holds it; refused, once the type is known, where not
                        if (f->forced && IsIntegerType(f->type)) return EmptyInteger(csv.lineNumber(), *f, k);
                        if (f->emptyLine == 0) f->emptyLine = csv.lineNumber(), f->emptyColumn = k;
                        if (cache) cache->push_back(std::numeric_limits<double>::quiet_NaN());
                        continue;
                    }
                    if (f->forced) {
                        if (!EncodeCell(text, f->type, scratch, why))
                            return Error(csv.lineNumber(), Shown(ColumnText(*f, k)) + ": " + Q(text) + ": " + why);
                        const double value = StoredAsDouble(scratch, f->type);
                        if (f->type == HT_FLOAT32) {
                            const float v = static_cast<float>(value);
                            if (!KeepsValue(text, v) && !Rounded(csv, *f, k, text, v)) return 1;
                        } else if (f->type == HT_FLOAT64) {
                            if (!KeepsValue(text, value) && !Rounded(csv, *f, k, text, value)) return 1;
                        }
                        if (cache) cache->push_back(value);
                        continue;
                    }
                    int64_t integer;
                    double real;
                    int decimals = 0;
                    const CellKind kind = Classify(text, integer, real, decimals);
                    if (kind == CellKind::Bad)
                        return Error(csv.lineNumber(), Shown(ColumnText(*f, k)) + ": " + Q(text) + " is not a number");
                    if (kind == CellKind::Real) {
                        f->real = true;
                        f->decimals = std::max(f->decimals, decimals);
                        if (!KeepsValue(text, real) && !Rounded(csv, *f, k, text, real)) return 1;
                        if (cache) cache->push_back(real);
                    } else {
                        if (cache) cache->push_back(static_cast<double>(integer));
                        f->minimum = std::min(f->minimum, integer);
                        f->maximum = std::max(f->maximum, integer);
                        if (integer > EXACT_IN_DOUBLE || integer < -EXACT_IN_DOUBLE) ++f->inexactIntegers;
                        if ((integer > INT32_MAX || integer < INT32_MIN) && f->wideLine == 0) {
                            f->wideLine = csv.lineNumber();
                            f->wideCell = std::string(text);
                        }
                    }
                }
            }
            progress.Set(csv.bytesRead());
        }
        if (!csv.error().empty()) return Error(csv.lineNumber(), csv.error());
        if (m_lines.empty()) return Fail(m_name, "no rows: a GBN file needs at least one line to be read back");

        for (CsvField* f : m_chosen) {
            if (!f->forced) f->type = InferType(*f);
            const std::string name = Shown(f->name);
            if (IsIntegerType(f->type) && f->emptyLine != 0) return EmptyInteger(f->emptyLine, *f, f->emptyColumn);
            if (IsIntegerType(f->type) && m_gapLine != 0)
                return Error(m_gapLine, m_firstGap + ": --fill-gaps fills the gap with NaN, but " + name +
                                            " cannot hold NaN (" + HostTypeName(f->type) +
                                            "); give it a float type (--type " + name + "=float64)");
            if (f->type == HT_INT64) {
                const std::string keep = f->inexactIntegers == 0
                    ? "--type " + name + "=float64 keeps every value exactly"
                    : "--type " + name + "=float64 --lossy stores them, " + std::to_string(f->inexactIntegers) +
                          " rounded";
                return Error(f->wideLine,
                            "field " + Q(f->name) + ": " + Q(f->wideCell) +
                                " does not fit a 32-bit integer, the widest integer a GBN channel holds; " + keep);
            }
            if (f->type == HT_FLOAT64 && f->inexactIntegers > 0) {
                if (!Lossy())
                    return Fail(m_name, "field " + Q(f->name) + ": " + std::to_string(f->inexactIntegers) +
                                                    " integers beyond 2^53 would be rounded in float64; pass --lossy "
                                                    "to accept rounding");
                m_rounded += f->inexactIntegers;
            }
            if (f->type == HT_UINT8)
                Warn(Shown(m_input), "field " + Q(f->name) + ": uint8 is stored as uint16; every value is kept");
            if (f->type == HT_UINT32)
                Warn(Shown(m_input), "field " + Q(f->name) + ": uint32 is stored as float64; every value is kept");
        }
        if (int status = CheckBlockSizes()) return status;
        SayFilled();
        if (m_rounded > 0)
            Warn(Shown(m_input), std::to_string(m_rounded) + (m_rounded == 1 ? " value was" : " values were") +
                                     " rounded to fit its field's type (--lossy)");
        return 0;
    }

    // What --fill-gaps did to each line, so that no fill goes unseen.
    void SayFilled() const {
        const size_t MOST = 20;
        size_t said = 0, more = 0;
        int64_t moreFids = 0;
        for (const CsvLine& l : m_lines) {
            if (l.filled == 0) continue;
            if (said == MOST) {
                ++more, moreFids += l.filled;
                continue;
            }
            ++said;
            Warn(m_name, "line " + LineName(l.number, l.type) + ": " + std::to_string(l.filled) +
                             (l.filled == 1 ? " fid" : " fids") + " filled with NaN (--fill-gaps)");
        }
        if (more > 0)
            Warn(m_name, "and " + std::to_string(more) + " more lines: " + std::to_string(moreFids) +
                             " fids filled with NaN (--fill-gaps)");
    }

    // A data block counts its values in 32 bits: a line whose block would
    // hold more is refused before anything is written.
    int CheckBlockSizes() const {
        for (const CsvLine& l : m_lines)
            for (const CsvField* f : m_chosen) {
                const int64_t values = (int64_t(l.endFid) - l.startFid + 1) * static_cast<int64_t>(f->columns.size());
                if (values > INT32_MAX)
                    return Fail(m_name, "line " + std::to_string(l.number) + ": field " + Q(f->name) + " would hold " +
                                            std::to_string(values) + " values in one block; a GBN block holds at most " +
                                            std::to_string(INT32_MAX));
            }
        return 0;
    }

    // About what the file takes: its values.
    uint64_t ValueBytes() const {
        uint64_t rows = 0, row = 0;
        for (const CsvLine& l : m_lines) rows += static_cast<uint64_t>(int64_t(l.endFid) - l.startFid + 1);
        for (const CsvField* f : m_chosen) row += static_cast<uint64_t>(std::max(f->typeBytes, 2)) * f->columns.size();
        return rows * row;
    }

    bool Lossy() const { return m_args.Has("--lossy"); }

    int EmptyInteger(int64_t line, const CsvField& f, size_t k) {
        return Error(line, Shown(ColumnText(f, k)) + ": an empty cell in an integer column; give it a float type "
                                                     "(--type " + Shown(f.name) + "=float64)");
    }

    // A value the type would change: counted under --lossy, else refused.
    template <class T>
    bool Rounded(const CsvReader& csv, const CsvField& f, size_t k, std::string_view text, T stored) {
        if (Lossy()) return ++m_rounded, true;
        char buffer[NUMBER_CHARS];
        const std::string shown(buffer, FormatNumber(buffer, stored));
        Error(csv.lineNumber(), Shown(ColumnText(f, k)) + ": " + Q(text) + " would be stored as " + shown + " (" +
                                    HostTypeName(f.type == HT_FLOAT32 ? HT_FLOAT32 : HT_FLOAT64) +
                                    (f.forced ? "" : ", the widest type a GBN channel holds") +
                                    "); pass --lossy to accept rounding");
        return false;
    }

    // A cell as an integer, else as a real with its decimals as written.
    static CellKind Classify(std::string_view text, int64_t& integer, double& real, int& decimals) {
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
        // from_chars takes no plus sign, a CSV from elsewhere may
        if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
        if (text.empty()) return CellKind::Bad;
        const char* const end = text.data() + text.size();
        // "-0" is how a negative zero of a real field prints; as an integer it would become 0
        const bool negativeZero = text.size() >= 2 && text[0] == '-' &&
                                  text.find_first_not_of('0', 1) == std::string_view::npos;
        if (!negativeZero) {
            const std::from_chars_result r = std::from_chars(text.data(), end, integer);
            if (r.ec == std::errc() && r.ptr == end) return CellKind::Integer;
        }
        const std::from_chars_result r = std::from_chars(text.data(), end, real, std::chars_format::general);
        if (r.ptr != end || (r.ec != std::errc() && r.ec != std::errc::result_out_of_range)) return CellKind::Bad;
        // what the type would make of it, 0 or an infinity, told apart from the text by KeepsValue
        if (r.ec == std::errc::result_out_of_range) real = std::strtod(std::string(text).c_str(), nullptr);
        const size_t point = text.find('.');
        if (point != std::string_view::npos) {
            size_t digits = point + 1;
            while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
            decimals = static_cast<int>(digits - point - 1);
        }
        return CellKind::Real;
    }

    static std::string ColumnText(const CsvField& f, size_t k) {
        return f.indexed ? f.name + "[" + std::to_string(k) + "]" : f.name;
    }

    static int InferType(const CsvField& f) {
        if (f.real || f.minimum > f.maximum) return HT_FLOAT64;
        if (f.minimum >= INT8_MIN && f.maximum <= INT8_MAX) return HT_INT8;
        if (f.minimum >= INT16_MIN && f.maximum <= INT16_MAX) return HT_INT16;
        if (f.minimum >= INT32_MIN && f.maximum <= INT32_MAX) return HT_INT32;
        return HT_INT64;
    }

    // The in-memory data file with every field, flight and line, its
    // values still zero.
    int Build() {
        std::vector<gbnclient::FieldSpec> fields;
        for (CsvField* f : m_chosen) {
            gbnclient::FieldSpec wanted;
            wanted.name = f->name;
            wanted.hostType = f->type;
            wanted.hitsPerFid = f->hits;
            wanted.channels = static_cast<int>(f->columns.size() / static_cast<size_t>(f->hits));
            wanted.showWidth = IsIntegerType(f->type) ? 10 : 12;
            wanted.showDecimals = IsIntegerType(f->type) ? 0 : std::min(f->decimals, 10);
            if (f->described != nullptr) {
                if (f->described->showWidth >= 0) wanted.showWidth = f->described->showWidth;
                if (f->described->showDecimals >= 0) wanted.showDecimals = f->described->showDecimals;
                wanted.classCode = f->described->classCode;
            }
            f->index = fields.size();
            f->typeBytes = HostTypeBytes(f->type);
            fields.push_back(wanted);
        }
        std::vector<gbnclient::FlightSpec> flights;
        for (const auto& flight : m_flights) flights.push_back({flight.first, flight.second});
        std::vector<gbnclient::LineSpec> lines;
        for (const CsvLine& l : m_lines) lines.push_back({l.number, l.type, l.flight, l.startFid, l.endFid});
        const std::string source = m_input == "-" ? m_name : m_input;
        const gbnclient::Error e = gbnclient::MemoryFile::Create(source, fields, flights, lines, m_file);
        ShowStrayMessages(m_name);
        return e ? Fail(m_name, e) : 0;
    }

    // The values of a stored cell, which a double holds exactly for every
    // type a channel takes.
    static double StoredAsDouble(const unsigned char* p, int type) {
        switch (type) {
        case HT_INT8: return Get<int8_t>(p);
        case HT_UINT8: return Get<uint8_t>(p);
        case HT_INT16: return Get<int16_t>(p);
        case HT_UINT16: return Get<uint16_t>(p);
        case HT_INT32: return Get<int32_t>(p);
        case HT_UINT32: return Get<uint32_t>(p);
        case HT_FLOAT32: return Get<float>(p);
        default: return Get<double>(p);
        }
    }
    template <class T>
    static T Get(const unsigned char* p) {
        T v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    template <class T>
    static void PutAll(const double* v, size_t n, unsigned char* out) {
        for (size_t i = 0; i < n; ++i, out += sizeof(T)) {
            const T x = static_cast<T>(v[i]);
            std::memcpy(out, &x, sizeof x);
        }
    }
    static void Encode(const double* v, size_t n, int type, unsigned char* out) {
        switch (type) {
        case HT_INT8: PutAll<int8_t>(v, n, out); break;
        case HT_UINT8: PutAll<uint8_t>(v, n, out); break;
        case HT_INT16: PutAll<int16_t>(v, n, out); break;
        case HT_UINT16: PutAll<uint16_t>(v, n, out); break;
        case HT_INT32: PutAll<int32_t>(v, n, out); break;
        case HT_UINT32: PutAll<uint32_t>(v, n, out); break;
        case HT_FLOAT32: PutAll<float>(v, n, out); break;
        default: std::memcpy(out, v, n * sizeof(double)); break;
        }
    }

    // The values the first pass kept, written line by line in chunks of fids.
    int LoadKept() {
        std::vector<unsigned char> chunk;
        size_t firstRow = 0;
        for (size_t l = 0; l < m_lines.size(); ++l) {
            const CsvLine& line = m_lines[l];
            const size_t rows = static_cast<size_t>(int64_t(line.endFid) - line.startFid + 1);
            for (size_t fi = 0; fi < m_chosen.size(); ++fi) {
                const CsvField& f = *m_chosen[fi];
                const size_t width = f.columns.size();
                const size_t rowBytes = width * static_cast<size_t>(f.typeBytes);
                const size_t pieceRows = std::max<size_t>(1, static_cast<size_t>(CHUNK_BYTES) / rowBytes);
                for (size_t at = 0; at < rows; at += pieceRows) {
                    const size_t n = std::min(pieceRows, rows - at);
                    chunk.resize(n * rowBytes);
                    Encode(m_cache[fi].data() + (firstRow + at) * width, n * width, f.type, chunk.data());
                    const int32_t first = static_cast<int32_t>(line.startFid + static_cast<int64_t>(at));
                    if (gbnclient::Error e = m_file->Write(l, f.index, first, static_cast<int32_t>(first + int64_t(n) - 1),
                                                           chunk.data(), chunk.size()))
                        return Fail(m_name, e);
                }
            }
            firstRow += rows;
        }
        return 0;
    }

    // Second pass: the values, written line by line in chunks of fids.
    int Load() {
        if (m_cached) return LoadKept();
        CsvReader csv;
        if (!OpenInput(csv)) return Fail(m_name, "cannot be read: " + csv.error());
        csv.SetDelimiter(m_delimiter);
        std::vector<std::string_view> cells;
        if (!csv.Next(cells)) return Fail(m_name, "changed while it was read");

        int64_t rowBytes = 0;
        for (const CsvField* f : m_chosen) rowBytes += f->typeBytes * static_cast<int64_t>(f->columns.size());
        const int64_t chunkFids = std::max<int64_t>(1, CHUNK_BYTES / std::max<int64_t>(1, rowBytes));
        for (CsvField* f : m_chosen) f->chunk.resize(static_cast<size_t>(chunkFids * f->typeBytes) * f->columns.size());

        Progress progress("loading", csv.size());
        size_t lineIndex = 0;
        bool inLine = false;
        int64_t chunkFirst = 0, nextFid = 0;
        std::string why;
        gbnclient::Error writeError;
        auto flush = [&](int64_t last) {
            if (last < chunkFirst) return true;
            for (CsvField* f : m_chosen) {
                const int64_t bytes = (last - chunkFirst + 1) * f->typeBytes * static_cast<int64_t>(f->columns.size());
                writeError = m_file->Write(lineIndex, f->index, static_cast<int32_t>(chunkFirst),
                                           static_cast<int32_t>(last), f->chunk.data(), static_cast<size_t>(bytes));
                if (writeError) return false;
            }
            chunkFirst = last + 1;
            return true;
        };
        while (csv.Next(cells)) {
            CsvLine keys;
            int32_t fid = 0;
            if (cells.size() != m_columnCount || RowKeys(csv, cells, keys, fid) != 0)
                return Fail(m_name, "changed while it was read");
            if (!inLine || nextFid > m_lines[lineIndex].endFid) {
                if (inLine) {
                    if (!flush(nextFid - 1)) return Fail(m_name, writeError);
                    ++lineIndex;
                }
                if (lineIndex >= m_lines.size()) return Fail(m_name, "changed while it was read");
                inLine = true;
                chunkFirst = nextFid = m_lines[lineIndex].startFid;
            }
            const CsvLine& line = m_lines[lineIndex];
            if (keys.number != line.number || keys.type != line.type || fid < nextFid || fid > line.endFid ||
                (fid != nextFid && !m_fillGaps))
                return Fail(m_name, "changed while it was read");
            for (; nextFid < fid; ++nextFid) {
                const int64_t row = nextFid - chunkFirst;
                for (CsvField* f : m_chosen) {
                    const size_t width = static_cast<size_t>(f->typeBytes);
                    unsigned char* at = f->chunk.data() + static_cast<size_t>(row) * width * f->columns.size();
                    for (size_t k = 0; k < f->columns.size(); ++k, at += width) PutNaN(f->type, at);
                }
                if (nextFid + 1 - chunkFirst == chunkFids && !flush(nextFid)) return Fail(m_name, writeError);
            }
            const int64_t row = nextFid - chunkFirst;
            for (CsvField* f : m_chosen) {
                const size_t width = static_cast<size_t>(f->typeBytes);
                unsigned char* at = f->chunk.data() + static_cast<size_t>(row) * width * f->columns.size();
                for (size_t k = 0; k < f->columns.size(); ++k, at += width) {
                    const std::string_view text = cells[static_cast<size_t>(f->columns[k])];
                    // the first pass let an empty cell through only where its type holds NaN
                    if (Blank(text) && !IsIntegerType(f->type)) {
                        PutNaN(f->type, at);
                        continue;
                    }
                    if (!EncodeCell(text, f->type, at, why))
                        return Error(csv.lineNumber(), Shown(ColumnText(*f, k)) + ": " + why);
                }
            }
            ++nextFid;
            if (nextFid - chunkFirst == chunkFids && !flush(nextFid - 1)) return Fail(m_name, writeError);
            progress.Set(csv.bytesRead());
        }
        if (!csv.error().empty()) return Error(csv.lineNumber(), csv.error());
        if (inLine && !flush(nextFid - 1)) return Fail(m_name, writeError);
        if (m_lines.size() != (inLine ? lineIndex + 1 : 0)) return Fail(m_name, "changed while it was read");
        return 0;
    }

    gbnclient::Plugin& m_plugin;
    const Args& m_args;
    const std::string m_input;
    const std::string m_output;
    const std::string m_name;  // the input as messages name it
    const NamedNumbers m_types, m_hits;
    gbnclient::OutputFile& m_out;
    size_t m_columnCount = 0;
    int m_special[SPECIALS];
    std::vector<CsvField> m_fields;  // filled once by the header, never resized after
    std::unordered_map<std::string, size_t> m_byName;
    std::vector<CsvField*> m_chosen;
    std::vector<CsvLine> m_lines;
    std::map<int32_t, int32_t> m_flights;  // flight -> date
    std::unique_ptr<gbnclient::MemoryFile> m_file;
    std::map<std::string, std::string> m_renames;
    std::vector<ChannelDescription> m_descriptions;
    // the first pass keeps the values while they fit, which saves the second
    bool m_cached = true;
    size_t m_cellsPerRow = 0;
    size_t m_cachedValues = 0;
    std::vector<std::vector<double>> m_cache;  // per chosen field: rows x values
    int64_t m_rounded = 0;
    std::FILE* m_spool = nullptr;
    char m_delimiter = 0;      // 0: as the header line shows
    int64_t m_stamp = -1;      // the header's time, else the clock's
    std::string m_lastDateText;
    int32_t m_lastDate = 0;
    bool m_lastDateKnown = false;
    const bool m_fillGaps;
    const int64_t m_maxGap;    // the longest gap --fill-gaps fills
    int64_t m_gapLine = 0;     // where the first gap filled is
    std::string m_firstGap;
};

}  // namespace

namespace {

// --delimiter: one byte, or "tab"; 0 with a usage error's status otherwise.
int ParseDelimiter(const Args& args, char& delimiter) {
    delimiter = 0;
    if (!args.Has("--delimiter")) return 0;
    const std::string& text = args.Get("--delimiter");
    if (text == "tab" || text == "\\t") return delimiter = '\t', 0;
    if (text.size() != 1 || text == "\"" || text == "\r" || text == "\n")
        return UsageError("convert: --delimiter takes one character other than a quote or a line end (or 'tab'), "
                          "got " + Q(text));
    delimiter = text[0];
    return 0;
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
typedef std::unique_ptr<std::FILE, FileCloser> FilePtr;

// An input that cannot be read twice (standard input, a pipe, a FIFO)
// copied to a temporary file, gone from the directory as soon as it is
// made, so that the CSV can be read twice and nothing is left behind.
int SpoolInput(const std::string& input, FilePtr& spool) {
    const std::string name = input == "-" ? "standard input" : Shown(input);
    FilePtr opened;
    std::FILE* from = stdin;
    if (input != "-") {
        opened.reset(std::fopen(input.c_str(), "rb"));
        if (!opened) return Fail(name, std::string("cannot be read: ") + std::strerror(errno));
        from = opened.get();
    }
#if defined(_WIN32)
    if (input == "-") _setmode(_fileno(stdin), _O_BINARY);
    spool.reset(std::tmpfile());
    if (!spool) return Fail(name, std::string("cannot make a temporary copy: ") + std::strerror(errno));
#else
    const char* dir = std::getenv("TMPDIR");
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/gbn-stdin-XXXXXX";
    int fd;
    {
        // a signal between the two would leave the copy in the directory
        const gbnclient::CleanUpSignalsHeld held;
        fd = mkstemp(&path[0]);
        if (fd >= 0) unlink(path.c_str());
    }
    if (fd < 0) return Fail(name, "cannot make a temporary copy in " + Shown(path.substr(0, path.rfind('/'))) + ": " +
                                      std::strerror(errno));
    spool.reset(fdopen(fd, "w+b"));
    if (!spool) {
        const int e = errno;
        close(fd);
        return Fail(name, std::string("cannot make a temporary copy: ") + std::strerror(e));
    }
#endif
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const size_t n = std::fread(buffer.data(), 1, buffer.size(), from);
        if (n == 0) break;
        if (std::fwrite(buffer.data(), 1, n, spool.get()) != n)
            return Fail(name, std::string("cannot make a temporary copy: ") + std::strerror(errno));
    }
    if (std::ferror(from)) return Fail(name, std::string("read error: ") + std::strerror(errno));
    if (std::fflush(spool.get()) != 0)
        return Fail(name, std::string("cannot make a temporary copy: ") + std::strerror(errno));
    return 0;
}

// Whether the copy begins as a GBN file does, which the plug-in opens by path only.
bool LooksLikeGbn(std::FILE* f) {
    static const char MAGIC[] = "OASIS BINARY DATA";
    char head[sizeof MAGIC - 1] = {};
    std::rewind(f);
    const bool gbn = std::fread(head, 1, sizeof head, f) == sizeof head && std::memcmp(head, MAGIC, sizeof head) == 0;
    std::rewind(f);
    return gbn;
}

}  // namespace

namespace {

#if !defined(_WIN32)
// The signal that came while the writer ran, forwarded to its group.
volatile sig_atomic_t g_childGroup = 0;
volatile sig_atomic_t g_signalled = 0;

extern "C" void ForwardToChild(int sig) {
    g_signalled = sig;
    if (g_childGroup > 0) kill(-static_cast<pid_t>(g_childGroup), sig);
}

// Runs `argv` in a process group of its own that dies with us (a parent
// killed outright takes it along), standard error into `errors`; the
// signals that would end us are forwarded to it and we wait until it has
// ended, so that none of its threads writes after its files are removed.
// Returns the child's wait status; `signal` the signal we got, or 0.
int RunChild(const char* const* argv, int errors, int& signal) {
    struct sigaction forward, before[3];
    std::memset(&forward, 0, sizeof forward);
    forward.sa_handler = ForwardToChild;
    sigemptyset(&forward.sa_mask);
    const int signals[3] = {SIGINT, SIGTERM, SIGHUP};
    g_signalled = 0;
    for (int i = 0; i < 3; ++i) sigaction(signals[i], &forward, &before[i]);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        for (int i = 0; i < 3; ++i) sigaction(signals[i], &before[i], nullptr);
        setpgid(0, 0);
#if defined(__linux__)
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(127);
#endif
        dup2(errors, 2);
        execv(argv[0], const_cast<char* const*>(argv));
        _exit(127);
    }
    int status = -1;
    if (pid > 0) {
        setpgid(pid, pid);  // also here, so no signal comes before the child has its group
        g_childGroup = pid;
        if (g_signalled != 0) kill(-pid, g_signalled);
        int waited = 0;
        for (;;) {
            const pid_t got = waitpid(pid, &status, g_signalled != 0 ? WNOHANG : 0);
            if (got == pid) break;
            if (got < 0 && errno != EINTR) break;
            if (g_signalled != 0 && got == 0) {
                // a writer that does not end when asked is ended
                if (++waited == 200) kill(-pid, SIGKILL);
                usleep(20000);
            }
        }
        g_childGroup = 0;
    }
    for (int i = 0; i < 3; ++i) sigaction(signals[i], &before[i], nullptr);
    signal = g_signalled;
    return pid > 0 ? status : -1;
}

// A directory removed with whatever files it holds, however the scope ends.
struct RemovedDirectory {
    explicit RemovedDirectory(const std::string& path) : path(path) {}
    ~RemovedDirectory() { Remove(); }
    void Remove() const {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    RemovedDirectory(const RemovedDirectory&) = delete;
    RemovedDirectory& operator=(const RemovedDirectory&) = delete;
    const std::string path;
};

// What the writer said, in one line: the system's reason where it gave one,
// else its last line, with the temporary's name put back to the output's.
std::string OneLine(std::string text, const std::string& temporary, const std::string& output) {
    static const char* const REASONS[] = {"No space left on device", "Disk quota exceeded", "Permission denied",
                                          "Read-only file system", "File too large", "Input/output error"};
    for (const char* reason : REASONS)
        if (text.find(reason) != std::string::npos) return std::string("cannot be written: ") + reason;
    // a name in the writer's directory is the output, to the user
    for (size_t at; (at = text.find(temporary)) != std::string::npos;) {
        size_t end = at + temporary.size();
        while (end < text.size() && text[end] != '\'' && text[end] != '"' && text[end] != ' ' && text[end] != ':' &&
               text[end] != ',' && text[end] != '\n')
            ++end;
        text.replace(at, end - at, output);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    std::string last = text.substr(text.rfind('\n') + 1);
    // the writer's own "gbn: FILE: ..." is already in our form
    for (size_t cut = text.size(); cut > 0;) {
        const size_t start = text.rfind('\n', cut - 1);
        const std::string line = text.substr(start == std::string::npos ? 0 : start + 1, cut - (start == std::string::npos ? 0 : start + 1));
        if (line.compare(0, 5, "gbn: ") == 0) {
            const size_t colon = line.find(": ", 5);
            return colon == std::string::npos ? line.substr(5) : line.substr(colon + 2);
        }
        if (start == std::string::npos) break;
        cut = start;
    }
    return last.empty() ? "the netCDF writer failed" : "the netCDF writer failed: " + last;
}
#endif

// netCDF is written by the Python package, so the CF layout is defined once
// and the plug-in and the 32-bit DLL carry no netCDF library.
int ToNetcdf(const std::string& input, const std::string& output) {
#if defined(_WIN32)
    (void)input;
    return Fail(Shown(output), "netCDF output needs the Python package, which this build has not");
#else
    std::unique_ptr<gbnclient::OutputFile> kept(new gbnclient::OutputFile());
    gbnclient::OutputFile& out = *kept;
    std::string why;
    if (!out.Begin(output, {input}, why)) return Fail(Shown(output), why);
    // The writer works in a directory of our own beside the output, so that
    // whatever it makes there (its temporaries under names of its own
    // choosing) goes with the directory.
    const std::string dir = out.path() + ".d";
    if (mkdir(dir.c_str(), 0700) != 0) return Fail(Shown(output), std::string("cannot be written: ") + std::strerror(errno));
    const RemovedDirectory removed(dir);
    const std::string target = dir + "/out.nc";
    std::string path = GBN_PYTHON_PATH;
    if (const char* old = std::getenv("PYTHONPATH"); old != nullptr && *old != 0) path += std::string(":") + old;
    setenv("PYTHONPATH", path.c_str(), 1);
    FilePtr errors(std::tmpfile());
    if (!errors) return Fail(Shown(output), std::string("cannot run the netCDF writer: ") + std::strerror(errno));
    const char* argv[] = {GBN_PYTHON, "-m", "gbn._netcdf", input.c_str(), target.c_str(), nullptr};
    int signal = 0;
    const int status = RunChild(argv, fileno(errors.get()), signal);
    if (signal != 0) {
        // the writer has ended: nothing of it can come back after this
        removed.Remove();
        kept.reset();
        std::signal(signal, SIG_DFL);
        std::raise(signal);
        return 128 + signal;
    }
    if (status == -1) return Fail(Shown(output), std::string("cannot run ") + GBN_PYTHON + " for the netCDF writer");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string said;
        std::rewind(errors.get());
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, errors.get())) > 0;) said.append(buffer, n);
        std::error_code ec;
        const uint64_t size = std::filesystem::file_size(input, ec);
        if (said.find("No space left") == std::string::npos && out.FullDisk(ec ? 0 : size))
            said += "\nNo space left on device";
        return Fail(Shown(output), OneLine(said, dir, Shown(output)));
    }
    if (std::rename(target.c_str(), out.path().c_str()) != 0)
        return Fail(Shown(output), std::string("cannot be written: ") + std::strerror(errno));
    if (!out.Commit(why)) return Fail(Shown(output), why);
    return 0;
#endif
}

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string FormatList() {
    std::string list;
    for (const OutputFormat& f : OutputFormats()) {
        std::string suffixes;
        for (const char* suffix : f.suffixes) suffixes += (suffixes.empty() ? "" : " or ") + std::string(suffix);
        list += (list.empty() ? "" : ", ") + suffixes + " (" + f.what + ", --to " + f.name + ")";
    }
    return list;
}

// The output's format: the one --to names, else the one its suffix says;
// standard output is GBN unless --to says otherwise. 0 or the usage status.
int ChooseFormat(const Args& args, const std::string& output, const OutputFormat*& chosen) {
    const std::vector<OutputFormat>& formats = OutputFormats();
    if (args.Has("--to")) {
        const std::string to = Lower(args.Get("--to"));
        for (const OutputFormat& f : formats) {
            bool match = to == f.name;
            for (const char* suffix : f.suffixes) match = match || to == suffix + 1;
            if (match) return chosen = &f, 0;
        }
        return UsageError("convert: --to " + Q(args.Get("--to")) + ": no such format; the formats are " + FormatList());
    }
    if (output == "-") return chosen = &formats.front(), 0;
    const std::string name = output.substr(output.find_last_of("/\\") + 1);
    const size_t dot = name.rfind('.');
    const std::string suffix = dot == std::string::npos || dot == 0 ? std::string() : Lower(name.substr(dot));
    for (const OutputFormat& f : formats)
        for (const char* known : f.suffixes)
            if (suffix == known) return chosen = &f, 0;
    return UsageError("convert: " + Q(output) + ": the output's format is told by its suffix: " + FormatList() +
                      "; name the output so, or give --to FORMAT");
}

}  // namespace

// The options of a CSV input, checked for form before any file is read.
int ParseCsvOptions(const Args& args, NamedNumbers& types, NamedNumbers& hits, char& delimiter) {
    if (int status = ParsePairs(args, "--type", types, 0, 255)) return status;
    for (const auto& t : types)
        if (!IsHostType(t.second))
            return UsageError("convert: --type " + t.first + "=" + std::to_string(t.second) +
                              ": not a host type code (1 to 8, 17, 18)");
    if (int status = ParsePairs(args, "--hits", hits, 1, INT16_MAX)) return status;
    if (args.Has("--max-gap")) {
        int64_t most;
        if (!ParseInteger(args.Get("--max-gap"), 1, INT32_MAX, most))
            return UsageError("convert: --max-gap needs a count of fids, 1 or more, got " + Q(args.Get("--max-gap")));
        if (!args.Has("--fill-gaps")) return UsageError("convert: --max-gap bounds --fill-gaps, which is not given");
    }
    return ParseDelimiter(args, delimiter);
}

int WriteGbnOutput(const ConvertJob& job) {
    const bool standardInput = job.input == "-";
    NamedNumbers types, hits;
    char delimiter = 0;
    if (int status = ParseCsvOptions(job.args, types, hits, delimiter)) return status;
    gbnclient::OutputFile out;
    std::string why;
    if (!out.Begin(job.output, standardInput ? std::vector<std::string>() : std::vector<std::string>{job.input}, why))
        return Fail(Shown(job.output), why);
    if (job.inputIsGbn) return FromGbn(job.plugin, job.args, out, job.stamp);
    FilePtr spool;
    if (job.readOnce) {
        if (int status = SpoolInput(job.input, spool)) return status;
        if (LooksLikeGbn(spool.get()))
            return Fail(standardInput ? "standard input" : Shown(job.input),
                        "holds a GBN file; convert reads GBN input from a file named by its path");
    }
    CsvConversion conversion(job.plugin, job.args, types, hits, out);
    conversion.ReadFrom(spool.get());
    conversion.Delimiter(delimiter);
    conversion.Stamp(job.stamp);
    return conversion.Run();
}

namespace {

int NeedsGbnInput(const ConvertJob& job, const std::string& what) {
    const std::string name = job.input == "-" ? "standard input" : Shown(job.input);
    if (job.readOnce)
        return Fail(name, what + " output is made from a GBN file named by its path, not read from a pipe");
    return Fail(name, what + " output is made from a GBN file; convert the CSV to GBN first");
}

}  // namespace

int WriteNetcdfOutput(const ConvertJob& job) {
    if (!job.inputIsGbn) return NeedsGbnInput(job, "netCDF");
    return ToNetcdf(job.input, job.output);
}

int WriteCsvOutput(const ConvertJob& job) {
    if (!job.inputIsGbn) return NeedsGbnInput(job, "CSV");
    Survey s;
    if (int status = OpenSurvey(job.input, s)) return status;
    std::vector<Pick> picks;
    if (int status = PickFields(s, "convert", job.args.Has("--fields"), job.args.Get("--fields"), true, picks))
        return status;
    std::vector<int> lines;
    if (int status = ChooseLines(s, LineChoice(), lines)) return status;
    return WriteDumpFile(s, picks, lines, job.output);
}

int WriteAsegOutput(const ConvertJob& job) {
    // the .dat and .dfn names are taken before the table; --to aseg alone cannot name three files
    if (IsAsegConvert(job.args)) return RunConvertAseg(job.plugin, job.args);
    return UsageError("convert: ASEG-GDF2 is three files named after OUT.dat (or OUT.dfn); give such a name");
}

int RunConvert(gbnclient::Plugin& plugin, const Args& args) {
    // ASEG-GDF2 in or out goes its own way
    if (IsAsegConvert(args)) return RunConvertAseg(plugin, args);
    const std::string& input = args.positional[0];
    const std::string& output = args.positional[1];
    const OutputFormat* format = nullptr;
    if (int status = ChooseFormat(args, output, format)) return status;
    {
        NamedNumbers types, hits;
        char delimiter = 0;
        if (int status = ParseCsvOptions(args, types, hits, delimiter)) return status;
    }
    int64_t stamp;
    if (int status = CheckSourceDateEpoch(stamp)) return status;

    const bool standardInput = input == "-";
    std::error_code ec;
    if (!standardInput && !std::filesystem::exists(input, ec)) return Fail(Shown(input), "no such file");
    // a pipe, a FIFO or a device is read once, and not probed: probing would eat its first bytes
    const bool readOnce = standardInput || !std::filesystem::is_regular_file(input, ec);
    if (!standardInput && std::filesystem::is_directory(input, ec)) return Fail(Shown(input), "is a directory");
    const bool gbn = !readOnce && plugin.IsGbn(input);
    if (gbn)
        for (const char* option : {"--type", "--hits", "--rename", "--lossy", "--delimiter", "--fill-gaps", "--max-gap", "--schema", "--like"})
            if (args.Has(option)) return UsageError(std::string("convert: ") + option + " applies to CSV input only");
    return format->write(ConvertJob{plugin, args, input, output, gbn, readOnce, stamp});
}
