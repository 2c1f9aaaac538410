/*
 * Settles what a GBN file made from a CSV will hold: its lines and flights, the type of each
 * chosen field, and the parsed values. Run reads the header, applies the options, then takes the
 * rows through ScanInParallel and, where that leaves them undone, one at a time through ScanRow. A
 * row passes CheckCells, then its keys, then ScanCell for each chosen column. What the values
 * demand gathers in each field's FieldStats, with the first offending line, so that FinishTypes
 * can pick a type after the last row and still name the line that spoils it. Steps returning int
 * give 0 to go on.
 */
#include "cli/csv_convert.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <charconv>

#include <fast_float/fast_float.h>

#include "cli/number_format.h"
#include "cli/report.h"
#include "cli/selection.h"
#include "cli/text.h"
#include "client/text_codes.h"
#include "host/records.h"

// The order is shared: m_special is indexed by it, and targets in RowKeysAt lists the row's
// members in the same order. The names must be lower case, since SameLetters lowers only the text
// it compares them with.
const char* const SPECIAL_NAMES[SPECIALS] = {"line", "line_type", "flight", "date", "fid"};

namespace {

// What a message shows of a name, a cell or a path.
std::string Q(std::string_view text) { return "'" + Shown(text) + "'"; }

// Up to 2^53 each integer has a double of its own; 9007199254740993, one above, would become
// 9007199254740992. ScanCell counts the integers beyond it on either side of zero.
const int64_t EXACT_IN_DOUBLE = int64_t(1) << 53;
// rows the one-thread pass parses before it makes their values compact
const int64_t PENDING_ROWS = 65536;
// the values kept in memory; beyond, they wait on disk to be written
const uint64_t KEPT_BYTES = uint64_t(sizeof(size_t) > 4 ? 256 : 64) << 20;

// "NAME[k]": the name and k; false for a plain name.
bool SplitIndexed(const std::string& column, std::string& name, int& k) {
    // The shortest indexed name is one letter and one digit, "A[0]", four characters.
    if (column.size() < 4 || column.back() != ']') return false;
    const size_t open = column.rfind('[');
    // Refuses "[3]", which has no name, and "MAG[]", which has no digits: there open is 3, and 5 >
    // 4. The last bracket counts, so "A[1][2]" is k 2 of the name "A[1]".
    if (open == std::string::npos || open == 0 || open + 2 > column.size() - 1) return false;
    int64_t v;
    const std::string digits = column.substr(open + 1, column.size() - open - 2);
    if (digits.find_first_not_of("0123456789") != std::string::npos) return false;
    // Nine digits reach 999999999 at most, so k fits an int.
    if (digits.size() > 9 || !ParseInteger(digits, 0, INT32_MAX, v)) return false;
    name = column.substr(0, open);
    k = static_cast<int>(v);
    return true;
}

}  // namespace

// Case is ignored on the side of a alone; b has to come in lower case, or no text would match it.
bool SameLetters(const std::string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
    // The loop stops at the end of the shorter text, so both must have ended: "line" against
    // "line_type" stops at 4 with '_' still to come, and differs.
    return i == a.size() && b[i] == 0;
}

namespace {

// The month indexes the table, so callers must have checked that it is 1 to 12.
int DaysInMonth(int64_t year, int64_t month) {
    static const int DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // 2024 and 2000 are leap years, 1900 is not.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : DAYS[month - 1];
}

// A date as yyyymmdd, yyyy-mm-dd or yyyy/mm/dd, a day of the calendar; 0,
// which dump prints for a flight without a date, stays 0.
bool ParseDate(std::string_view text, int32_t& date) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    // Takes lo to hi digits and nothing else, not even a sign. At most 8 are asked for, so v
    // cannot overflow.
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
        // Any run of zeros up to eight digits counts as no date, so "0" and "00000000" are the
        // same.
        if (v == 0) return date = 0, true;
        // 20240315 splits into 2024, 3 and 15. A shorter number such as 1231 gives the year 0 and
        // is refused below.
        year = v / 10000, month = v / 100 % 100, day = v % 100;
    } else {
        // The second separator must be the same character as the first, so "2024-03/15" is
        // refused.
        const size_t second = text.find(text[cut], cut + 1);
        if (second == std::string_view::npos || !digits(text.substr(0, cut), 4, 4, year) ||
            !digits(text.substr(cut + 1, second - cut - 1), 1, 2, month) ||
            !digits(text.substr(second + 1), 1, 2, day))
            return false;
    }
    // The month is tested before DaysInMonth is called, which would otherwise read outside its
    // table.
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return false;
    date = static_cast<int32_t>(year * 10000 + month * 100 + day);
    return true;
}

}  // namespace

// Writes 4 bytes for HT_FLOAT32 and 8 for any other type, so the caller must pass a real type and
// leave that much room. The bytes are copied, so the place need not be aligned.
void PutNaN(int type, unsigned char* at) {
    if (type == HT_FLOAT32) {
        const float v = std::numeric_limits<float>::quiet_NaN();
        std::memcpy(at, &v, sizeof v);
    } else {
        const double v = std::numeric_limits<double>::quiet_NaN();
        std::memcpy(at, &v, sizeof v);
    }
}

// Gives seconds since midnight, and sets them only when the whole text fits: "12:30:05.25" is
// 43200 + 1800 + 5 + 0.25 = 45005.25. ScanCell tries this on cells with a colon before it treats
// them as numbers.
bool ParseTimeOfDay(std::string_view t, double& seconds) {
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    // H:MM:SS or HH:MM:SS, a fraction of a second after a point
    const size_t c1 = t.find(':'), c2 = c1 == std::string_view::npos ? c1 : t.find(':', c1 + 1);
    // One or two digits of hours, exactly two of minutes, and at least two characters after the
    // second colon. The digits lambda checks no bounds, so this test is what keeps its reads
    // inside the text.
    if (c2 == std::string_view::npos || c1 == 0 || c1 > 2 || c2 != c1 + 3 || t.size() < c2 + 3) return false;
    auto digits = [&](size_t from, size_t n, int& v) {
        v = 0;
        for (size_t i = from; i < from + n; ++i) {
            if (t[i] < '0' || t[i] > '9') return false;
            v = v * 10 + (t[i] - '0');
        }
        return true;
    };
    int h, m, sec;
    // A second of 60 is let through for a leap second, so 23:59:60 gives 86400.
    if (!digits(0, c1, h) || !digits(c1 + 1, 2, m) || !digits(c2 + 1, 2, sec) || h > 23 || m > 59 || sec > 60) return false;
    double fraction = 0;
    if (t.size() > c2 + 3) {
        if (t[c2 + 3] != '.') return false;
        // The point stays in the text, so ".25" parses as 0.25 and can be added as it is. A point
        // alone is refused by the size test.
        const std::string_view rest = t.substr(c2 + 3);
        const std::from_chars_result r = std::from_chars(rest.data(), rest.data() + rest.size(), fraction);
        if (r.ec != std::errc() || r.ptr != rest.data() + rest.size() || rest.size() < 2) return false;
    }
    seconds = h * 3600.0 + m * 60.0 + sec + fraction;
    return true;
}

