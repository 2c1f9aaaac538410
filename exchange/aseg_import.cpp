// The .dat into a GBN file: a first pass for the lines, the types and every
// refusal, then a second that hands the core writer one line at a time.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <system_error>

#include "exchange/aseg.h"
#include "exchange/aseg_text.h"
#include "gbn/core/class_table.h"
#include "gbn/core/file.h"
#include "gbn/core/host_codes.h"

namespace gbn {
namespace exchange {

namespace {

namespace core = gbn::core;

const int64_t EXACT_IN_DOUBLE = int64_t(1) << 53;
const size_t NAME_BYTES = 31;   // what a GBN reader keeps of a name
const size_t LABEL_BYTES = 127;

std::string Q(std::string_view t) { return "'" + Shown(t) + "'"; }

enum Key { KEY_LINE, KEY_TYPE, KEY_FLIGHT, KEY_DATE, KEY_FID, KEYS };
const char* const KEY_OPTION[KEYS] = {"--line", "", "--flight", "--date", "--fid"};
const std::vector<std::vector<const char*>> KEY_NAMES = {
    {"LINE", "LINE_NO", "LINENUMBER", "FLTLINE", "FLIGHTLINE"},
    {"LINE_TYPE"},
    {"FLIGHT", "FLT", "FLIGHT_NO"},
    {"DATE"},
    {"FID", "FIDUCIAL"},
};

// Where one value of a record stands.
struct Slot {
    int field;   // index in State::fields
    int offset;  // columns before it, after the tag
    int width;
    bool text;
};

// What the first pass learns of a field of the definition.
struct FieldState {
    const AsegField* def = nullptr;
    int firstSlot = 0;
    bool dropped = false;  // a text field, under --lossy
    int64_t minimum = INT64_MAX, maximum = INT64_MIN;
    bool floatKeeps = true;
    int64_t nulls = 0;
    int64_t rounded = 0;
    int hostType = 0;
    int channel = -1;  // among the channels written
};

struct LinePlan {
    int32_t number = 0, type = 0, flight = 1, date = 0, startFid = 0;
    int64_t rows = 0;
    int64_t firstRecord = 0;
};

int DaysInMonth(int year, int month) {
    static const int DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : DAYS[month - 1];
}

// YYYYMMDD, or YYMMDD of 19YY (from 50) or 20YY, a day of the calendar.
bool CalendarDate(int64_t v, int32_t& date) {
    if (v < 0) return false;
    int64_t year = v / 10000, month = v / 100 % 100, day = v % 100;
    if (v < 1000000) year += year >= 50 ? 1900 : 2000;
    else if (v > 99991231) return false;
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(static_cast<int>(year), static_cast<int>(month)))
        return false;
    date = static_cast<int32_t>(year * 10000 + month * 100 + day);
    return true;
}

bool WholeInt32(const Number& n, int32_t& out) {
    if (!std::isfinite(n.value) || n.value != std::floor(n.value) || n.value < INT32_MIN || n.value > INT32_MAX)
        return false;
    out = static_cast<int32_t>(n.value);
    return true;
}

int CoordinateClass(const std::string& name) {
    const std::string u = Upper(name);
    for (const char* p : {"EASTING", "NORTHING", "X", "Y", "EAST", "NORTH"})
        if (u == p) return GbnClassCode("PCS");
    for (const char* g : {"LONGITUDE", "LATITUDE", "LON", "LAT", "LONG"})
        if (u == g) return GbnClassCode("GCS");
    return 0;
}

// The name a .prj (WKT) gives its coordinate system.
std::string WktName(const std::string& text) {
    for (const char* key : {"PROJCS[", "PROJCRS[", "GEOGCS[", "GEOGCRS[", "COMPD_CS["}) {
        const size_t at = Upper(text).find(key);
        if (at == std::string::npos) continue;
        const size_t open = text.find('"', at);
        const size_t close = open == std::string::npos ? open : text.find('"', open + 1);
        if (close != std::string::npos) return text.substr(open + 1, close - open - 1);
    }
    return std::string();
}

// The coordinate system a .met names: the value of a line whose key speaks of one.
std::string MetName(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const size_t cut = line.find_first_of(":=");
        if (cut == std::string::npos) continue;
        const std::string key = Upper(Trim(line.substr(0, cut)));
        if (key.find("COORDINATE") == std::string::npos && key.find("PROJECTION") == std::string::npos) continue;
        const std::string value(Trim(std::string_view(line).substr(cut + 1)));
        if (!value.empty()) return value;
    }
    return std::string();
}

std::string ReadSmallFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string text;
    char buffer[4096];
    while (in && text.size() < (1u << 20)) {
        in.read(buffer, sizeof buffer);
        text.append(buffer, static_cast<size_t>(in.gcount()));
    }
    return text;
}

