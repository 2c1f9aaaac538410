// The .dat into a GBN file: a first pass for the lines, the types and every
// refusal, then a second that hands the core writer one line at a time.
#include <algorithm>
#include <climits>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <system_error>

#include "exchange/aseg.h"
#include "exchange/aseg_text.h"
#include "gbn/core/class_table.h"
#include "gbn/core/file.h"
#include "gbn/core/host_codes.h"
#include "gbn/core/threads.h"

namespace gbn {
namespace exchange {

namespace {

namespace core = gbn::core;

// Up to 2^53 each whole number has its own double; 2^53 + 1 does not. Learn refuses integers
// beyond this, because one that does not fit 32 bits is stored as a float64.
const int64_t EXACT_IN_DOUBLE = int64_t(1) << 53;
const size_t NAME_BYTES = 31;   // what a GBN reader keeps of a name
// A longer label is cut with a note, while a name over its own limit is refused.
const size_t LABEL_BYTES = 127;

std::string Q(std::string_view t) { return "'" + Shown(t) + "'"; }

// The order matters: it indexes KEY_OPTION, KEY_NAMES and State::key, and FindKeys lets an earlier
// key claim a field before a later one. KEYS is the count.
enum Key { KEY_LINE, KEY_TYPE, KEY_FLIGHT, KEY_DATE, KEY_FID, KEYS };
// The line type has no option and is found by its name alone.
const char* const KEY_OPTION[KEYS] = {"--line", "", "--flight", "--date", "--fid"};
// Names are compared without regard to case. The order of the fields decides and not the order in
// these lists: if FLTLINE stands before LINE in the definition, FLTLINE is the line.
const std::vector<std::vector<const char*>> KEY_NAMES = {
    {"LINE", "LINE_NO", "LINENUMBER", "FLTLINE", "FLIGHTLINE"},
    {"LINE_TYPE"},
    {"FLIGHT", "FLT", "FLIGHT_NO"},
    {"DATE"},
    {"FID", "FIDUCIAL"},
};

// Where one value of a record stands.
struct Slot {
    // A repeated field has one slot for each of its values, all with the same index here.
    int field;   // index in State::fields
    int offset;  // columns before it, after the tag
    int width;
    bool text;
};

// What the first pass learns of a field of the definition.
struct FieldState {
    // Points into the State's own definition, so that list must not change once Layout has run.
    const AsegField* def = nullptr;
    // The values of the field stand in the slots from here on, as many as its repeat count.
    int firstSlot = 0;
    bool dropped = false;  // a text field, under --lossy
    // Minimum above maximum means that no integer has been seen; the first one sets both.
    int64_t minimum = INT64_MAX, maximum = INT64_MIN;
    bool floatKeeps = true;
    // Counted for integer fields only, where a null stays as a number. In a real field it becomes
    // NaN.
    int64_t nulls = 0;
    int64_t rounded = 0;
    int hostType = 0;
    int channel = -1;  // among the channels written
};

// What the second pass needs to find a line's records again, write its header and check its row
// count. Flight 1 stands where the file has no flight field.
struct LinePlan {
    int32_t number = 0, type = 0, flight = 1, date = 0, startFid = 0;
    int64_t rows = 0;
    // Counted from the start of the whole file, for use in messages.
    int64_t firstRecord = 0;
    int64_t byteStart = 0, byteEnd = 0;  // of its records, and what stands between them
};

// The month indexes the table, so it must already be known to be 1 to 12. 2000 is a leap year by
// the 400 rule, 1900 is not.
int DaysInMonth(int year, int month) {
    static const int DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : DAYS[month - 1];
}

// YYYYMMDD, or YYMMDD of 19YY (from 50) or 20YY, a day of the calendar.
bool CalendarDate(int64_t v, int32_t& date) {
    if (v < 0) return false;
    // 20240315 splits into 2024, 3 and 15. 991231 gives year 99 and so 1999, while 490101 gives
    // 2049.
    int64_t year = v / 10000, month = v / 100 % 100, day = v % 100;
    if (v < 1000000) year += year >= 50 ? 1900 : 2000;
    else if (v > 99991231) return false;
    // The tests run from left to right, so DaysInMonth is reached only with a proper month.
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(static_cast<int>(year), static_cast<int>(month)))
        return false;
    // A short date comes out in the long form too: 991231 becomes 19991231.
    date = static_cast<int32_t>(year * 10000 + month * 100 + day);
    return true;
}

bool WholeInt32(const Number& n, int32_t& out) {
    // The range is tested before the cast, since converting a double outside the int range is
    // undefined. On false `out` keeps the value it had, which callers use as a default.
    if (!std::isfinite(n.value) || n.value != std::floor(n.value) || n.value < INT32_MIN || n.value > INT32_MAX)
        return false;
    out = static_cast<int32_t>(n.value);
    return true;
}

// Zero means the name is not one of a coordinate. Plan also uses the result to decide which
// channels get the name of the projection.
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
    // The keys are tried in this order and not by where they stand in the text, so a projected
    // system comes before the geographic one nested in it. PROJCS["UTM 33N",GEOGCS["WGS 84" gives
    // "UTM 33N".
    for (const char* key : {"PROJCS[", "PROJCRS[", "GEOGCS[", "GEOGCRS[", "COMPD_CS["}) {
        // The position found in the upper-case copy is used in the original text, so Upper must
        // keep the length.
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
    // The first line whose key contains COORDINATE or PROJECTION and that has a value is taken.
    // "Projection: UTM zone 33" gives "UTM zone 33"; a line with an empty value is passed over.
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
    // Reading stops at 1 MiB, so a huge file under the expected name does not fill the memory. A
    // file that cannot be opened gives an empty text, which the callers treat as no name.
    while (in && text.size() < (1u << 20)) {
        in.read(buffer, sizeof buffer);
        // The last read is usually short, and gcount says how much of the buffer is new.
        text.append(buffer, static_cast<size_t>(in.gcount()));
    }
    return text;
}

// A digest of bytes, a word at a time: what was written against what reads back.
uint64_t Digest(uint64_t h, const unsigned char* p, size_t n) {
    // The words are counted from the start of each call, so the result depends on how the bytes
    // are divided between calls. ReadValues and CheckWritten must pass the same pieces in the same
    // order to get equal digests.
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        h = (h ^ w) * 0x100000001b3ULL;
        h ^= h >> 29;
    }
    // The last bytes, at most seven, are taken one at a time.
    for (; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ULL;
    return h;
}

// The place in a byte buffer need not be aligned for T, so the bytes are copied. The type the
// caller casts to decides how many are written.
template <class T>
void Put(unsigned char* at, T v) {
    std::memcpy(at, &v, sizeof v);
}

}  // namespace

// What a field's values have shown, as one reader of the records saw them.
struct FieldStats {
    // These start as in FieldState, so a reader that saw no values changes nothing when its
    // findings are added.
    int64_t minimum = INT64_MAX, maximum = INT64_MIN;
    bool floatKeeps = true;
    int64_t nulls = 0, rounded = 0;
};

// One reader of the records: the record at hand, how the file has shown
// itself so far, and what the values told of their fields.
struct Parse {
    // Ready sizes this and the next two before any record is parsed, and they are then filled by
    // slot index. The entry of a text slot is not set.
    std::vector<Number> values;                // one per slot
    std::vector<std::pair<int, int>> columns;  // where each stood
    // These are views into the record, so they hold only as long as its bytes do.
    std::vector<std::string_view> texts;       // and as what
    // Scratch space for ByBlanks, kept so that it is not allocated for each record.
    std::vector<std::pair<size_t, size_t>> tokens;
    // Once set it stays set for this reader, and later records are first split at their blanks.
    bool blankSeparated = false;
    // Zero means it never began.
    int64_t blankFrom = 0;  // the record where it began, of this reader's
    // Counts the records read by columns. ParseRecord uses it to choose which of two errors to
    // report.
    int64_t fixedRows = 0;
    std::string projection;
    std::vector<FieldStats> stats;  // one per field
};

// A run of records of one line, as one reader saw them.
struct Run {
    // ReadChunk starts a new run when the line or the type changes. A line that crosses a cut in
    // the file gives one run in each piece, and First joins them.
    int32_t line = 0, type = 0, flight = 1, date = 0;
    int64_t firstRecord = 0;  // of the reader's records
    int64_t rows = 0;
    int64_t byteStart = 0, byteEnd = 0;
    // If false, firstFid is 0 and means nothing.
    bool firstFidWhole = false;
    int32_t firstFid = 0, lastFid = 0;
    // These speak of the inside of the run only. Whether the run follows on from the one before it
    // is tested in First.
    bool fidSteady = true, dateSteady = true;
    int64_t fidBreak = 0, dateBreak = 0;
};

// A piece of the file read by a thread of its own.
struct Chunk {
    // A thread writes to its own chunk alone, so the results need no lock and are read after the
    // join.
    int64_t start = 0, end = 0;  // bytes
    Parse parse;
    std::vector<Run> runs;
    int64_t records = 0;
    bool failed = false;
    AsegError error;
};

// one a core this process may run on, up to four
int Threads() { return gbn::core::ThreadsFor(0, 0, 4); }

// All that the passes share. Scan fills it through Layout, FindKeys, First and Plan, in that
// order; the second pass then reads it through a const reference, from several threads at once.
struct AsegImport::State {
    AsegDefinition def;
    std::string datPath, dfnPath;
    AsegImportOptions options;
    AsegNote note;
    // The index in this list is what Slot::field, `key` and AsegChannelPlan::field hold.
    std::vector<FieldState> fields;  // the data fields but the tag, in order
    std::vector<Slot> slots;
    // The sum of the widths without the tag: the longest a record's body may be.
    int rowWidth = 0;
    // Index of the field that gives each key, -1 where there is none.
    int key[KEYS] = {-1, -1, -1, -1, -1};
    // True until a record shows otherwise. A fiducial or a date that fails becomes a channel and
    // leaves the line headers.
    bool fidIsKey = true, dateIsKey = true;
    int64_t fidBreak = 0, dateBreak = 0;  // first records that made them channels
    std::vector<LinePlan> lines;
    std::vector<AsegChannelPlan> channels;
    std::string projection;
    bool blankSaid = false;
    int64_t rows = 0;
    uint64_t digest = 0;  // of the values the writer took