namespace {

// The result is a view into the caller's text and lives no longer than it. Only blanks and tabs
// go.
std::string_view Trimmed(std::string_view t) {
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    return t;
}

// The day after yyyymmdd, as yyyymmdd.
int32_t NextDay(int32_t date) {
    // 20241231 becomes day 32, then day 1 of month 13, then 20250101.
    int64_t year = date / 10000, month = date / 100 % 100, day = date % 100;
    // An undated flight has date 0 and so month 0. The -1 equals no date ParseDate can give, so
    // such a flight is not taken to cross midnight, and DaysInMonth is not asked for a month
    // outside its table.
    if (month < 1 || month > 12) return -1;
    if (++day > DaysInMonth(year, month)) day = 1, ++month;
    if (month > 12) month = 1, ++year;
    return static_cast<int32_t>(year * 10000 + month * 100 + day);
}

// A cell as an integer, else as a real with its decimals as written.
CellKind Classify(std::string_view text, int64_t& integer, double& real, int& decimals) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    // from_chars takes no plus sign, a CSV from elsewhere may
    if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
    // ScanCell deals with blank cells before it comes here, since they mean NaN and not a bad
    // number.
    if (text.empty()) return CellKind::Bad;
    const char* const end = text.data() + text.size();
    // "-0" is how a negative zero of a real field prints; as an integer it would become 0
    const bool negativeZero = text.size() >= 2 && text[0] == '-' &&
                              text.find_first_not_of('0', 1) == std::string_view::npos;
    // "-0" and "-00" skip the integer parse and come out as the real -0.0, which makes the field
    // real.
    if (!negativeZero) {
        // The integer counts only if it uses up the text: "12.5" stops at the point, and a number
        // beyond 64 bits is out of range, so both go on to be read as reals.
        const std::from_chars_result r = std::from_chars(text.data(), end, integer);
        if (r.ec == std::errc() && r.ptr == end) return CellKind::Integer;
    }
    const fast_float::from_chars_result r = fast_float::from_chars(text.data(), end, real, fast_float::chars_format::general);
    // A number too large or too small for a double is still a number if all of its text was read,
    // so it is not reported as bad.
    if (r.ptr != end || (r.ec != std::errc() && r.ec != std::errc::result_out_of_range)) return CellKind::Bad;
    // what the type would make of it, 0 or an infinity, told apart from the text by KeepsValue
    if (r.ec == std::errc::result_out_of_range) real = std::strtod(std::string(text).c_str(), nullptr);
    const size_t point = text.find('.');
    if (point != std::string_view::npos) {
        // Trailing zeros count, so "12.340" has 3 decimals. Without a point decimals is left
        // alone, and the caller must have set it beforehand.
        size_t digits = point + 1;
        while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
        decimals = static_cast<int>(digits - point - 1);
    }
    return CellKind::Real;
}

}  // namespace

// Needs at least one positional argument, the input. m_name is the form for messages, while
// m_input keeps the path as given. Without --max-gap a gap of up to 10000 fids may be filled.
CsvScan::CsvScan(const Args& args, const NamedNumbers& types, const NamedNumbers& hits)
    : m_args(args), m_input(args.positional[0]), m_name(m_input == "-" ? "standard input" : Shown(m_input)),
      m_types(types), m_hits(hits), m_fillGaps(args.Has("--fill-gaps")),
      m_maxGap(args.Has("--max-gap") ? std::atoll(args.Get("--max-gap").c_str()) : 10000) {}

// The shape of the file, its lines and flights, and the types the values
// need; the values too while they fit.
int CsvScan::Run() {
    CsvReader csv;
    if (!OpenInput(csv)) {
        // "is UTF-16 text ...", "is a zip archive ..." say it all
        const std::string& why = csv.error();
        return Fail(m_name, why.compare(0, 3, "is ") == 0 || why.compare(0, 6, "looks ") == 0 ? why : "cannot be read: " + why);
    }
    // 0 means that no delimiter is settled yet. It must be set before the header is read, because
    // the header is cut by it and ParseDialect compares it with a decimal comma.
    if (m_delimiter == 0) m_delimiter = csv.DetectDelimiter();
    csv.SetDelimiter(m_delimiter);
    std::vector<std::string_view> cells;
    // The header comes first because ChooseFields takes pointers to the fields that ReadHeader
    // creates.
    if (int status = ReadHeader(csv, cells)) return status;
    if (int status = ChooseFields()) return status;

    Progress progress("reading", csv.size());
    // One width for each chosen field, the values it has per fid, in the order of m_chosen.
    // m_pending and the columns of the kept rows follow the same order.
    std::vector<size_t> widths;
    for (const CsvField* f : m_chosen) widths.push_back(f->columns.size());
    m_kept.reset(new KeptValues(widths));
    m_kept->MakeArenas(1);
    // a smaller budget, for tests of the values on disk
    uint64_t budget = KEPT_BYTES;
    if (const char* kept = std::getenv("GBN_CONVERT_KEPT_BYTES")) budget = std::strtoull(kept, nullptr, 10);
    m_kept->Budget(budget, m_spillBeside);
    // One buffer for each chosen field, found by its place in m_chosen.
    m_pending.assign(m_chosen.size(), ParsedValues());
    int64_t rows = 0;
    bool done = false;
    // When done comes back true the rows have all been taken, and both the loop and the check of
    // the reader's error are skipped.
    if (int status = ScanInParallel(csv, rows, done)) return status;
    while (!done && csv.Next(cells)) {
        if (int status = ScanRow(csv, cells, rows)) return status;
        progress.Set(csv.bytesRead());
    }
    // Next returns false at the end of the file and on a fault alike; only the error text tells
    // them apart.
    if (!done && !csv.error().empty()) return Error(csv.lineNumber(), csv.error());
    // The last rows seldom fill a whole block of PENDING_ROWS, so what remains is kept here,
    // before Finish closes the store.
    if (int status = KeepPending()) return status;
    if (!m_kept->Finish()) return KeptFault();
    // A header with no rows under it gets this far without an error.
    if (m_lines.empty()) return Fail(m_name, "no rows: a GBN file needs at least one line to be read back");
    return FinishTypes();
}