template <class T>
void Put(unsigned char* at, T v) {
    std::memcpy(at, &v, sizeof v);
}

}  // namespace

struct AsegImport::State {
    AsegDefinition def;
    std::string datPath, dfnPath;
    AsegImportOptions options;
    AsegNote note;
    std::vector<FieldState> fields;  // the data fields but the tag, in order
    std::vector<Slot> slots;
    int rowWidth = 0;
    int key[KEYS] = {-1, -1, -1, -1, -1};
    bool fidIsKey = true, dateIsKey = true;
    int64_t fidBreak = 0, dateBreak = 0;  // first records that made them channels
    std::vector<LinePlan> lines;
    std::vector<AsegChannelPlan> channels;
    std::vector<int> channelField;  // field of each channel
    bool blankSeparated = false;
    bool blankSaid = false;
    int64_t fixedRows = 0;
    std::string projection;
    int64_t rows = 0;
    std::vector<Number> values;  // of the record at hand, one per slot
    std::vector<std::pair<int, int>> columns;  // where each stood
    std::vector<std::string_view> texts;       // and as what

    // --- the records ---

    bool Fail(AsegError& error, int64_t record, int first, int last, std::string text) {
        error.file = datPath;
        error.record = record;
        error.firstColumn = first;
        error.lastColumn = last;
        error.text = std::move(text);
        return false;
    }

    std::string FieldText(const Slot& s) const {
        const AsegField& f = *fields[static_cast<size_t>(s.field)].def;
        std::string name = f.name;
        if (f.repeat > 1) name += "[" + std::to_string((&s - slots.data()) - fields[static_cast<size_t>(s.field)].firstSlot) + "]";
        return "field " + Q(name);
    }

    enum class Row { Data, Skip, Bad };

    // The values of one record, by the columns of the definition, else by
    // the blanks between them.
    Row ParseRecord(std::string_view record, int64_t at, AsegError& error) {
        size_t content = record.size();
        while (content > 0 && IsBlank(record[content - 1])) --content;
        if (content == 0) return Row::Skip;
        int base = 0;
        if (record.size() >= 4) {
            bool letters = true;
            for (int i = 0; i < 4; ++i) {
                const char c = record[static_cast<size_t>(i)];
                letters = letters && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'));
            }
            if (letters) {
                const std::string tag = Upper(record.substr(0, 4));
                if (tag != "DATA") {
                    bool other = tag == "COMM";
                    for (const std::string& o : def.otherTypes) other = other || o.compare(0, 4, tag) == 0;
                    if (other) {
                        if (tag == "PROJ" && projection.empty()) projection = std::string(Trim(record.substr(4)));
                        return Row::Skip;
                    }
                } else {
                    base = 4;
                }
            }
        }
        const std::string_view body = record.substr(static_cast<size_t>(base), content - static_cast<size_t>(base));
        if (blankSeparated) {
            if (ByBlanks(body, base, at, error, nullptr)) return Row::Data;
            if (!error.text.empty()) return Row::Bad;
        }
        AsegError fixed;
        if (ByColumns(body, base, at, fixed)) return ++fixedRows, Row::Data;
        if (!blankSeparated) {
            bool counted = false;
            if (ByBlanks(body, base, at, error, &counted)) {
                blankSeparated = true;
                if (!blankSaid) {
                    blankSaid = true;
                    note(Shown(datPath) + ": the values do not stand in the definition's columns; the file is read "
                                          "as blank-separated (from line " + std::to_string(at) + ")");
                }
                return Row::Data;
            }
            // the right count of values, one of them bad, in a file not yet seen in columns: that is the fault
            if (counted && fixedRows == 0) return Row::Bad;
        }
        error = fixed;
        return Row::Bad;
    }