    // --- the records ---

    bool Fail(AsegError& error, int64_t record, int first, int last, std::string text) const {
        error.file = datPath;
        error.record = record;
        error.firstColumn = first;
        error.lastColumn = last;
        error.text = std::move(text);
        return false;
    }

    // The index of a repeated value comes from the slot's address, so `s` must be an element of
    // `slots` and not a copy. The third value of EM is named 'EM[2]'.
    std::string FieldText(const Slot& s) const {
        const AsegField& f = *fields[static_cast<size_t>(s.field)].def;
        std::string name = f.name;
        if (f.repeat > 1) name += "[" + std::to_string((&s - slots.data()) - fields[static_cast<size_t>(s.field)].firstSlot) + "]";
        return "field " + Q(name);
    }

    enum class Row { Data, Skip, Bad };

    // The values of one record, by the columns of the definition, else by
    // the blanks between them.
    Row ParseRecord(Parse& c, std::string_view record, int64_t at, AsegError& error) const {
        // Trailing blanks are cut first, so a padded record does not count as longer than the
        // definition.
        size_t content = record.size();
        while (content > 0 && IsBlank(record[content - 1])) --content;
        if (content == 0) return Row::Skip;
        int base = 0;
        // Only four letters at the very start count as a tag; a record that starts with a blank or
        // a digit has none.
        if (record.size() >= 4) {
            bool letters = true;
            for (int i = 0; i < 4; ++i) {
                const char c = record[static_cast<size_t>(i)];
                letters = letters && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'));
            }
            if (letters) {
                const std::string tag = Upper(record.substr(0, 4));
                if (tag != "DATA") {
                    // A tag that is neither COMM nor among the definition's record types is not
                    // skipped. The record is then parsed as data from its first character.
                    bool other = tag == "COMM";
                    for (const std::string& o : def.otherTypes) other = other || o.compare(0, 4, tag) == 0;
                    if (other) {
                        // The first PROJ record is kept, if the definition names that type. Plan
                        // may give its text to the coordinate channels.
                        if (tag == "PROJ" && c.projection.empty()) c.projection = std::string(Trim(record.substr(4)));
                        return Row::Skip;
                    }
                } else {
                    // The definition's columns start after the tag, so the body is shifted by 4.
                    // The same shift is added to the columns given in messages.
                    base = 4;
                }
            }
        }
        const std::string_view body = record.substr(static_cast<size_t>(base), content - static_cast<size_t>(base));
        if (c.blankSeparated) {
            // An empty error text after a failure means a wrong count of values, and the record is
            // then tried by columns. With a text the count was right and a value is bad, so that
            // is the fault to report.
            if (ByBlanks(c, body, base, at, error, nullptr)) return Row::Data;
            if (!error.text.empty()) return Row::Bad;
        }
        // Kept apart from `error`, since the failure to read by columns matters only if the blanks
        // do not work either.
        AsegError fixed;
        if (ByColumns(c, body, base, at, fixed)) return ++c.fixedRows, Row::Data;
        if (!c.blankSeparated) {
            bool counted = false;
            if (ByBlanks(c, body, base, at, error, &counted)) {
                // One record that reads by its blanks and not by its columns switches this reader
                // over.
                c.blankSeparated = true;
                if (c.blankFrom == 0) c.blankFrom = at;
                return Row::Data;
            }
            // the right count of values, one of them bad, in a file not yet seen in columns: that is the fault
            if (counted && c.fixedRows == 0) return Row::Bad;
        }
        // In the other cases the fault is told in terms of the definition's columns.
        error = fixed;
        return Row::Bad;
    }