// A fault of status 1 still has to be reported, with its line; any other status is handed on as it
// is, without a message from here.
int CsvScan::Say(const Fault& fault) const {
    return fault.status == 1 ? Error(fault.line, fault.text) : fault.status;
}

// After this each column that a key or a field refers to has a cell in the row. The nameless last
// column belongs to neither, so a row without it is complete.
bool CsvScan::CheckCells(int64_t line, const std::vector<std::string_view>& cells, Fault& fault) const {
    // with a delimiter at the end of the header, a row may end with one or not
    const bool short1 = m_ignoreLast && cells.size() + 1 == m_columnCount;
    // The header "line,fid,MAG," counts 4 columns, so with m_ignoreLast rows of 3 or 4 cells pass.
    // The message then speaks of 3, the columns that have names.
    if (cells.size() != m_columnCount && !short1)
        return fault = {line, std::to_string(cells.size()) + " cells where the header has " +
                                  std::to_string(m_columnCount - (m_ignoreLast ? 1 : 0))}, false;
    // A value under no name is refused, since dropping it would lose data without a word.
    if (m_ignoreLast && !short1 && !Blank(cells.back()))
        return fault = {line, "column " + std::to_string(m_columnCount) + " has no name, but holds " + Q(cells.back())}, false;
    return true;
}

// Checks the row's shape, then its keys, then its values. The first fault ends the scan, so what a
// failed row has already put in the buffers is not used.
int CsvScan::ScanRow(const CsvReader& csv, const std::vector<std::string_view>& cells, int64_t& rows) {
    const int64_t line = csv.lineNumber();
    Fault fault;
    CsvLine keys;
    int32_t fid = 0;
    int64_t gap = 0;  // fids filled with NaN before this one
    // This must come before RowKeys, which indexes the cells by the header's columns without
    // checking how many there are.
    if (!CheckCells(line, cells, fault)) return Say(fault);
    if (int status = RowKeys(csv, cells, keys, fid)) return status;
    if (int status = ScanKeys(line, keys, fid, gap)) return status;
    // The rows before the gap are still in m_pending; they must be kept first, or the gap would
    // stand ahead of them in the file.
    if (gap > 0) {
        if (int status = KeepPending()) return status;
        m_kept->AddGap(gap);
    }
    if (int status = KeepRow(line, gap, rows)) return status;
    // m_pending[fi] holds row after row, and within a row the columns in order of k. Nothing marks
    // where a row starts, so a cell that ScanCell accepts must add exactly one value, NaN
    // included.
    for (size_t fi = 0; fi < m_chosen.size(); ++fi) {
        // The field is passed twice below: as the description to read, and as the FieldStats to
        // update. Keeping the two apart lets a caller collect statistics of its own for a piece of
        // the file.
        CsvField& f = *m_chosen[fi];
        for (size_t k = 0; k < f.columns.size(); ++k)
            if (!ScanCell(line, f, f, k, cells[static_cast<size_t>(f.columns[k])], &m_pending[fi], m_rounded, fault))
                return Say(fault);
    }
    if (++m_pendingRows == PENDING_ROWS) return KeepPending();
    return 0;
}

// The one-thread pass's rows parsed so far made compact and kept.
int CsvScan::KeepPending() {
    // Makes the call free to repeat: a gap right after a full block, or the end of the file, finds
    // nothing to keep and adds no empty block.
    if (m_pendingRows == 0) return 0;
    std::shared_ptr<KeptRows> rows = std::make_shared<KeptRows>();
    rows->columns.resize(m_chosen.size());
    KeptArena* arena = &m_kept->arena(0);
    // Once values go to disk, a block gets an arena of its own, 1 MiB to begin with, whose memory
    // goes when the block does. Otherwise it shares arena 0, the one Run made for this thread.
    if (m_kept->spilling()) {
        rows->own.reset(new KeptArena(size_t(1) << 20));
        arena = rows->own.get();
    }
    for (size_t f = 0; f < m_chosen.size(); ++f) {
        Compact(m_pending[f].data(), m_pending[f].size(), *arena, rows->columns[f]);
        m_pending[f].clear();
    }
    // The block covers rows 0 to m_pendingRows, so the count is reset only after this call.
    const bool added = m_kept->Add(rows, 0, m_pendingRows);
    m_pendingRows = 0;
    return added ? 0 : KeptFault();
}

int CsvScan::KeptFault() const {
    return Fail(m_name, "its values cannot be kept on disk until the file is written: " + m_kept->error());
}

// A row counted, and the gap's before it.
int CsvScan::KeepRow(int64_t line, int64_t gap, int64_t& rows) {
    // Filled rows count as rows of the file: a gap of 3 adds 4.
    rows += 1 + gap;
    if (rows > INT32_MAX) return Error(line, "more rows than the host holds");
    return 0;
}