    bool Scan(std::string_view text, const Slot& s, int first, int last, int64_t at, AsegError& error, Number& n) {
        const NumberStatus status = ScanNumber(text, n);
        if (status == NumberStatus::Ok) return true;
        if (status == NumberStatus::OutOfRange)
            return Fail(error, at, first, last, FieldText(s) + ": " + Q(text) + " is out of range");
        return Fail(error, at, first, last, FieldText(s) + ": " + Q(text) + " is not a number");
    }

    bool ByColumns(std::string_view body, int base, int64_t at, AsegError& error) {
        if (static_cast<int64_t>(body.size()) > rowWidth)
            return Fail(error, at, base + rowWidth + 1, base + static_cast<int>(body.size()),
                        "the record is longer than the definition's " + std::to_string(rowWidth) + " columns");
        for (size_t i = 0; i < slots.size(); ++i) {
            const Slot& s = slots[i];
            const int first = base + s.offset + 1, last = base + s.offset + s.width;
            columns[i] = {first, last};
            if (static_cast<size_t>(s.offset) >= body.size())
                return Fail(error, at, first, last, "the record is too short: it ends before " + FieldText(s));
            if (s.text) continue;
            const std::string_view t = Trim(body.substr(static_cast<size_t>(s.offset), static_cast<size_t>(s.width)));
            if (t.empty()) return Fail(error, at, first, last, FieldText(s) + " has no value");
            texts[i] = t;
            if (!Scan(t, s, first, last, at, error, values[i])) return false;
        }
        return true;
    }

    // `counted`, when given, says whether the count of values was right.
    bool ByBlanks(std::string_view body, int base, int64_t at, AsegError& error, bool* counted) {
        size_t i = 0;
        const size_t n = body.size();
        std::vector<std::pair<size_t, size_t>>& found = m_tokens;
        found.clear();
        while (i < n) {
            while (i < n && IsBlank(body[i])) ++i;
            if (i == n) break;
            const size_t from = i;
            while (i < n && !IsBlank(body[i])) ++i;
            found.emplace_back(from, i);
            if (found.size() > slots.size()) break;
        }
        if (found.size() != slots.size()) {
            if (counted) *counted = false;
            error.text.clear();
            return false;
        }
        if (counted) *counted = true;
        for (size_t k = 0; k < slots.size(); ++k) {
            const int first = base + static_cast<int>(found[k].first) + 1, last = base + static_cast<int>(found[k].second);
            columns[k] = {first, last};
            texts[k] = body.substr(found[k].first, found[k].second - found[k].first);
            if (slots[k].text) continue;
            if (!Scan(body.substr(found[k].first, found[k].second - found[k].first), slots[k], first, last, at, error,
                      values[k]))
                return false;
        }
        return true;
    }
    std::vector<std::pair<size_t, size_t>> m_tokens;

    // --- the keys of a record ---

    struct Keys {
        int32_t line = 0, type = 0, flight = 1, date = 0;
        bool dateValid = true;
        const Number* fid = nullptr;
    };

    const Slot& KeySlot(int k) const { return slots[static_cast<size_t>(fields[static_cast<size_t>(key[k])].firstSlot)]; }
    const Number& KeyValue(int k) const { return values[static_cast<size_t>(fields[static_cast<size_t>(key[k])].firstSlot)]; }

    bool KeyInt(int k, int32_t& out, int64_t at, AsegError& error) {
        if (key[k] < 0) return true;
        const Number& n = KeyValue(k);
        if (WholeInt32(n, out)) return true;
        const auto& where = columns[static_cast<size_t>(fields[static_cast<size_t>(key[k])].firstSlot)];
        return Fail(error, at, where.first, where.second, FieldText(KeySlot(k)) + ": " + Q(texts[static_cast<size_t>(fields[static_cast<size_t>(key[k])].firstSlot)]) +
                                         " is not a whole number of 32 bits, as a line header holds");
    }