    bool Scan(std::string_view text, const Slot& s, int first, int last, int64_t at, AsegError& error, Number& n) const {
        const NumberStatus status = ScanNumber(text, n);
        if (status == NumberStatus::Ok) return true;
        if (status == NumberStatus::OutOfRange)
            return Fail(error, at, first, last, FieldText(s) + ": " + Q(text) + " is out of range");
        return Fail(error, at, first, last, FieldText(s) + ": " + Q(text) + " is not a number");
    }

    bool ByColumns(Parse& c, std::string_view body, int base, int64_t at, AsegError& error) const {
        // The characters past the last column belong to no field, so they are refused and not
        // dropped. The first column named is the one after the definition's last.
        if (static_cast<int64_t>(body.size()) > rowWidth)
            return Fail(error, at, base + rowWidth + 1, base + static_cast<int>(body.size()),
                        "the record is longer than the definition's " + std::to_string(rowWidth) + " columns");
        for (size_t i = 0; i < slots.size(); ++i) {
            const Slot& s = slots[i];
            // Columns in messages count from 1 and include both ends: after a tag, offset 10 and
            // width 8 give 15 to 22.
            const int first = base + s.offset + 1, last = base + s.offset + s.width;
            c.columns[i] = {first, last};
            // Trailing blanks are gone by now, so a record whose last cells are blank ends up here
            // as too short.
            if (static_cast<size_t>(s.offset) >= body.size())
                return Fail(error, at, first, last, "the record is too short: it ends before " + FieldText(s));
            if (s.text) continue;
            // The last cell may be shorter than its width, and substr then takes what is there.
            const std::string_view t = Trim(body.substr(static_cast<size_t>(s.offset), static_cast<size_t>(s.width)));
            if (t.empty()) return Fail(error, at, first, last, FieldText(s) + " has no value");
            c.texts[i] = t;
            if (!Scan(t, s, first, last, at, error, c.values[i])) return false;
        }
        return true;
    }

    // `counted`, when given, says whether the count of values was right.
    bool ByBlanks(Parse& c, std::string_view body, int base, int64_t at, AsegError& error, bool* counted) const {
        // Finds the runs of characters without blanks first and parses them only if there is one
        // for each slot. A text value with a blank inside counts as two and spoils the count.
        size_t i = 0;
        const size_t n = body.size();
        std::vector<std::pair<size_t, size_t>>& found = c.tokens;
        found.clear();
        while (i < n) {
            while (i < n && IsBlank(body[i])) ++i;
            if (i == n) break;
            const size_t from = i;
            while (i < n && !IsBlank(body[i])) ++i;
            found.emplace_back(from, i);
            // One token too many is enough to know that the count is wrong.
            if (found.size() > slots.size()) break;
        }
        if (found.size() != slots.size()) {
            if (counted) *counted = false;
            // The empty text is the sign to ParseRecord that the count was wrong; otherwise an
            // older message could be taken for a bad value.
            error.text.clear();
            return false;
        }
        if (counted) *counted = true;
        for (size_t k = 0; k < slots.size(); ++k) {
            const int first = base + static_cast<int>(found[k].first) + 1, last = base + static_cast<int>(found[k].second);
            c.columns[k] = {first, last};
            c.texts[k] = body.substr(found[k].first, found[k].second - found[k].first);
            if (slots[k].text) continue;
            if (!Scan(c.texts[k], slots[k], first, last, at, error, c.values[k]))
                return false;
        }
        return true;
    }

    // --- the keys of a record ---

    struct Keys {
        // These defaults stand for keys the definition lacks: type 0, flight 1 and no date.
        int32_t line = 0, type = 0, flight = 1, date = 0;
        bool dateValid = true;
        // Points into the reader's values, so it holds until the next record is parsed. It is null
        // without a fiducial field.
        const Number* fid = nullptr;
    };

    const Slot& KeySlot(int k) const { return slots[static_cast<size_t>(fields[static_cast<size_t>(key[k])].firstSlot)]; }
    size_t KeyAt(int k) const { return static_cast<size_t>(fields[static_cast<size_t>(key[k])].firstSlot); }

    bool KeyInt(const Parse& c, int k, int32_t& out, int64_t at, AsegError& error) const {
        // A key the definition lacks is no error; `out` keeps its default.
        if (key[k] < 0) return true;
        const Number& n = c.values[KeyAt(k)];
        if (WholeInt32(n, out)) return true;
        const auto& where = c.columns[KeyAt(k)];
        return Fail(error, at, where.first, where.second, FieldText(KeySlot(k)) + ": " + Q(c.texts[static_cast<size_t>(fields[static_cast<size_t>(key[k])].firstSlot)]) +
                                         " is not a whole number of 32 bits, as a line header holds");
    }

    bool RecordKeys(const Parse& c, int64_t at, Keys& keys, AsegError& error) const {
        if (!KeyInt(c, KEY_LINE, keys.line, at, error) || !KeyInt(c, KEY_TYPE, keys.type, at, error) ||
            !KeyInt(c, KEY_FLIGHT, keys.flight, at, error))
            return false;
        if (key[KEY_DATE] >= 0) {
            const FieldState& f = fields[static_cast<size_t>(key[KEY_DATE])];
            const Number& n = c.values[KeyAt(KEY_DATE)];
            // The null is tested before the calendar, because a null such as -9999 is no date.
            // Both the null and 0 mean that the line has no date.
            if (f.def->hasNull && n.value == f.def->null) {
                keys.date = 0;
            } else if (n.value == 0) {
                // The value must be whole before the cast, which would otherwise drop a fraction
                // and let a bad date pass.
                keys.date = 0;
            } else if (n.value != std::floor(n.value) || !CalendarDate(static_cast<int64_t>(n.value), keys.date)) {
                const auto& where = c.columns[static_cast<size_t>(f.firstSlot)];
                return Fail(error, at, where.first, where.second, FieldText(KeySlot(KEY_DATE)) + ": " + Q(c.texts[static_cast<size_t>(f.firstSlot)]) +
                                                 " is not a calendar date (YYYYMMDD or YYMMDD)");
            }
        }
        // The fiducial is not checked here. One that is not whole is no error but makes it a
        // channel.
        if (key[KEY_FID] >= 0) keys.fid = &c.values[KeyAt(KEY_FID)];
        if (keys.type == 1 || keys.type == INT32_MIN)
            return Fail(error, at, 0, 0, "line type " + std::to_string(keys.type) + " cannot be stored: GBN reads it back as another type");
        if (keys.flight == 0) return Fail(error, at, 0, 0, "flight 0 cannot be stored: GBN reads it back as flight 9999");
        return true;
    }