// A row's place: a new line, or the next fid of the line before (after a
// gap --fill-gaps fills).
int CsvScan::ScanKeys(int64_t lineNo, const CsvLine& row, int32_t fid, int64_t& gap) {
    // Copied because the start and end fid are filled in before the row is stored as a new line.
    CsvLine keys = row;
    // A line is known by its number and type together, so 10 of type 0 and 10 of type 2 are two
    // lines.
    if (m_lines.empty() || m_lines.back().number != keys.number || m_lines.back().type != keys.type) {
        if (!m_seen.insert({keys.number, keys.type}).second)
            return Error(lineNo, "line " + std::to_string(keys.number) +
                                               " appears again: the rows of a line must stand together");
        keys.startFid = keys.endFid = fid;
        m_lines.push_back(keys);
        auto flight = m_flights.find(keys.flight);
        if (flight != m_flights.end() && flight->second != keys.date && NextDay(flight->second) == keys.date) {
            // a flight past midnight keeps the date it began on
            if (m_midnight.insert(keys.flight).second)
                Warn(m_name, "flight " + std::to_string(keys.flight) + " crosses midnight (line " +
                                 std::to_string(keys.number) + " is dated " + std::to_string(keys.date) +
                                 "); the flight keeps its first date, " + std::to_string(flight->second));
            // The line takes the flight's date and not its own: with the flight at 20240630, a
            // line dated 20240701 is stored as 20240630. Its later rows, still dated 20240701,
            // then pass below as past midnight.
            m_lines.back().date = flight->second;
        } else if (flight == m_flights.end()) {
            // The first line of a flight sets the date that its other lines are held to.
            m_flights.emplace(keys.flight, keys.date);
        } else if (flight->second != keys.date) {
            return Error(lineNo, "flight " + std::to_string(keys.flight) + " has the dates " +
                                               std::to_string(flight->second) + " and " + std::to_string(keys.date) +
                                               "; a GBN flight keeps one date");
        }
        // The first row of a line has no fid before it, so gap stays 0 whatever fid it starts at.
        return 0;
    }
    CsvLine& line = m_lines.back();
    auto follows = [&] {
        return "fid " + std::to_string(fid) + " follows fid " + std::to_string(line.endFid) + " on line " +
               std::to_string(line.number);
    };
    // A fid repeated or going back is refused even under --fill-gaps, which only fills forward.
    if (fid <= line.endFid) return Error(lineNo, follows() + ": the fids of a line go up by 1");
    if (fid != line.endFid + 1) {
        if (!m_fillGaps)
            return Error(lineNo,
                         follows() + ": the fids of a line go up by 1; --fill-gaps fills the gap with rows of NaN");
        // Fid 14 after fid 10 gives 3: 11, 12 and 13. It is worked out in 64 bits because two fids
        // can lie nearly 2^32 apart.
        gap = int64_t(fid) - line.endFid - 1;
        if (gap > m_maxGap)
            return Error(lineNo, follows() + ": a gap of " + std::to_string(gap) +
                                               " fids, longer than --max-gap " + std::to_string(m_maxGap) +
                                               "; give a larger --max-gap to fill it");
        line.filled += gap;
        // Only the first gap is remembered, for FinishTypes to quote if an integer field turns up.
        // Its text has to be made now, while endFid is still the fid before the gap.
        if (m_gapLine == 0) m_gapLine = lineNo, m_firstGap = follows();
    }
    // line.date is the flight's first date, so just one midnight is allowed: a row dated two days
    // after it fails the test below.
    const bool pastMidnight = keys.date != line.date && NextDay(line.date) == keys.date;
    // m_midnight is shared with the branch for new lines, so a flight is warned about once,
    // wherever its midnight falls.
    if (pastMidnight && m_midnight.insert(line.flight).second)
        Warn(m_name, "flight " + std::to_string(line.flight) + " crosses midnight within line " +
                         std::to_string(line.number) + "; the flight keeps its first date, " + std::to_string(line.date));
    if (keys.flight != line.flight || (keys.date != line.date && !pastMidnight))
        return Error(lineNo, "flight or date changes within line " + std::to_string(line.number));
    // Moves on only after the checks, since the messages above quote the fid before this row.
    line.endFid = fid;
    return 0;
}


// One cell: what its field's type must hold, and its value kept. Const, so
// that pieces of the file are read at once on threads of their own.
bool CsvScan::ScanCell(int64_t line, const CsvField& f, FieldStats& st, size_t k, std::string_view cell,
                       ParsedValues* cache, int64_t& rounded, Fault& fault) const {
    // The short way knows nothing of dummies, decimal commas or given types, so it is tried only
    // without them. When it returns false it has changed neither st nor cache, and the cell is
    // taken afresh below.
    if (!f.forced && m_nullTexts.empty() && !m_decimalComma && PlainCell(cell, st, cache)) return true;
    const bool dummy = IsNull(cell);
    // a dummy is NaN, which a real field holds
    if (dummy && !f.forced) st.real = true;
    // A given integer type can be refused at once; where the type is still open, the dummy has
    // just made the field real.
    if (dummy && f.forced && IsIntegerType(f.type))
        return fault = {line, Shown(ColumnText(f, k)) + ": the dummy " + Q(cell) +
                                  " in an integer column; give it a float type (--type " + Shown(f.name) + "=float64)"},
               false;
    double seconds;
    // Skipped for a given integer type, where a time of day falls through and is judged as a
    // number. The search for a colon spares other cells the attempt.
    if (!dummy && (!f.forced || !IsIntegerType(f.type)) && cell.find(':') != std::string_view::npos &&
        ParseTimeOfDay(cell, seconds)) {
        // a time of day is seconds since midnight, in a real field
        if (!f.forced) st.real = true, st.decimals = std::max(st.decimals, 1);
        if (cache) cache->push_back(f.type == HT_FLOAT32 ? static_cast<float>(seconds) : seconds);
        return true;
    }
    // text may be a view into scratch, so scratch must last as long as text is used.
    std::string scratch;
    const std::string_view text = Number(cell, scratch);
    if (dummy || Blank(text)) {
        // NaN where the type holds it; refused, once the type is known, where not
        if (f.forced && IsIntegerType(f.type)) return fault = {line, EmptyInteger(f, k)}, false;
        // An empty cell, unlike a dummy, does not make the field real. A column of 1, empty, 3 is
        // inferred as an integer, and FinishTypes then refuses it with this line; a column with no
        // values at all becomes float64.
        if (st.emptyLine == 0) st.emptyLine = line, st.emptyColumn = k;
        if (cache) cache->push_back(std::numeric_limits<double>::quiet_NaN());
        return true;
    }
    // With a given type the cell is encoded in that type and decoded again, so the value checked
    // and cached is the one the type holds. The statistics of integers are not touched on this
    // path.
    if (f.forced) {
        unsigned char stored[8];
        std::string why;
        if (!EncodeCell(text, f.type, stored, why)) return fault = {line, Shown(ColumnText(f, k)) + ": " + Q(text) + ": " + why}, false;
        const double value = ValueAsDouble(stored, f.type);
        // Judged and shown as a float, not as the double it was widened to: the float nearest 0.1
        // is about 0.100000001490116 as a double.
        if (f.type == HT_FLOAT32) {
            const float v = static_cast<float>(value);
            if (!KeepsValue(text, v) && !Rounded(line, f, k, text, v, rounded, fault)) return false;
        } else if (f.type == HT_FLOAT64) {
            if (!KeepsValue(text, value) && !Rounded(line, f, k, text, value, rounded, fault)) return false;
        }
        if (cache) cache->push_back(value);
        return true;
    }
    int64_t integer;
    double real;
    int decimals = 0;
    const CellKind kind = Classify(text, integer, real, decimals);
    if (kind == CellKind::Bad) return fault = {line, Shown(ColumnText(f, k)) + ": " + Q(text) + " is not a number"}, false;
    if (kind == CellKind::Real) {
        st.real = true;
        st.decimals = std::max(st.decimals, decimals);
        if (!KeepsValue(text, real) && !Rounded(line, f, k, text, real, rounded, fault)) return false;
        if (cache) cache->push_back(real);
        return true;
    }
    // Beyond 2^53 the cached double is already rounded. That is not refused here but counted
    // below, because the outcome depends on the type that FinishTypes settles.
    if (cache) cache->push_back(static_cast<double>(integer));
    st.minimum = std::min(st.minimum, integer);
    st.maximum = std::max(st.maximum, integer);
    if (integer > EXACT_IN_DOUBLE || integer < -EXACT_IN_DOUBLE) ++st.inexactIntegers;
    // Only the first integer outside 32 bits is kept, with its text, for the message FinishTypes
    // gives if the field turns out to need 64.
    if ((integer > INT32_MAX || integer < INT32_MIN) && st.wideLine == 0) {
        st.wideLine = line;
        st.wideCell = std::string(text);
    }
    return true;
}