    bool RecordKeys(int64_t at, Keys& keys, AsegError& error) {
        if (!KeyInt(KEY_LINE, keys.line, at, error) || !KeyInt(KEY_TYPE, keys.type, at, error) ||
            !KeyInt(KEY_FLIGHT, keys.flight, at, error))
            return false;
        if (key[KEY_DATE] >= 0) {
            const FieldState& f = fields[static_cast<size_t>(key[KEY_DATE])];
            const Number& n = KeyValue(KEY_DATE);
            if (f.def->hasNull && n.value == f.def->null) {
                keys.date = 0;
            } else if (n.value == 0) {
                keys.date = 0;
            } else if (n.value != std::floor(n.value) || !CalendarDate(static_cast<int64_t>(n.value), keys.date)) {
                const auto& where = columns[static_cast<size_t>(f.firstSlot)];
                return Fail(error, at, where.first, where.second, FieldText(KeySlot(KEY_DATE)) + ": " + Q(texts[static_cast<size_t>(f.firstSlot)]) +
                                                 " is not a calendar date (YYYYMMDD or YYMMDD)");
            }
        }
        if (key[KEY_FID] >= 0) keys.fid = &KeyValue(KEY_FID);
        if (keys.type == 1 || keys.type == INT32_MIN)
            return Fail(error, at, 0, 0, "line type " + std::to_string(keys.type) + " cannot be stored: GBN reads it back as another type");
        if (keys.flight == 0) return Fail(error, at, 0, 0, "flight 0 cannot be stored: GBN reads it back as flight 9999");
        return true;
    }

    // --- the first pass ---

    bool FindKeys(AsegError& error) {
        const std::string* named[KEYS] = {&options.line, nullptr, &options.flight, &options.date, &options.fid};
        for (int k = 0; k < KEYS; ++k) {
            const bool given = named[k] != nullptr && !named[k]->empty();
            for (size_t i = 0; i < fields.size() && key[k] < 0; ++i) {
                const std::string& name = fields[i].def->name;
                bool taken = false;
                for (int j = 0; j < k; ++j) taken = taken || key[j] == static_cast<int>(i);
                if (taken) continue;
                if (given) {
                    if (SameNoCase(name, *named[k])) key[k] = static_cast<int>(i);
                } else {
                    for (const char* candidate : KEY_NAMES[static_cast<size_t>(k)])
                        if (SameNoCase(name, candidate)) key[k] = static_cast<int>(i);
                }
            }
            if (given && key[k] < 0)
                return Fail(error, 0, 0, 0, std::string(KEY_OPTION[k]) + " " + Q(*named[k]) + ": the definition " +
                                                Shown(dfnPath) + " has no such field");
            if (key[k] < 0) continue;
            const AsegField& f = *fields[static_cast<size_t>(key[k])].def;
            if (f.kind == AsegKind::Text || f.repeat != 1) {
                error.file = dfnPath;
                error.record = f.record;
                error.firstColumn = error.lastColumn = 0;
                error.text = "field " + Q(f.name) + " (" + f.letter + std::to_string(f.width) + (f.repeat > 1 ? ", repeated" : "") +
                             ") cannot give the line header its numbers: a key field holds one number per record";
                return false;
            }
        }
        if (key[KEY_LINE] < 0)
            return Fail(error, 0, 0, 0, "no line field (LINE, LINE_NO, LINENUMBER, FLTLINE or FLIGHTLINE) in " +
                                            Shown(dfnPath) + "; name it with --line NAME");
        return true;
    }

    bool Layout(AsegError& error) {
        for (const AsegField& f : def.fields) {
            if (f.tag) continue;
            FieldState s;
            s.def = &f;
            s.firstSlot = static_cast<int>(slots.size());
            if (f.kind == AsegKind::Text) {
                if (!options.lossy) {
                    error.file = dfnPath;
                    error.record = f.record;
                    error.firstColumn = error.lastColumn = 0;
                    error.text = "field " + Q(f.name) + " is text (A" + std::to_string(f.width) +
                                 "); a GBN channel holds numbers only; --lossy drops it";
                    return false;
                }
                s.dropped = true;
                note(Shown(dfnPath) + ": text field " + Q(f.name) + " dropped (--lossy)");
            }
            for (int r = 0; r < f.repeat; ++r) {
                slots.push_back({static_cast<int>(fields.size()), rowWidth, f.width, f.kind == AsegKind::Text});
                if (rowWidth > INT32_MAX - f.width) return Fail(error, 0, 0, 0, "the definition's records are too wide");
                rowWidth += f.width;
            }
            fields.push_back(s);
        }
        values.assign(slots.size(), Number());
        columns.assign(slots.size(), std::pair<int, int>(0, 0));
        texts.assign(slots.size(), std::string_view());
        return true;
    }