    // --- the first pass ---

    bool FindKeys(AsegError& error) {
        // In the order of Key; the line type has no option, hence the null pointer.
        const std::string* named[KEYS] = {&options.line, nullptr, &options.flight, &options.date, &options.fid};
        for (int k = 0; k < KEYS; ++k) {
            const bool given = named[k] != nullptr && !named[k]->empty();
            // The loop ends at the first field that fits, so of two candidates the earlier one in
            // the definition is taken.
            for (size_t i = 0; i < fields.size() && key[k] < 0; ++i) {
                const std::string& name = fields[i].def->name;
                bool taken = false;
                // A field already used by an earlier key cannot serve again: if --line names DATE,
                // that field is not also taken as the date.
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
            // Only the line is required, and that is checked after the loop.
            if (key[k] < 0) continue;
            const AsegField& f = *fields[static_cast<size_t>(key[k])].def;
            if (f.kind == AsegKind::Text || f.repeat != 1) {
                // Filled in by hand because the fault lies in the .dfn, while Fail would name the
                // .dat.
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

    // Sets the slots from left to right. Widths of 10 and three times 8 give the offsets 0, 10, 18
    // and 26 and a row width of 34. It must run before FindKeys, which searches `fields`.
    bool Layout(AsegError& error) {
        for (const AsegField& f : def.fields) {
            // ParseRecord takes the tag off before the columns are counted, so it gets no slot.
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
                // A dropped field still gets its slots. Without them the later fields would be
                // read from the wrong columns, and the count of blank-separated values would not
                // fit.
                s.dropped = true;
                note(Shown(dfnPath) + ": text field " + Q(f.name) + " dropped (--lossy)");
            }
            for (int r = 0; r < f.repeat; ++r) {
                slots.push_back({static_cast<int>(fields.size()), rowWidth, f.width, f.kind == AsegKind::Text});
                // Tested before the addition, because the sum itself could overflow an int.
                if (rowWidth > INT32_MAX - f.width) return Fail(error, 0, 0, 0, "the definition's records are too wide");
                rowWidth += f.width;
            }
            fields.push_back(s);
        }
        return true;
    }

    // Must run before the first ParseRecord on this reader, since the values, columns and texts
    // are set by index and never grown there.
    void Ready(Parse& c) const {
        c.values.assign(slots.size(), Number());
        c.columns.assign(slots.size(), std::pair<int, int>(0, 0));
        c.texts.assign(slots.size(), std::string_view());
        c.stats.assign(fields.size(), FieldStats());
    }

    // What one record's values tell of their fields' types.
    bool Learn(Parse& c, int64_t at, AsegError& error) const {
        for (size_t i = 0; i < slots.size(); ++i) {
            const Slot& s = slots[i];
            if (s.text) continue;
            const FieldState& f = fields[static_cast<size_t>(s.field)];
            FieldStats& st = c.stats[static_cast<size_t>(s.field)];
            const Number& n = c.values[i];
            const int first = c.columns[i].first, last = c.columns[i].second;
            const bool isNull = f.def->hasNull && n.value == f.def->null;
            if (f.def->kind == AsegKind::Integer) {
                if (!n.integral)
                    return Fail(error, at, first, last, FieldText(s) + ": " + Q(c.texts[i]) + " is not an integer (format I" +
                                                     std::to_string(f.def->width) + ")");
                if (n.integer > EXACT_IN_DOUBLE || n.integer < -EXACT_IN_DOUBLE)
                    return Fail(error, at, first, last, FieldText(s) + ": " + std::to_string(n.integer) +
                                                     " is out of range: a GBN channel holds integers to 2^53 exactly");
                // A null of an integer field is stored as a number, so it also counts in the range
                // below. A null of -9999 alone rules out int8.
                if (isNull) ++st.nulls;
                st.minimum = std::min(st.minimum, n.integer);
                st.maximum = std::max(st.maximum, n.integer);
                continue;
            }
            // A null of a real field becomes NaN, which fits a float32 as well as a float64, so it
            // has no say in the type.
            if (isNull) continue;
            // One value that a float32 cannot keep settles the field, and the test is not made
            // again.
            if (st.floatKeeps) st.floatKeeps = FloatKeeps(n, static_cast<float>(n.value));
            if (!DoubleKeeps(n)) {
                if (!options.lossy)
                    return Fail(error, at, first, last, FieldText(s) + ": " + Q(c.texts[i]) + " has more digits than a "
                                                     "float64 keeps; --lossy rounds it");
                // Counted for the note Plan gives; only --lossy lets a value come this far.
                ++st.rounded;
            }
        }
        return true;
    }

    // One piece of the file: its runs of lines and what its values tell.
    void ReadChunk(Chunk& k) const {
        Ready(k.parse);
        RecordReader reader;
        std::string why;
        if (!reader.Open(datPath, why, k.start, k.end)) {
            k.failed = true;
            Fail(k.error, 0, 0, 0, "cannot be read: " + why);
            return;
        }
        std::string_view record;
        while (reader.Next(record)) {
            // Counted from the start of this piece. First adds the records of the pieces before
            // it.
            const int64_t at = reader.record();
            const Row row = ParseRecord(k.parse, record, at, k.error);
            if (row == Row::Skip) continue;
            Keys keys;
            // The three steps run in this order and stop at the first fault, so the values are
            // parsed before they are judged and the keys taken last.
            if (row == Row::Bad || !Learn(k.parse, at, k.error) || !RecordKeys(k.parse, at, keys, k.error)) {
                k.failed = true;
                k.records = at;
                return;
            }
            int32_t fid = 0;
            // If the fiducial is missing or not whole, `fid` stays 0.
            const bool whole = keys.fid != nullptr && WholeInt32(*keys.fid, fid);
            // A line is known by its number and type together. The flight is not part of that, and
            // a change of it within a line is refused.
            if (k.runs.empty() || k.runs.back().line != keys.line || k.runs.back().type != keys.type) {
                Run r;
                r.line = keys.line, r.type = keys.type, r.flight = keys.flight, r.date = keys.date;
                r.firstRecord = at;
                r.byteStart = reader.offset();
                r.firstFidWhole = whole;
                r.firstFid = r.lastFid = fid;
                k.runs.push_back(r);
            } else {
                Run& r = k.runs.back();
                if (keys.flight != r.flight) {
                    k.failed = true;
                    Fail(k.error, at, 0, 0, "flight " + std::to_string(keys.flight) + " within line " + std::to_string(r.line) +
                                                " of flight " + std::to_string(r.flight) + ": a line belongs to one flight");
                    return;
                }
                // Only the first break is kept, so that the note can point at the record where it
                // began.
                if (r.dateSteady && keys.date != r.date) r.dateSteady = false, r.dateBreak = at;
                // Added in 64 bits, since a last fid of INT32_MAX plus one would overflow 32.
                if (r.fidSteady && (!whole || int64_t(fid) != int64_t(r.lastFid) + 1)) r.fidSteady = false, r.fidBreak = at;
                r.lastFid = fid;
            }
            ++k.runs.back().rows;
            // The end follows the last data record, so skipped records between two rows lie inside
            // the range and those after the last row do not.
            k.runs.back().byteEnd = reader.next();
        }
        k.records = reader.record();
        // Next returns false at the end and on a read error alike, so the two are told apart here.
        if (reader.failed()) {
            k.failed = true;
            Fail(k.error, reader.record() + 1, 0, 0, "read error");
        }
    }

    // Where the pieces of a large file begin: each at the start of a record.
    std::vector<int64_t> Cuts() const {
        std::error_code ec;
        // If the size cannot be had, `ec` is set and the file is read as one piece to its end.
        const int64_t size = static_cast<int64_t>(std::filesystem::file_size(datPath, ec));
        std::vector<int64_t> cuts = {0};
        const int n = ec || size < options.pieceBytes ? 1 : std::max(2, Threads());
        for (int k = 1; k < n; ++k) {
            RecordReader reader;
            std::string why;
            std::string_view record;
            // The reader opens at an arbitrary byte, most likely inside a record. The first record
            // read is given up to the piece before, and the next one starts the new piece.
            if (!reader.Open(datPath, why, size / n * k, -1) || !reader.Next(record)) break;
            // Cuts must rise strictly. A record long enough to cover two nominal cuts would
            // otherwise give an empty piece.
            if (reader.next() > cuts.back() && reader.next() < size) cuts.push_back(reader.next());
        }
        cuts.push_back(ec ? -1 : size);
        return cuts;
    }

    bool First(AsegError& error) {
        const std::vector<int64_t> cuts = Cuts();
        std::vector<Chunk> chunks(cuts.size() - 1);
        for (size_t k = 0; k < chunks.size(); ++k) chunks[k].start = cuts[k], chunks[k].end = cuts[k + 1];
        {
            std::vector<std::thread> threads;
            for (size_t k = 1; k < chunks.size(); ++k)
                threads.emplace_back([this, &chunks, k] {
                    // An exception that left the thread's function would end the whole process, so
                    // it is turned into an error of the piece.
                    try {
                        ReadChunk(chunks[k]);
                    } catch (const std::bad_alloc&) {
                        chunks[k].failed = true;
                        Fail(chunks[k].error, 0, 0, 0, "out of memory");
                    }
                });
            // This thread reads the first piece itself.
            ReadChunk(chunks[0]);
            for (std::thread& t : threads) t.join();
        }
        // the pieces' runs in order, as one reader would have seen them
        std::set<std::pair<int32_t, int32_t>> seen;
        // These outlive a piece, so that a line running across a cut is checked there as it is
        // elsewhere.
        int32_t lastFid = 0, lineDate = 0;
        int64_t offset = 0;
        for (Chunk& k : chunks) {
            for (const Run& r : k.runs) {
                const int64_t at = offset + r.firstRecord;
                // Within a piece neighbouring runs differ, so a run that matches the last line
                // continues it from the piece before.
                if (lines.empty() || lines.back().number != r.line || lines.back().type != r.type) {
                    // The insertion fails if the number and type were closed earlier, which means
                    // the rows of that line stand apart.
                    if (!seen.insert({r.line, r.type}).second) {
                        int64_t first = 0;
                        // Finds where the line first began, for the message.
                        for (const LinePlan& l : lines)
                            if (l.number == r.line && l.type == r.type) first = l.firstRecord;
                        return Fail(error, at, 0, 0, "line " + std::to_string(r.line) + " appears again; its rows began on line " +
                                                         std::to_string(first) + ": the rows of a line must stand together");
                    }
                    LinePlan l;
                    l.number = r.line, l.type = r.type, l.flight = r.flight, l.date = lineDate = r.date;
                    l.firstRecord = at;
                    l.startFid = r.firstFid;
                    l.byteStart = r.byteStart;
                    lines.push_back(l);
                    // One fiducial that is not whole at the start of a line is enough to make the
                    // field a channel in the whole file.
                    if (fidIsKey && !r.firstFidWhole) fidIsKey = false, fidBreak = at;
                } else {
                    const LinePlan& l = lines.back();
                    if (r.flight != l.flight)
                        return Fail(error, at, 0, 0, "flight " + std::to_string(r.flight) + " within line " +
                                                         std::to_string(l.number) + " of flight " + std::to_string(l.flight) +
                                                         ": a line belongs to one flight");
                    // The date of the first run counts for the whole line, and the rest must agree
                    // with it.
                    if (dateIsKey && r.date != lineDate) dateIsKey = false, dateBreak = at;
                    if (fidIsKey && (!r.firstFidWhole || int64_t(r.firstFid) != int64_t(lastFid) + 1))
                        fidIsKey = false, fidBreak = at;
                }
                // The start of a run is tested before its inside, and the runs go in file order,
                // so the break recorded is the first in the file.
                if (dateIsKey && !r.dateSteady) dateIsKey = false, dateBreak = offset + r.dateBreak;
                if (fidIsKey && !r.fidSteady) fidIsKey = false, fidBreak = offset + r.fidBreak;
                lastFid = r.lastFid;
                LinePlan& l = lines.back();
                l.rows += r.rows;
                l.byteEnd = r.byteEnd;
                rows += r.rows;
                // The last fid of a line is startFid + rows - 1 and must fit 32 bits, as must the
                // row count. A start of 2147483647 allows a single row.
                if (l.rows > INT32_MAX || int64_t(l.startFid) + l.rows - 1 > INT32_MAX)
                    return Fail(error, at, 0, 0, "line " + std::to_string(l.number) + " has more rows than a GBN line holds");
            }
            // Looked at after the good runs of the piece, so that an earlier fault found while
            // joining them is reported first, as a single reader would.
            if (k.failed) {
                error = k.error;
                // Record 0 means no position, so nothing is added to it.
                if (error.record > 0) error.record += offset;
                return false;
            }
            if (projection.empty()) projection = k.parse.projection;
            // Each piece finds this out for itself, but the user is told once.
            if (k.parse.blankFrom > 0 && !blankSaid) {
                blankSaid = true;
                note(Shown(datPath) + ": the values do not stand in the definition's columns; the file is read "
                                      "as blank-separated (from line " + std::to_string(offset + k.parse.blankFrom) + ")");
            }
            for (size_t f = 0; f < fields.size(); ++f) {
                const FieldStats& st = k.parse.stats[f];
                FieldState& to = fields[f];
                to.minimum = std::min(to.minimum, st.minimum);
                to.maximum = std::max(to.maximum, st.maximum);
                to.floatKeeps = to.floatKeeps && st.floatKeeps;
                to.nulls += st.nulls;
                to.rounded += st.rounded;
            }
            // Skipped records count too, since the numbers in messages refer to the file.
            offset += k.records;
        }
        if (lines.empty()) return Fail(error, 0, 0, 0, "no data records: a GBN file needs at least one line");
        return true;
    }

    // Takes the smallest type that keeps what the first pass saw. A range of 0 to 40000 fits
    // uint16, while -1 to 40000 needs int32.
    int ChooseType(const FieldState& f) const {
        if (f.def->kind == AsegKind::Real) return f.floatKeeps ? core::HOST_FLOAT32 : core::HOST_FLOAT64;
        // No integer was seen, so the smallest type will do.
        if (f.minimum > f.maximum) return core::HOST_INT8;
        if (f.minimum >= INT8_MIN && f.maximum <= INT8_MAX) return core::HOST_INT8;
        if (f.minimum >= INT16_MIN && f.maximum <= INT16_MAX) return core::HOST_INT16;
        if (f.minimum >= 0 && f.maximum <= UINT16_MAX) return core::HOST_UINT16;
        if (f.minimum >= INT32_MIN && f.maximum <= INT32_MAX) return core::HOST_INT32;
        // Wider integers go to float64, which holds them exactly because Learn let none past 2^53
        // through.
        return core::HOST_FLOAT64;
    }

    void FindProjection() {
        // A PROJ record in the data comes before any file beside it.
        if (!projection.empty()) return;
        namespace fs = std::filesystem;
        std::error_code ec;
        const fs::path dat(datPath);
        fs::path dir = dat.parent_path();
        // A bare file name has no parent path, and the iterator needs a directory.
        if (dir.empty()) dir = ".";
        for (const char* ext : {".prj", ".met"}) {
            // The directory is walked, since the extension may be written in either case, as in
            // .PRJ. The stem must match exactly. A .prj is tried before a .met.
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
        // Set after the note, so a file without a fiducial field is not told that its fiducial is
        // irregular.
        if (key[KEY_FID] < 0) fidIsKey = false;
        if (key[KEY_DATE] >= 0 && !dateIsKey) {
            note(Shown(datPath) + ":" + std::to_string(dateBreak) + ": the date changes within a line: it is kept as a "
                                                                     "channel, and the lines have no date");
            // A date that changes within a line cannot stand in one header, so the field becomes a
            // channel below and the headers have none.
            for (LinePlan& l : lines) l.date = 0;
        }
        if (!fidIsKey)
            for (LinePlan& l : lines) l.startFid = 0;
        // Holds the date of each flight's first line, since emplace leaves an entry that is
        // already there.
        std::map<int32_t, int32_t> flightDates;
        std::set<int32_t> told;
        for (const LinePlan& l : lines) {
            const auto f = flightDates.emplace(l.flight, l.date);
            // At most three flights are told of, and each of them once.
            if (f.first->second != l.date && told.insert(l.flight).second && told.size() <= 3)
                note(Shown(datPath) + ": flight " + std::to_string(l.flight) + " has lines of the dates " +
                     std::to_string(f.first->second) + " and " + std::to_string(l.date) +
                     ": GBN readers show a flight's first date, and each line header keeps its own");
        }
        FindProjection();
        for (size_t i = 0; i < fields.size(); ++i) {
            FieldState& f = fields[i];
            const int k = static_cast<int>(i);
            // What the line headers hold is not written again as a channel. A date or fiducial
            // that failed its test is.
            const bool isKey = k == key[KEY_LINE] || k == key[KEY_TYPE] || k == key[KEY_FLIGHT] ||
                               (k == key[KEY_DATE] && dateIsKey) || (k == key[KEY_FID] && fidIsKey);
            if (isKey || f.dropped) continue;
            const AsegField& d = *f.def;
            // The place in the definition is filled in beforehand, so each check below only has to
            // set the text. It is cleared once they have passed.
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
            // The type rests on the ranges of the whole file, so this must come after First.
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
            // A repeated field becomes one channel with an array of values at each fid, and not
            // several channels.
            c.hitsPerFid = 1;
            c.arrayWidth = d.repeat;
            // Width and decimals of the format become the display settings; ExportAseg starts from
            // those of a channel.
            c.showWidth = d.width;
            c.showDecimals = d.decimals;
            c.classCode = CoordinateClass(d.name);
            c.comment = d.label;
            if (c.comment.size() > LABEL_BYTES) {
                c.comment.resize(LABEL_BYTES);
                note(Shown(dfnPath) + ": field " + Q(d.name) + ": its NAME is cut to the 127 bytes a LABEL holds");
            }
            if (!d.units.empty()) c.attributes.emplace_back("UNITS", d.units.substr(0, LABEL_BYTES));
            // Only channels with a coordinate class carry the name of the projection.
            if (c.classCode != 0 && !projection.empty()) c.attributes.emplace_back("_PJ_NAME", projection.substr(0, LABEL_BYTES));
            // The index is taken before the push, so it is the place the channel is about to have.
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

// Gives core::WriteFile the lines it asks for. NextLine reads the bytes of one line, has threads
// parse them in pieces and joins the results per channel; ReadValues then hands out a channel's
// bytes. Faults in the .dat go into the caller's error, so the writer need not know of them.
class DatLines final : public core::LineSource {
public:
    typedef AsegImport::State State;

    DatLines(const State& s, AsegError& error) : m(s), m_error(error) { m_buffers.resize(m.channels.size()); }
    ~DatLines() override {
        if (m_file) std::fclose(m_file);
    }
    // A copy would close the same file a second time.
    DatLines(const DatLines&) = delete;
    DatLines& operator=(const DatLines&) = delete;

    // Must succeed before the first NextLine, which reads from this file.
    bool Open() {
        m_file = std::fopen(m.datPath.c_str(), "rb");
        if (m_file) return true;
        m_error.file = m.datPath;
        m_error.text = std::string("cannot be read: ") + std::strerror(errno);
        return false;
    }

    Next NextLine(core::WriterLine& line) override {
        // Before the end is reported, the rest of the file is searched for data that the first
        // pass did not see.
        if (m_line == m.lines.size()) return Rest() ? Next::End : Next::Failed;
        const LinePlan& l = m.lines[m_line];
        // A failed read means that the bytes of the plan are no longer there.
        if (!ReadBytes(l.byteStart, l.byteEnd)) return Changed();
        // a large line is cut at record ends into pieces that threads read at once
        const size_t size = m_text.size();
        // The limit is a sixteenth of the one for the file: with pieceBytes at 16 MiB, a line of 1
        // MiB or more is cut.
        const size_t count = static_cast<int64_t>(size) < m.options.pieceBytes / 16 ? 1 : static_cast<size_t>(std::max(2, Threads()));
        std::vector<size_t> cuts = {0};
        for (size_t k = 1; k < count; ++k) {
            // From the nominal cut the search goes on to the next line end, and the piece starts
            // after it, so no record is split.
            const void* nl = std::memchr(m_text.data() + size / count * k, '\n', size - size / count * k);
            const size_t at = nl ? static_cast<size_t>(static_cast<const char*>(nl) - m_text.data()) + 1 : size;
            // As the cuts must rise, a long record that covers two of them leaves one piece fewer.
            if (at > cuts.back() && at < size) cuts.push_back(at);
        }
        cuts.push_back(size);
        // The pieces stay from line to line with their buffers, so the fields of the last use must
        // be reset below.
        m_pieces.resize(cuts.size() - 1);
        int64_t record = l.firstRecord;
        for (size_t k = 0; k < m_pieces.size(); ++k) {
            Piece& p = m_pieces[k];
            p.from = cuts[k], p.to = cuts[k + 1], p.firstRecord = record, p.rows = 0, p.failed = false;
            p.error = AsegError();
            // Counting the line ends of a piece gives the record number where the next one starts,
            // so the threads can name records of the file without waiting for each other.
            record += std::count(m_text.begin() + static_cast<std::ptrdiff_t>(p.from), m_text.begin() + static_cast<std::ptrdiff_t>(p.to), '\n');
        }
        {
            std::vector<std::thread> threads;
            for (size_t k = 1; k < m_pieces.size(); ++k) threads.emplace_back([this, k, &l] { Read(m_pieces[k], l); });
            Read(m_pieces[0], l);
            // `l` and the text are shared with the workers, so nothing below may run before they
            // are done.
            for (std::thread& t : threads) t.join();
        }
        int64_t rows = 0;
        // The pieces are in file order, so the first failure found is the earliest in the line.
        for (const Piece& p : m_pieces) {
            if (p.failed) {
                m_error = p.error;
                return Next::Failed;
            }
            rows += p.rows;
        }
        // The first pass fixed the row count, so another number means that the file is not the
        // same.
        if (rows != l.rows) return Changed();
        for (size_t c = 0; c < m.channels.size(); ++c) {
            std::vector<unsigned char>& b = m_buffers[c];
            b.clear();
            // Joined in file order, which puts the rows of each channel in order.
            for (const Piece& p : m_pieces) b.insert(b.end(), p.buffers[c].begin(), p.buffers[c].end());
        }
        line.head = core::WriterLineHeader(l.number, l.type, l.flight, l.date);
        line.startFid = l.startFid;
        // The last fid is included: 50 rows from 100 end at 149.
        line.endFid = static_cast<int32_t>(l.startFid + l.rows - 1);
        // Moved on only after the line is complete; the plan `l` is read until then.
        ++m_line;
        return Next::Line;
    }

    bool ReadValues(int channel, const core::WriterLine&, void* out, size_t bytes) override {
        const std::vector<unsigned char>& b = m_buffers[static_cast<size_t>(channel)];
        // The writer must ask for just the bytes the line has, or the copy below would run past
        // one of the buffers.
        if (bytes != b.size()) return false;
        std::memcpy(out, b.data(), bytes);
        // Taken over the bytes as handed out, in the order of the calls. CheckWritten repeats this
        // from the finished file.
        m_digest = Digest(m_digest, b.data(), b.size());
        return true;
    }
    uint64_t digest() const { return m_digest; }

private:
    struct Piece {
        // The part of the line's text one thread reads, with its own parser state, buffers and
        // error, so that the threads share nothing they write to.
        size_t from = 0, to = 0;
        int64_t firstRecord = 0;
        int64_t rows = 0;
        Parse parse;
        std::vector<std::vector<unsigned char>> buffers;  // per channel
        bool failed = false;
        AsegError error;
    };

    Next Changed() {
        // A fault already described is kept, as it says more than this general one.
        if (m_error.text.empty()) {
            m_error.file = m.datPath;
            m_error.record = 0;
            m_error.text = "changed while it was read";
        }
        return Next::Failed;
    }

    bool ReadBytes(int64_t from, int64_t to) {
#if defined(_WIN32)
        // The offset needs 64 bits; on Windows a long, which plain fseek takes, has only 32.
        if (_fseeki64(m_file, from, SEEK_SET) != 0) return false;
#else
        if (fseeko(m_file, static_cast<off_t>(from), SEEK_SET) != 0) return false;
#endif
        m_text.resize(static_cast<size_t>(to - from));
        // A file that has become shorter gives fewer bytes and counts as a failure.
        return std::fread(m_text.data(), 1, m_text.size(), m_file) == m_text.size();
    }

    // No data record after the last line.
    bool Rest() {
        RecordReader reader;
        std::string why;
        if (m.lines.empty() || !reader.Open(m.datPath, why, m.lines.back().byteEnd, -1)) return true;
        Parse p;
        m.Ready(p);
        std::string_view record;
        // Blank and comment records may follow the last line. A data record, or one that cannot be
        // read, means the file has grown or changed.
        bool more = false;
        while (!more && reader.Next(record)) more = m.ParseRecord(p, record, 0, m_error) != State::Row::Skip;
        if (!more && !reader.failed()) return true;
        Changed();
        return false;
    }

    void Read(Piece& p, const LinePlan& l) {
        // Runs on a worker thread, which no exception may leave.
        try {
            // Done once for each piece: the vectors are kept from line to line, and so is what the
            // reader learned about blanks.
            if (p.parse.values.empty()) m.Ready(p.parse);
            p.buffers.resize(m.channels.size());
            for (auto& b : p.buffers) b.clear();
            int64_t at = p.firstRecord;
            for (size_t i = p.from; i < p.to; ++at) {
                const char* base = m_text.data() + i;
                const void* nl = std::memchr(base, '\n', p.to - i);
                size_t length = nl ? static_cast<size_t>(static_cast<const char*>(nl) - base) : p.to - i;
                // The position moves past the line end before a carriage return is taken off the
                // length, so the cut does not shift the next record.
                i += length + (nl ? 1 : 0);
                if (length > 0 && base[length - 1] == '\r') --length;
                const State::Row row = m.ParseRecord(p.parse, std::string_view(base, length), at, p.error);
                if (row == State::Row::Skip) continue;
                State::Keys keys;
                // The keys are worked out again, to make sure that the record still belongs to the
                // planned line.
                if (row == State::Row::Bad || !m.RecordKeys(p.parse, at, keys, p.error)) {
                    p.failed = true;
                    return;
                }
                if (keys.line != l.number || keys.type != l.type) {
                    p.failed = true;
                    m.Fail(p.error, 0, 0, 0, "changed while it was read");
                    return;
                }
                Store(p);
                ++p.rows;
            }
        } catch (const std::bad_alloc&) {
            p.failed = true;
            m.Fail(p.error, 0, 0, 0, "out of memory");
        }
    }

    void Store(Piece& p) const {
        for (size_t c = 0; c < m.channels.size(); ++c) {
            const FieldState& f = m.fields[static_cast<size_t>(m.channels[c].field)];
            const core::WriterChannel& ch = m.channels[c].channel;
            std::vector<unsigned char>& b = p.buffers[c];
            // Three values of a float32 channel take 12 bytes a row.
            const size_t row = static_cast<size_t>(ch.arrayWidth) * static_cast<size_t>(ch.valueBytes);
            b.resize(b.size() + row);
            // Taken after the resize, which may have moved the buffer.
            unsigned char* at = b.data() + b.size() - row;
            for (int k = 0; k < ch.arrayWidth; ++k, at += ch.valueBytes) {
                const Number& n = p.parse.values[static_cast<size_t>(f.firstSlot + k)];
                // Only a null of a real field becomes NaN. In an integer field it is stored as the
                // number it is.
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
                    // Integer fields too wide for int32 arrive here as well, and are converted
                    // from the exact integer.
                    Put(at, isNull ? std::numeric_limits<double>::quiet_NaN()
                                   : f.def->kind == AsegKind::Integer ? static_cast<double>(n.integer) : n.value);
                    break;
                }
            }
        }
    }

    const State& m;
    AsegError& m_error;
    std::FILE* m_file = nullptr;
    size_t m_line = 0;
    std::vector<char> m_text;
    std::vector<Piece> m_pieces;
    std::vector<std::vector<unsigned char>> m_buffers;
    // Starts from 0, as the one in CheckWritten must.
    uint64_t m_digest = 0;
};

}  // namespace

// An empty State from the start lets the accessors be called before a Scan; they then report
// nothing.
AsegImport::AsegImport() : m(new State) {}
// Defined here, where State is a complete type and can be destroyed.
AsegImport::~AsegImport() = default;

const std::vector<AsegChannelPlan>& AsegImport::channels() const { return m->channels; }
int64_t AsegImport::lineCount() const { return static_cast<int64_t>(m->lines.size()); }
int64_t AsegImport::rowCount() const { return m->rows; }

bool AsegImport::Scan(const std::string& datPath, const std::string& dfnPath, const AsegImportOptions& options,
                      const AsegNote& note, AsegError& error) {
    error = AsegError();
    try {
        // A fresh State drops all that an earlier Scan found, so the object can be used again.
        // References got from channels() before are no longer good.
        m.reset(new State);
        m->datPath = datPath;
        m->dfnPath = dfnPath;
        m->options = options;
        // An empty callback is replaced by one that does nothing, so notes can be given without a
        // test.
        m->note = note ? note : [](const std::string&) {};
        if (!ReadAsegDefinition(dfnPath, m->def, error)) return false;
        // Each step uses what the ones before it set up, and the first failure stops the chain.
        return m->Layout(error) && m->FindKeys(error) && m->First(error) && m->Plan(error);
    } catch (const std::bad_alloc&) {
        error.file = datPath;
        error.text = "out of memory";
        return false;
    }
}

// Needs a Scan that succeeded, whose plan it follows without choosing types again.
bool AsegImport::Write(core::ByteSink& sink, const core::HeaderStamp& stamp, AsegError& error) {
    error = AsegError();
    try {
        std::vector<core::WriterChannel> channels;
        for (const AsegChannelPlan& p : m->channels) channels.push_back(p.channel);
        DatLines lines(*m, error);
        if (!lines.Open()) return false;
        const core::WriteError e = core::WriteFile(sink, stamp, channels, lines);
        // Kept for CheckWritten, which compares it with what the finished file gives.
        m->digest = lines.digest();
        if (e.ok()) return true;
        // A fault found while reading the .dat has already filled the error and is the real cause;
        // the writer's own message is used only without one.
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

// To be called after Write on the same object, since it compares the file with the digest kept
// there. Counts are compared first, then all values.
bool AsegImport::CheckWritten(const std::string& path, AsegError& error) const {
    error = AsegError();
    error.file = path;
    try {
        core::FileSource source;
        if (!source.Open(path)) return error.text = "cannot be read back", false;
        core::File file;
        core::Error e;
        if (!file.Open(source, e)) return error.text = std::string("does not read back: ") + e.text, false;
        // With equal counts the loops below can use the plan's indexes on the file.
        if (file.channels().size() != m->channels.size() || file.lines().size() != m->lines.size() || file.rows() != m->rows)
            return error.text = "does not read back to what was written", false;
        uint64_t digest = 0;
        std::vector<unsigned char> values;
        // Lines outside, channels inside: the digest depends on the order, so this must follow the
        // order in which the values were handed to the writer.
        for (size_t l = 0; l < m->lines.size(); ++l)
            for (size_t c = 0; c < m->channels.size(); ++c) {
                const core::WriterChannel& ch = m->channels[c].channel;
                values.resize(static_cast<size_t>(file.ValueCount(static_cast<int>(l), static_cast<int>(c))) *
                              static_cast<size_t>(ch.valueBytes));
                // Loaded in the channel's own type, so nothing is converted and the bytes can be
                // compared. That also covers NaNs, which never compare equal as numbers.
                core::Destination d{static_cast<int>(c), values.data(), static_cast<int64_t>(values.size()), ch.hostType};
                if (!file.Load(static_cast<int>(l), &d, 1, core::AllFids, e))
                    return error.text = std::string("does not read back: ") + e.text, false;
                digest = Digest(digest, values.data(), values.size());
            }
        if (digest != m->digest) return error.text = "does not read back to the values written", false;
    } catch (const std::bad_alloc&) {
        return error.text = "out of memory to read it back", false;
    }
    // The file name was filled in beforehand for the failures above, so success clears it again.
    error = AsegError();
    return true;
}

}  // namespace exchange
}  // namespace gbn