// The cells of most files, taken as the whole way below takes them: an
// integer of 32 bits, or a real with a point that a double keeps
// and that is neither zero nor an integer beyond 2^53. False for any other.
bool CsvScan::PlainCell(std::string_view cell, FieldStats& st, ParsedValues* cache) {
    // Nothing is written to st or cache until the cell is sure to be accepted, which lets ScanCell
    // start again after a false.
    const char* p = cell.data();
    const char* const end = p + cell.size();
    if (p == end) return false;
    const bool minus = *p == '-';
    const char* digits = p + (minus ? 1 : 0);
    const char* i = digits;
    int64_t v = 0;
    // Ten digits at most keep v far inside 64 bits. An integer of eleven stops short of the end,
    // finds no point and goes the whole way.
    for (; i < end && i - digits < 10 && *i >= '0' && *i <= '9'; ++i) v = v * 10 + (*i - '0');
    // An integer without blanks around it. The limit is INT32_MAX for both signs, so -2147483648
    // also goes the whole way, where it is accepted.
    if (i == end) {
        // "-0" is a real's negative zero; beyond 32 bits is for the whole way to say
        if (i == digits || (minus && v == 0) || v > INT32_MAX) return false;
        if (minus) v = -v;
        if (cache) cache->push_back(static_cast<double>(v));
        st.minimum = std::min(st.minimum, v);
        st.maximum = std::max(st.maximum, v);
        return true;
    }
    // A sign or a point with no digit before it, an exponent without a point, and blanks or
    // letters all end here.
    if (i == digits || *i != '.') return false;
    // all the digits as one integer: the text's value is it over a power of ten
    uint64_t whole = static_cast<uint64_t>(v);
    const char* d = i + 1;
    // With many digits whole can wrap around; it is used only where there are 15 or fewer in all,
    // which it holds exactly.
    for (; d < end && *d >= '0' && *d <= '9'; ++d) whole = whole * 10 + static_cast<uint64_t>(*d - '0');
    const int64_t decimals = d - i - 1;
    double real;
    // "12.340" gives whole 12340 and 3 decimals, so 12340 / 1000 = 12.34. POWERS reaches 10^15, as
    // many decimals as this test lets through.
    if (d == end && (i - digits) + decimals <= 15) {
        // both exact in a double (below 10^15 and 10^22), so their quotient,
        // rounded once, is the double nearest the text, as any exact parser gives it
        static const double POWERS[16] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                          1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
        // A zero such as "0.0" is left to the whole way.
        if (whole == 0) return false;
        real = static_cast<double>(whole) / POWERS[decimals];
        if (minus) real = -real;
    } else {
        // More than 15 digits, or something after the decimals: "1.5e3" is read here as 1500,
        // while "1.5 " fails because the blank is left over.
        const fast_float::from_chars_result r = fast_float::from_chars(p, end, real, fast_float::chars_format::general);
        if (r.ec != std::errc() || r.ptr != end || real == 0 || !(std::fabs(real) < 9007199254740992.0)) return false;
    }
    st.real = true;
    st.decimals = std::max(st.decimals, static_cast<int>(decimals));
    if (cache) cache->push_back(real);
    return true;
}

void FieldStats::Add(const FieldStats& later, int64_t lineBase) {
    real = real || later.real;
    minimum = std::min(minimum, later.minimum);
    maximum = std::max(maximum, later.maximum);
    inexactIntegers += later.inexactIntegers;
    if (wideLine == 0 && later.wideLine != 0) wideLine = later.wideLine + lineBase, wideCell = later.wideCell;
    if (emptyLine == 0 && later.emptyLine != 0) emptyLine = later.emptyLine + lineBase, emptyColumn = later.emptyColumn;
    decimals = std::max(decimals, later.decimals);
}