    // What one record's values tell of their fields' types.
    bool Learn(int64_t at, AsegError& error) {
        for (size_t i = 0; i < slots.size(); ++i) {
            const Slot& s = slots[i];
            if (s.text) continue;
            FieldState& f = fields[static_cast<size_t>(s.field)];
            const Number& n = values[i];
            const int first = columns[i].first, last = columns[i].second;
            const bool isNull = f.def->hasNull && n.value == f.def->null;
            if (f.def->kind == AsegKind::Integer) {
                if (!n.integral)
                    return Fail(error, at, first, last, FieldText(s) + ": " + Q(texts[i]) + " is not an integer (format I" +
                                                     std::to_string(f.def->width) + ")");
                if (n.integer > EXACT_IN_DOUBLE || n.integer < -EXACT_IN_DOUBLE)
                    return Fail(error, at, first, last, FieldText(s) + ": " + std::to_string(n.integer) +
                                                     " is out of range: a GBN channel holds integers to 2^53 exactly");
                if (isNull) ++f.nulls;
                f.minimum = std::min(f.minimum, n.integer);
                f.maximum = std::max(f.maximum, n.integer);
                continue;
            }
            if (isNull) continue;
            if (f.floatKeeps) f.floatKeeps = FloatKeeps(n, static_cast<float>(n.value));
            if (!DoubleKeeps(n)) {
                if (!options.lossy)
                    return Fail(error, at, first, last, FieldText(s) + ": " + Q(texts[i]) + " has more digits than a "
                                                     "float64 keeps; --lossy rounds it");
                ++f.rounded;
            }
        }
        return true;
    }

    bool First(AsegError& error) {
        RecordReader reader;
        std::string why;
        if (!reader.Open(datPath, why)) return Fail(error, 0, 0, 0, "cannot be read: " + why);
        std::set<std::pair<int32_t, int32_t>> seen;
        int32_t lastFid = 0;
        int32_t lineDate = 0;
        std::string_view record;
        while (reader.Next(record)) {
            const int64_t at = reader.record();
            const Row row = ParseRecord(record, at, error);
            if (row == Row::Skip) continue;
            if (row == Row::Bad) return false;
            if (!Learn(at, error)) return false;
            Keys keys;
            if (!RecordKeys(at, keys, error)) return false;
            int32_t fid = 0;
            const bool wholeFid = keys.fid != nullptr && WholeInt32(*keys.fid, fid);
            if (lines.empty() || lines.back().number != keys.line || lines.back().type != keys.type) {
                if (!seen.insert({keys.line, keys.type}).second) {
                    int64_t first = 0;
                    for (const LinePlan& l : lines)
                        if (l.number == keys.line && l.type == keys.type) first = l.firstRecord;
                    return Fail(error, at, 0, 0, "line " + std::to_string(keys.line) + " appears again; its rows began on line " +
                                                     std::to_string(first) + ": the rows of a line must stand together");
                }
                LinePlan l;
                l.number = keys.line;
                l.type = keys.type;
                l.flight = keys.flight;
                l.date = lineDate = keys.date;
                l.firstRecord = at;
                l.startFid = fid;
                lines.push_back(l);
                if (fidIsKey && !wholeFid) fidIsKey = false, fidBreak = at;
            } else {
                const LinePlan& l = lines.back();
                if (keys.flight != l.flight)
                    return Fail(error, at, 0, 0, "flight " + std::to_string(keys.flight) + " within line " +
                                                     std::to_string(l.number) + " of flight " + std::to_string(l.flight) +
                                                     " (from line " + std::to_string(l.firstRecord) + "): a line belongs to one flight");
                if (dateIsKey && keys.date != lineDate) dateIsKey = false, dateBreak = at;
                if (fidIsKey && (!wholeFid || int64_t(fid) != int64_t(lastFid) + 1)) fidIsKey = false, fidBreak = at;
            }
            lastFid = fid;
            LinePlan& l = lines.back();
            ++l.rows;
            ++rows;
            if (l.rows > INT32_MAX || int64_t(l.startFid) + l.rows - 1 > INT32_MAX)
                return Fail(error, at, 0, 0, "line " + std::to_string(l.number) + " has more rows than a GBN line holds");
        }
        if (reader.failed()) return Fail(error, reader.record() + 1, 0, 0, "read error");
        if (lines.empty()) return Fail(error, 0, 0, 0, "no data records: a GBN file needs at least one line");
        return true;
    }

    int ChooseType(const FieldState& f) const {
        if (f.def->kind == AsegKind::Real) return f.floatKeeps ? core::HOST_FLOAT32 : core::HOST_FLOAT64;
        if (f.minimum > f.maximum) return core::HOST_INT8;
        if (f.minimum >= INT8_MIN && f.maximum <= INT8_MAX) return core::HOST_INT8;
        if (f.minimum >= INT16_MIN && f.maximum <= INT16_MAX) return core::HOST_INT16;
        if (f.minimum >= 0 && f.maximum <= UINT16_MAX) return core::HOST_UINT16;
        if (f.minimum >= INT32_MIN && f.maximum <= INT32_MAX) return core::HOST_INT32;
        return core::HOST_FLOAT64;
    }

    void FindProjection() {
        if (!projection.empty()) return;
        namespace fs = std::filesystem;
        std::error_code ec;
        const fs::path dat(datPath);
        fs::path dir = dat.parent_path();
        if (dir.empty()) dir = ".";
        for (const char* ext : {".prj", ".met"}) {
            for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
                const fs::path name = it->path().filename();
                if (name.stem() != dat.stem() || !SameNoCase(name.extension().string(), ext)) continue;
                const std::string text = ReadSmallFile(it->path().string());
                projection = ext[1] == 'p' ? WktName(text) : MetName(text);
                if (!projection.empty()) return;
            }
        }
    }

    bool Plan(AsegError& error) {
        if (key[KEY_FID] >= 0 && !fidIsKey)
            note(Shown(datPath) + ":" + std::to_string(fidBreak) + ": fiducial " + Q(fields[static_cast<size_t>(key[KEY_FID])].def->name) +
                 " is not whole numbers rising by one along each line: the rows are numbered from 0 on each line "
                 "and the fiducial is kept as a channel");
        if (key[KEY_FID] < 0) fidIsKey = false;
        if (key[KEY_DATE] >= 0 && !dateIsKey) {
            note(Shown(datPath) + ":" + std::to_string(dateBreak) + ": the date changes within a line: it is kept as a "
                                                                     "channel, and the lines have no date");
            for (LinePlan& l : lines) l.date = 0;
        }
        if (!fidIsKey)
            for (LinePlan& l : lines) l.startFid = 0;
        std::map<int32_t, int32_t> flightDates;
        std::set<int32_t> told;
        for (const LinePlan& l : lines) {
            const auto f = flightDates.emplace(l.flight, l.date);
            if (f.first->second != l.date && told.insert(l.flight).second && told.size() <= 3)
                note(Shown(datPath) + ": flight " + std::to_string(l.flight) + " has lines of the dates " +
                     std::to_string(f.first->second) + " and " + std::to_string(l.date) +
                     ": GBN readers show a flight's first date, and each line header keeps its own");
        }
        FindProjection();
        for (size_t i = 0; i < fields.size(); ++i) {
            FieldState& f = fields[i];
            const int k = static_cast<int>(i);
            const bool isKey = k == key[KEY_LINE] || k == key[KEY_TYPE] || k == key[KEY_FLIGHT] ||
                               (k == key[KEY_DATE] && dateIsKey) || (k == key[KEY_FID] && fidIsKey);
            if (isKey || f.dropped) continue;
            const AsegField& d = *f.def;
            error.file = dfnPath;
            error.record = d.record;
            error.firstColumn = error.lastColumn = 0;
            for (const char c : d.name)
                if (IsBlank(c) || static_cast<unsigned char>(c) < 0x20)
                    return error.text = "field " + Q(d.name) + ": a GBN channel name holds no blanks", false;
            if (d.name.size() > NAME_BYTES)
                return error.text = "field " + Q(d.name) + ": a GBN channel name is at most 31 bytes", false;
            if (d.repeat > INT16_MAX)
                return error.text = "field " + Q(d.name) + ": a GBN channel holds at most 32767 values per fid", false;
            error = AsegError();
            f.hostType = ChooseType(f);
            if (f.nulls > 0)
                note(Shown(datPath) + ": field " + Q(d.name) + ": " + std::to_string(f.nulls) + " null" +
                     (f.nulls == 1 ? "" : "s") + " (" + d.nullText + ") kept as the value, since an integer channel holds no NaN");
            if (f.rounded > 0)
                note(Shown(datPath) + ": field " + Q(d.name) + ": " + std::to_string(f.rounded) +
                     " values rounded to float64 (--lossy)");
            AsegChannelPlan p;
            p.field = k;
            core::WriterChannel& c = p.channel;
            c.name = d.name;
            c.hostType = f.hostType;
            c.valueBytes = core::HostTypeBytes(f.hostType);
            c.hitsPerFid = 1;
            c.arrayWidth = d.repeat;
            c.showWidth = d.width;
            c.showDecimals = d.decimals;
            c.classCode = CoordinateClass(d.name);
            c.comment = d.label;
            if (c.comment.size() > LABEL_BYTES) {
                c.comment.resize(LABEL_BYTES);
                note(Shown(dfnPath) + ": field " + Q(d.name) + ": its NAME is cut to the 127 bytes a LABEL holds");
            }
            if (!d.units.empty()) c.attributes.emplace_back("UNITS", d.units.substr(0, LABEL_BYTES));
            if (c.classCode != 0 && !projection.empty()) c.attributes.emplace_back("_PJ_NAME", projection.substr(0, LABEL_BYTES));
            f.channel = static_cast<int>(channels.size());
            channels.push_back(std::move(p));
        }
        if (channels.empty())
            return Fail(error, 0, 0, 0, "no field to write besides the line, flight, date and fiducial");
        return true;
    }
};