// Each field's type, from its values unless given, and what it cannot hold.
int CsvScan::FinishTypes() {
    // Runs once, after the last row: a type can be inferred only when the smallest and largest
    // values are known.
    for (CsvField* f : m_chosen) {
        if (!f->forced) f->type = InferType(*f);
        const std::string name = Shown(f->name);
        // A given integer type has refused its empty cells in ScanCell, so this catches the
        // inferred ones.
        if (IsIntegerType(f->type) && f->emptyLine != 0) return Error(f->emptyLine, EmptyInteger(*f, f->emptyColumn));
        // A filled gap puts NaN in every chosen field, so a single integer field among them is
        // enough to refuse the file.
        if (IsIntegerType(f->type) && m_gapLine != 0)
            return Error(m_gapLine, m_firstGap + ": --fill-gaps fills the gap with NaN, but " + name +
                                        " cannot hold NaN (" + HostTypeName(f->type) + "); give it a float type (--type " +
                                        name + "=float64)");
        // InferType gives this only after an integer outside 32 bits, so wideLine and wideCell are
        // set. It is refused even though a double might hold the values, and the message tells
        // whether float64 would round any.
        if (f->type == HT_INT64) {
            const std::string keep = f->inexactIntegers == 0
                                         ? "--type " + name + "=float64 keeps every value exactly"
                                         : "--type " + name + "=float64 --lossy stores them, " +
                                               std::to_string(f->inexactIntegers) + " rounded";
            return Error(f->wideLine, "field " + Q(f->name) + ": " + Q(f->wideCell) +
                                          " does not fit a 32-bit integer, the widest integer a GBN channel holds; " + keep);
        }
        // Reached by an inferred field that mixes reals with integers beyond 2^53. Fields of a
        // given type add nothing to inexactIntegers; their rounding was settled cell by cell in
        // ScanCell.
        if (f->type == HT_FLOAT64 && f->inexactIntegers > 0) {
            if (!Lossy())
                return Fail(m_name, "field " + Q(f->name) + ": " + std::to_string(f->inexactIntegers) +
                                        " integers beyond 2^53 would be rounded in float64; pass --lossy to accept rounding");
            m_rounded += f->inexactIntegers;
        }
        if (f->type == HT_UINT8)
            Warn(Shown(m_input), "field " + Q(f->name) + ": uint8 is stored as uint16; every value is kept");
        // Every 32-bit integer is below 2^53, so a double holds it exactly.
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

int CsvScan::Error(int64_t line, const std::string& text) const {
    return Fail(m_name + ":" + std::to_string(line), text);
}

// A field as the user names it: exactly, else by a unique match in case alone.
CsvField* CsvScan::Named(const std::string& name, std::string& why) {
    // An exact name or a unique match without regard to case gives an index; -2 means that several
    // names match, and any other negative number that none does.
    std::vector<std::string> names;
    for (const CsvField& f : m_fields) names.push_back(f.name);
    const int i = MatchName(names, name);
    if (i >= 0) return &m_fields[static_cast<size_t>(i)];
    why = i == -2 ? "names several fields that differ in case alone; give one exactly" : "no field of that name";
    return nullptr;
}

// An exact match only, unlike Named. m_byName holds positions and not pointers, since ReadHeader
// adds fields while it looks them up.
CsvField* CsvScan::FindField(const std::string& name) {
    auto it = m_byName.find(name);
    return it == m_byName.end() ? nullptr : &m_fields[it->second];
}

// --rename OLD=NEW: the header's names as the user wants them kept.
int CsvScan::ParseRenames() {
    auto it = m_args.options.find("--rename");
    if (it == m_args.options.end()) return 0;
    for (const std::string& item : it->second) {
        // Cut at the first '=', so "A=B=C" renames A to "B=C", and an old name that holds '='
        // cannot be given.
        const size_t eq = item.find('=');
        if (eq == std::string::npos || eq == 0 || eq + 1 == item.size())
            return UsageError("convert: --rename needs OLD=NEW, got " + Q(item));
        for (const char* key : SPECIAL_NAMES)
            if (SameLetters(item.substr(eq + 1), key))
                return UsageError("convert: --rename " + Q(item) + ": " + key +
                                  " is a key column of every GBN row, not a name for a field");
        // Giving the same old name twice is refused even if both new names agree.
        if (!m_renames.emplace(item.substr(0, eq), item.substr(eq + 1)).second)
            return UsageError("convert: --rename " + Q(item.substr(0, eq)) + " is given twice");
    }
    return 0;
}

// Why the format would not keep a field name as it is; empty when it does.
std::string CsvScan::NameProblem(const std::string& name, std::string& kept) {
    // kept is the name as it would read back. It differs from name only when blanks were removed,
    // and ReadHeader relies on that to tell when to mention it.
    kept.clear();
    for (const char c : name)
        if (c != ' ' && c != '\t') kept += c;
    if (kept != name) return "GBN removes blanks from names";
    for (const char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "a name cannot hold control bytes";
    std::string hostName;
    if (!gbnclient::Utf8ToGbk(name, hostName)) return "the name cannot be held in the host's code page";
    // The length counts in the host's code page, not in UTF-8: a Chinese character takes 2 bytes
    // there, so 15 of them fit. One byte of the array is left for the closing zero.
    if (hostName.size() > sizeof(_FieldAttribute::Name) - 1) return "a name is at most 31 bytes";
    return std::string();
}

// --decimal and --null: how numbers and dummies are written.
int CsvScan::ParseDialect() {
    if (m_args.Has("--decimal")) {
        const std::string d = m_args.Get("--decimal");
        if (d != "," && d != ".") return UsageError("convert: --decimal takes ',' or '.', got " + Q(d));
        // Must be set before the dummies below are read, because Number uses it: with a comma, the
        // dummy "-9999,5" is the value -9999.5.
        m_decimalComma = d == ",";
        if (m_decimalComma && m_delimiter == ',')
            return UsageError("convert: --decimal ',' needs cells cut at another character (--delimiter ';')");
    }
    for (const std::string& text : m_args.All("--null")) {
        // An empty cell is NaN already, so an empty dummy would say nothing new.
        if (Trimmed(text).empty()) return UsageError("convert: --null needs the text of a dummy, got ''");
        m_nullTexts.emplace_back(Trimmed(text));
        double v;
        std::string scratch;
        const std::string_view number = Number(m_nullTexts.back(), scratch);
        const std::from_chars_result r = std::from_chars(number.data(), number.data() + number.size(), v);
        // A dummy that is a number is kept by value as well as by text, so that "-9999" also
        // catches "-9999.0" and "-9999.00".
        if (r.ec == std::errc() && r.ptr == number.data() + number.size()) m_nullValues.push_back(v);
    }
    return 0;
}

// Returns the text itself or a view into scratch, so both must outlive the result. Every comma
// becomes a point: "1,5" is 1.5, but "1.234,5" turns into "1.234.5", which is then refused as no
// number.
std::string_view CsvScan::Number(std::string_view text, std::string& scratch) const {
    if (!m_decimalComma || text.find(',') == std::string_view::npos) return text;
    scratch.assign(text.data(), text.size());
    std::replace(scratch.begin(), scratch.end(), ',', '.');
    return scratch;
}

bool CsvScan::IsNull(std::string_view text) const {
    if (m_nullTexts.empty()) return false;
    text = Trimmed(text);
    // The text is compared first, which also serves dummies that are no numbers, such as "*".
    for (const std::string& n : m_nullTexts)
        if (text == n) return true;
    if (m_nullValues.empty()) return false;
    std::string scratch;
    const std::string_view number = Number(text, scratch);
    double v;
    const std::from_chars_result r = std::from_chars(number.data(), number.data() + number.size(), v);
    if (r.ec != std::errc() || r.ptr != number.data() + number.size()) return false;
    // Compared by value. A dummy "nan" is not found this way, since NaN equals nothing, and
    // matches by its text alone.
    return std::find(m_nullValues.begin(), m_nullValues.end(), v) != m_nullValues.end();
}

int CsvScan::ReadHeader(CsvReader& csv, std::vector<std::string_view>& cells) {
    // No header can mean an unreadable input or an empty one; the reader's error text tells which.
    if (!csv.Next(cells)) {
        if (!csv.error().empty()) return Fail(m_name, csv.error());
        return Fail(m_name, "empty file: a header line is needed");
    }
    if (int status = ParseRenames()) return status;
    if (int status = ParseDialect()) return status;
    m_columnCount = cells.size();
    // -1 marks a key column that the header does not have.
    std::fill(std::begin(m_special), std::end(m_special), -1);
    std::map<std::string, std::map<int, int>> indexed;  // name -> k -> column
    std::set<std::string> renamed;
    for (size_t c = 0; c < cells.size(); ++c) {
        // names as a spreadsheet pads them: "line, fid, MAG"
        std::string column(Trimmed(cells[c]));
        // a delimiter at the end of the header makes no column
        if (column.empty() && c + 1 == cells.size() && c > 0) {
            // Only a nameless cell after at least one other is let off, so a header of a single
            // empty cell is still reported. The column stays in m_columnCount, and CheckCells
            // allows for it.
            m_ignoreLast = true;
            continue;
        }
        bool special = false;
        for (int s = 0; s < SPECIALS; ++s)
            if (SameLetters(column, SPECIAL_NAMES[s])) {
                if (m_special[s] >= 0) return Error(csv.lineNumber(), "column " + Q(column) + " appears twice");
                m_special[s] = static_cast<int>(c);
                special = true;
            }
        // Key columns leave before the renames are looked up, so --rename cannot touch them and
        // reports "no such column".
        if (special) continue;
        if (column.empty()) return Error(csv.lineNumber(), "column " + std::to_string(c + 1) + " has no name");
        std::string name;
        int k = 0;
        const bool isIndexed = SplitIndexed(column, name, k);
        if (!isIndexed) name = column;
        auto rename = m_renames.find(name);
        // The name is looked up without its index, so --rename MAG=TMI turns each MAG[k] into
        // TMI[k].
        if (rename != m_renames.end()) {
            renamed.insert(name);
            name = rename->second;
        }
        // Looked up by the new name, so a rename onto the name of another column is caught as a
        // clash below.
        CsvField* field = FindField(name);
        if (field == nullptr) {
            m_byName.emplace(name, m_fields.size());
            m_fields.emplace_back();
            field = &m_fields.back();
            field->name = name;
            field->indexed = isIndexed;
        } else if (field->indexed != isIndexed || !isIndexed) {
            // A field is either one plain column or a set of indexed ones: a second "MAG" is
            // refused, and so are "MAG" and "MAG[0]" together.
            return Error(csv.lineNumber(), "column " + Q(column) + " clashes with another column of field " + Q(name));
        }
        if (isIndexed && !indexed[name].emplace(k, static_cast<int>(c)).second)
            return Error(csv.lineNumber(), "column " + Q(column) + " appears twice");
        // Indexed columns wait in the map until all are seen, as the header may give them in any
        // order.
        if (!isIndexed) field->columns.push_back(static_cast<int>(c));
    }
    for (const auto& r : m_renames)
        if (!renamed.count(r.first)) return Fail(m_name, "--rename " + Q(r.first) + ": no such column");
    // line_type, flight and date may be missing; their rows then keep the values a new CsvLine
    // starts with.
    if (m_special[COL_LINE] < 0 || m_special[COL_FID] < 0)
        return Error(csv.lineNumber(), "the columns line and fid are needed");

    // every name the format would change, with what it would need
    std::string problems;
    std::set<std::string> names;
    for (const CsvField& f : m_fields) names.insert(f.name);
    for (CsvField& f : m_fields) {
        if (f.indexed) {
            const auto& ks = indexed[f.name];
            // The map is sorted by k, so the first k that is not the one expected shows a hole:
            // MAG[0] and MAG[2] report MAG[1] as missing. Columns end up in order of k, which is
            // the k that ScanCell is given.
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
        // Collected and reported together, so that one run shows all the names to be changed.
        problems += "\n  " + Q(f.name) + ": " + why;
        if (kept != f.name && !kept.empty())
            problems += ", so it would read back as " + Q(kept) + (names.count(kept) ? ", the name of another field" : "");
    }
    if (!problems.empty())
        return Error(csv.lineNumber(), "field names GBN cannot keep as they are (rename them in the header, or "
                                       "pass --rename OLD=NEW for each):" + problems);
    return 0;
}

int CsvScan::ChooseFields() {
    if (!m_args.Has("--fields")) {
        for (CsvField& f : m_fields) m_chosen.push_back(&f);
    } else {
        // The fields keep the order in which --fields gives them, not that of the header.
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
        // Describe, which also sets forced, runs later, so here it can only come from an earlier
        // --type for the same field.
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
        // The hits must divide the columns: 8 columns with 4 hits are 4 samples of 2 channels. The
        // number given must not be 0, as it is the divisor.
        if (f->columns.size() % static_cast<size_t>(h.second) != 0)
            return Fail(m_name, "--hits " + Q(h.first) + "=" + std::to_string(h.second) + ": the field has " +
                                            std::to_string(f->columns.size()) + " values per fid");
        f->hits = h.second;
    }
    // Comes after --type and --hits because it fills in only what they have left open.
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
int CsvScan::Describe() {
    const bool json = m_args.Has("--schema");
    if (!json && !m_args.Has("--like")) return 0;
    if (json && m_args.Has("--like")) return UsageError("convert: --schema and --like are one or the other");
    const std::string from = m_args.Get(json ? "--schema" : "--like");
    // The list must be complete before the loop below and stay as it is afterwards, since each
    // field keeps a pointer into it.
    if (int status = ReadDescriptions(from, json, m_descriptions)) return status;
    std::vector<std::string> names;
    for (const ChannelDescription& d : m_descriptions) names.push_back(d.name);
    for (CsvField* f : m_chosen) {
        const int i = MatchName(names, f->name);
        // A chosen field that the description does not name, or matches only ambiguously, goes on
        // as if there were no description.
        if (i < 0) continue;
        const ChannelDescription& d = m_descriptions[static_cast<size_t>(i)];
        // Marked as forced, so ScanCell holds the values to the described type just as it does for
        // --type.
        if (!f->forced) f->type = d.hostType, f->forced = true;
        if (!m_hits.count(f->name)) f->hits = d.hits;
        // With 4 hits and 2 channels in the description, the field needs 8 columns.
        if (f->columns.size() != static_cast<size_t>(f->hits) * static_cast<size_t>(d.channels))
            return Fail(m_name, "field " + Q(f->name) + " has " + std::to_string(f->columns.size()) +
                                    " values per fid; " + Shown(from) + " gives it " + std::to_string(d.hits) +
                                    (d.hits == 1 ? " sample of " : " samples of ") + std::to_string(d.channels));
        f->described = &d;
    }
    return 0;
}

// Line, type, flight, date and fid of a row.
int CsvScan::RowKeys(const CsvReader& csv, const std::vector<std::string_view>& cells, CsvLine& keys, int32_t& fid) {
    Fault fault;
    // The one-thread pass uses the scan's own cache of the last date. RowKeysAt is const and takes
    // the cache from outside, so another caller can bring its own.
    return RowKeysAt(csv.lineNumber(), cells, keys, fid, m_dates, fault) ? 0 : Say(fault);
}

bool CsvScan::RowKeysAt(int64_t line, const std::vector<std::string_view>& cells, CsvLine& keys, int32_t& fid,
                        DateCache& dates, Fault& fault) const {
    // In the order of SPECIAL_NAMES, since m_special and this array share the index s.
    int32_t* targets[SPECIALS] = {&keys.number, &keys.type, &keys.flight, &keys.date, &fid};
    // Clears what an earlier row left, so that a key without a column has its default value.
    keys = CsvLine();
    for (int s = 0; s < SPECIALS; ++s) {
        if (m_special[s] < 0) continue;
        if (s == COL_DATE) {
            const std::string_view text = cells[static_cast<size_t>(m_special[s])];
            // a line's rows repeat its date
            if (dates.known && text == dates.text) {
                keys.date = dates.date;
                continue;
            }
            if (!ParseDate(text, keys.date))
                return fault = {line, "date " + Shown(text) +
                                                   " is not a calendar date (yyyymmdd, yyyy-mm-dd or yyyy/mm/dd)"}, false;
            // The text is copied, so the cache does not depend on the row's cells staying in
            // memory. It is set only after a date has parsed, so a bad one is not remembered.
            dates.text.assign(text.data(), text.size());
            dates.date = keys.date;
            dates.known = true;
            continue;
        }
        int64_t v;
        if (!ParseIntegral(cells[static_cast<size_t>(m_special[s])], INT32_MIN, INT32_MAX, v))
            return fault = {line, std::string(SPECIAL_NAMES[s]) + " " +
                                               Q(cells[static_cast<size_t>(m_special[s])]) +
                                               " is not a 32-bit integer"}, false;
        *targets[s] = static_cast<int32_t>(v);
    }
    // a GBN line header stores the type less 1, and a reader takes 0 for flight 9999
    if (keys.type == 1 || keys.type == INT32_MIN)
        return fault = {line, "line_type " + std::to_string(keys.type) +
                                           " cannot be stored: GBN reads it back as another type"}, false;
    // packed as the host keeps a line's number and type, it is the mark that ends the host's lines
    if (keys.number == -32767 && keys.type == -1)
        return fault = {line, "line -32767 of line_type -1 cannot be stored: the host takes it for the end of its lines"},
               false;
    if (keys.flight == 0)
        return fault = {line, "flight 0 cannot be stored: GBN reads it back as flight 9999"}, false;
    // a block's first fid is a double that readers take only above -2^31
    if (fid == INT32_MIN)
        return fault = {line, "fid " + std::to_string(fid) +
                                           " cannot be stored: GBN readers refuse a line that starts there"}, false;
    return true;
}

// What --fill-gaps did to each line, so that no fill goes unseen.
void CsvScan::SayFilled() const {
    // With 25 filled lines, 20 are named one by one and a last message sums up the other 5 with
    // their fids.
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
int CsvScan::CheckBlockSizes() const {
    for (const CsvLine& l : m_lines)
        for (const CsvField* f : m_chosen) {
            // Filled fids are counted, as they lie between the first and the last. 3,000,000 fids
            // of 1000 values make 3,000,000,000, above the limit of 2147483647; 64-bit arithmetic
            // keeps the product exact.
            const int64_t values = (int64_t(l.endFid) - l.startFid + 1) * static_cast<int64_t>(f->columns.size());
            if (values > INT32_MAX)
                return Fail(m_name, "line " + std::to_string(l.number) + ": field " + Q(f->name) + " would hold " +
                                        std::to_string(values) + " values in one block; a GBN block holds at most " +
                                        std::to_string(INT32_MAX));
        }
    return 0;
}

// About what the file takes: its values.
uint64_t CsvScan::ValueBytes() const {
    uint64_t rows = 0, row = 0;
    for (const CsvLine& l : m_lines) rows += static_cast<uint64_t>(int64_t(l.endFid) - l.startFid + 1);
    // A value counts for at least 2 bytes, even where the field's type is narrower.
    for (const CsvField* f : m_chosen) row += static_cast<uint64_t>(std::max(f->typeBytes, 2)) * f->columns.size();
    return rows * row;
}

// Shared by ScanCell, which refuses the cell at once when the type was given, and FinishTypes,
// which learns the type only at the end.
std::string CsvScan::EmptyInteger(const CsvField& f, size_t k) const {
    return Shown(ColumnText(f, k)) + ": an empty cell in an integer column; give it a float type (--type " + Shown(f.name) +
           "=float64)";
}

// A value the type would change: counted under --lossy, else refused.
template <class T>
bool CsvScan::Rounded(int64_t line, const CsvField& f, size_t k, std::string_view text, T stored, int64_t& rounded,
                      Fault& fault) const {
    // True tells ScanCell to go on and cache the rounded value; FinishTypes reports the total in
    // one warning.
    if (Lossy()) return ++rounded, true;
    char buffer[NUMBER_CHARS];
    // FormatNumber returns the length it wrote. T decides the form shown: a float prints as a
    // float and a double as a double.
    const std::string shown(buffer, FormatNumber(buffer, stored));
    fault = {line, Shown(ColumnText(f, k)) + ": " + Q(text) + " would be stored as " + shown + " (" +
                       HostTypeName(f.type == HT_FLOAT32 ? HT_FLOAT32 : HT_FLOAT64) +
                       (f.forced ? "" : ", the widest type a GBN channel holds") + "); pass --lossy to accept rounding"};
    return false;
}

std::string CsvScan::ColumnText(const CsvField& f, size_t k) {
    return f.indexed ? f.name + "[" + std::to_string(k) + "]" : f.name;
}

int CsvScan::InferType(const CsvField& f) {
    // The minimum stays above the maximum when no integer was seen, as in a column of empty cells;
    // float64 can hold their NaN.
    if (f.real || f.minimum > f.maximum) return HT_FLOAT64;
    // The narrowest signed type that holds both ends; unsigned types are not inferred, so 0 to 200
    // becomes int16.
    if (f.minimum >= INT8_MIN && f.maximum <= INT8_MAX) return HT_INT8;
    if (f.minimum >= INT16_MIN && f.maximum <= INT16_MAX) return HT_INT16;
    if (f.minimum >= INT32_MIN && f.maximum <= INT32_MAX) return HT_INT32;
    // Stands for "does not fit" and is not a type to be written: FinishTypes turns it into an
    // error.
    return HT_INT64;
}