// --- the second pass: one line at a time to the core writer ---

namespace {

class DatLines final : public core::LineSource {
public:
    DatLines(AsegImport::State& s, AsegError& error) : m(s), m_error(error) {
        m_buffers.resize(m.channels.size());
    }
    bool Open() {
        std::string why;
        if (m_reader.Open(m.datPath, why)) return true;
        m_error.file = m.datPath;
        m_error.text = "cannot be read: " + why;
        return false;
    }

    Next NextLine(core::WriterLine& line) override {
        if (m_line == m.lines.size()) {
            std::string_view record;
            while (m_reader.Next(record)) {
                const AsegImport::State::Row row = m.ParseRecord(record, m_reader.record(), m_error);
                if (row != AsegImport::State::Row::Skip) return Changed();
            }
            return Next::End;
        }
        const LinePlan& l = m.lines[m_line];
        for (size_t c = 0; c < m.channels.size(); ++c) {
            const core::WriterChannel& ch = m.channels[c].channel;
            m_buffers[c].resize(static_cast<size_t>(l.rows) * static_cast<size_t>(ch.arrayWidth) * static_cast<size_t>(ch.valueBytes));
        }
        std::string_view record;
        for (int64_t r = 0; r < l.rows;) {
            if (!m_reader.Next(record)) return Changed();
            const int64_t at = m_reader.record();
            const AsegImport::State::Row row = m.ParseRecord(record, at, m_error);
            if (row == AsegImport::State::Row::Skip) continue;
            if (row == AsegImport::State::Row::Bad) return Next::Failed;
            AsegImport::State::Keys keys;
            if (!m.RecordKeys(at, keys, m_error)) return Next::Failed;
            if (keys.line != l.number || keys.type != l.type) return Changed();
            Store(static_cast<size_t>(r));
            ++r;
        }
        line.head = core::WriterLineHeader(l.number, l.type, l.flight, l.date);
        line.startFid = l.startFid;
        line.endFid = static_cast<int32_t>(l.startFid + l.rows - 1);
        ++m_line;
        return Next::Line;
    }

    bool ReadValues(int channel, const core::WriterLine&, void* out, size_t bytes) override {
        const std::vector<unsigned char>& b = m_buffers[static_cast<size_t>(channel)];
        if (bytes != b.size()) return false;
        std::memcpy(out, b.data(), bytes);
        return true;
    }

private:
    Next Changed() {
        if (m_error.text.empty()) {
            m_error.file = m.datPath;
            m_error.record = 0;
            m_error.text = "changed while it was read";
        }
        return Next::Failed;
    }

    void Store(size_t row) {
        for (size_t c = 0; c < m.channels.size(); ++c) {
            const AsegImport::State& s = m;
            const FieldState& f = s.fields[static_cast<size_t>(s.channels[c].field)];
            const core::WriterChannel& ch = s.channels[c].channel;
            unsigned char* at = m_buffers[c].data() + row * static_cast<size_t>(ch.arrayWidth) * static_cast<size_t>(ch.valueBytes);
            for (int k = 0; k < ch.arrayWidth; ++k, at += ch.valueBytes) {
                const Number& n = s.values[static_cast<size_t>(f.firstSlot + k)];
                const bool isNull = f.def->kind == AsegKind::Real && f.def->hasNull && n.value == f.def->null;
                switch (ch.hostType) {
                case core::HOST_INT8: Put(at, static_cast<int8_t>(n.integer)); break;
                case core::HOST_INT16: Put(at, static_cast<int16_t>(n.integer)); break;
                case core::HOST_UINT16: Put(at, static_cast<uint16_t>(n.integer)); break;
                case core::HOST_INT32: Put(at, static_cast<int32_t>(n.integer)); break;
                case core::HOST_FLOAT32:
                    Put(at, isNull ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(n.value));
                    break;
                default:
                    Put(at, isNull ? std::numeric_limits<double>::quiet_NaN()
                                   : f.def->kind == AsegKind::Integer ? static_cast<double>(n.integer) : n.value);
                    break;
                }
            }
        }
    }

    AsegImport::State& m;
    AsegError& m_error;
    RecordReader m_reader;
    size_t m_line = 0;
    std::vector<std::vector<unsigned char>> m_buffers;
};

}  // namespace

AsegImport::AsegImport() : m(new State) {}
AsegImport::~AsegImport() = default;

const std::vector<AsegChannelPlan>& AsegImport::channels() const { return m->channels; }
int64_t AsegImport::lineCount() const { return static_cast<int64_t>(m->lines.size()); }
int64_t AsegImport::rowCount() const { return m->rows; }

bool AsegImport::Scan(const std::string& datPath, const std::string& dfnPath, const AsegImportOptions& options,
                      const AsegNote& note, AsegError& error) {
    error = AsegError();
    try {
        m.reset(new State);
        m->datPath = datPath;
        m->dfnPath = dfnPath;
        m->options = options;
        m->note = note ? note : [](const std::string&) {};
        if (!ReadAsegDefinition(dfnPath, m->def, error)) return false;
        return m->Layout(error) && m->FindKeys(error) && m->First(error) && m->Plan(error);
    } catch (const std::bad_alloc&) {
        error.file = datPath;
        error.text = "out of memory";
        return false;
    }
}

bool AsegImport::Write(core::ByteSink& sink, const core::HeaderStamp& stamp, AsegError& error) {
    error = AsegError();
    try {
        std::vector<core::WriterChannel> channels;
        for (const AsegChannelPlan& p : m->channels) channels.push_back(p.channel);
        // the second pass starts where the first did
        m->blankSeparated = false;
        m->blankSaid = true;
        m->fixedRows = 0;
        DatLines lines(*m, error);
        if (!lines.Open()) return false;
        const core::WriteError e = core::WriteFile(sink, stamp, channels, lines);
        if (e.ok()) return true;
        if (error.text.empty()) {
            error.file = stamp.source;
            error.text = e.text.empty() ? "cannot be written" : e.text;
        }
        return false;
    } catch (const std::bad_alloc&) {
        error.file = m->datPath;
        error.text = "out of memory";
        return false;
    }
}

bool CheckWrittenGbn(const std::string& path, size_t channels, int64_t lines, int64_t rows, AsegError& error) {
    core::FileSource source;
    error = AsegError();
    error.file = path;
    if (!source.Open(path)) return error.text = "cannot be read back", false;
    core::File file;
    core::Error e;
    if (!file.Open(source, e)) return error.text = std::string("does not read back: ") + e.text, false;
    if (file.channels().size() != channels || static_cast<int64_t>(file.lines().size()) != lines || file.rows() != rows)
        return error.text = "does not read back to what was written", false;
    error = AsegError();
    return true;
}

}  // namespace exchange
}  // namespace gbn
