// A GBN file as ASEG-GDF2: every value checked against its format first,
// then the .dfn, and the .dat a line at a time from the core's loader.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <thread>

#include "exchange/aseg.h"
#include "exchange/aseg_text.h"
#include "gbn/core/file.h"
#include "gbn/core/host_codes.h"
#include "gbn/core/threads.h"

namespace gbn {
namespace exchange {

namespace {

namespace core = gbn::core;

// A double holds each of these powers exactly, up to 1e22, so dividing a whole number by one of
// them rounds just once. The index is a count of decimals, kept between 0 and MAX_DECIMALS.
const double POW10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
// Both the display decimals of a channel and a --decimals option are clamped to this, which keeps
// the POW10 index within its table.
const int MAX_DECIMALS = 15;
// This caps only the display width a column starts from. The width grows again later if the
// longest value needs more, so no number is cut.
const int MAX_WIDTH = 64;
// 2^53 is about 9.007e15, so the limit lies just under it, and std::llround cannot overflow below
// it.
const double FAST_LIMIT = 9e15;  // scaled values below are whole numbers a double holds exactly
// A threshold and not a hard cap: a batch of rows may carry the text past it before it is flushed.
const size_t OUT_BYTES = 1 << 20;

std::string Q(std::string_view t) { return "'" + Shown(t) + "'"; }

// This leans on the integer host codes standing together from HOST_INT8 to HOST_UINT64. A type
// outside that range is handled as a real.
bool IsIntegerType(int t) { return t >= core::HOST_INT8 && t <= core::HOST_UINT64; }

// A real at `decimals` in fixed point; the text's length.
size_t Fixed(char* out, size_t room, double v, int decimals) {
    // The value is scaled to a whole number and its digits are cut around the point. For -0.05 at
    // 2 decimals n is -5 and the only digit is "5", so no whole digit is left: "-0" is written,
    // then ".", one filling zero and "5", giving "-0.05".
    const double scaled = v * POW10[decimals];
    // A NaN or an infinity fails this comparison and goes to snprintf, as does a value too large
    // to scale exactly.
    if (std::fabs(scaled) < FAST_LIMIT) {
        const int64_t n = std::llround(scaled);
        // The magnitude is taken in unsigned arithmetic, which is defined even for the smallest
        // int64_t.
        const uint64_t a = n < 0 ? uint64_t(0) - uint64_t(n) : uint64_t(n);
        char digits[24];
        const char* end = std::to_chars(digits, digits + sizeof digits, a).ptr;
        size_t count = static_cast<size_t>(end - digits);
        char* p = out;
        // The sign comes from the rounded number, so -0.001 at 2 decimals is written "0.00" and
        // not "-0.00".
        if (n < 0) *p++ = '-';
        // The digits that stand before the point: 1250 at 2 decimals has four digits, so two of
        // them are whole.
        const size_t whole = count > static_cast<size_t>(decimals) ? count - static_cast<size_t>(decimals) : 0;
        if (whole == 0) *p++ = '0';
        else std::memcpy(p, digits, whole), p += whole;
        if (decimals > 0) {
            *p++ = '.';
            // With fewer digits than decimals the fraction starts with zeros, and to_chars does
            // not write those.
            for (size_t z = count; z < static_cast<size_t>(decimals); ++z) *p++ = '0';
            const size_t tail = count - whole;
            std::memcpy(p, digits + whole, tail);
            p += tail;
        }
        return static_cast<size_t>(p - out);
    }
    const int n = std::snprintf(out, room, "%.*f", decimals, v);
    // snprintf returns the length it wanted, which may exceed the room, so it is cut to what was
    // really stored. The largest double has 309 whole digits, so with 15 decimals it fits the
    // callers' 400 bytes.
    return n > 0 ? std::min(static_cast<size_t>(n), room - 1) : 0;
}

// One digit stands before the point and `decimals` after it, so this form holds decimals + 1
// significant digits. CheckRows judges a column by that count.
size_t Exponent(char* out, size_t room, double v, int decimals) {
    const int n = std::snprintf(out, room, "%.*E", decimals, v);
    return n > 0 ? std::min(static_cast<size_t>(n), room - 1) : 0;
}

// The caller must give at least 24 bytes; a 64-bit integer with its sign takes no more than 20. No
// terminating zero is written, so only the returned length says where the text ends.
size_t Integer(char* out, double v) {
    return static_cast<size_t>(std::to_chars(out, out + 24, static_cast<int64_t>(v)).ptr - out);
}

// What a reader of the text gets back, as the channel's type holds it.
bool SameStored(double back, double v, int hostType) {
    // A float32 channel is compared after narrowing. Its 0.1 is 0.10000000149 as a double, while
    // the text "0.1" parses to the double nearest 0.1; both narrow to the same float, so one
    // decimal is enough.
    if (hostType == core::HOST_FLOAT32) return static_cast<float>(back) == static_cast<float>(v);
    return back == v;
}

// Zero counts as one digit, because to_chars writes "0" for it. The lengths worked out from this
// must match the text that Fixed and Integer write.
int DigitCount(uint64_t a) {
    int n = 1;
    while (a >= 10) a /= 10, ++n;
    return n;
}

// Whether `decimals` give back v, how long the text is, and how many
// significant digits it holds (99 where not worked out).
bool FixedCheck(double v, int decimals, int hostType, size_t& length, int& significant) {
    // The length and the digits are worked out without building the text, so scaling and rounding
    // must stay the same as in Fixed or the planned widths go wrong. For 12.5 at 2 decimals n is
    // 1250: "12.50" has length 5, one zero trails, and 3 digits are significant.
    const double scaled = v * POW10[decimals];
    if (std::fabs(scaled) < FAST_LIMIT) {
        const int64_t n = std::llround(scaled);
        uint64_t a = n < 0 ? uint64_t(0) - uint64_t(n) : uint64_t(n);
        const int digits = DigitCount(a);
        // At least one digit stands before the point, hence decimals + 1. For 0.05 at 2 decimals
        // there is one digit, but max(1, 3) plus the point gives 4, the length of "0.05".
        length = (n < 0 ? 1u : 0u) + static_cast<size_t>(std::max(digits, decimals + 1)) + (decimals > 0 ? 1u : 0u);
        int zeros = 0;
        // Zero needs its own case, since dividing it by ten would leave the loop below running for
        // ever.
        if (a == 0) zeros = digits;
        else
            while (a % 10 == 0) a /= 10, ++zeros;
        significant = digits - zeros;
        // a whole number divided by an exact power of ten: what a correct parse gives
        return SameStored(static_cast<double>(n) / POW10[decimals], v, hostType);
    }
    char text[400];
    length = Fixed(text, sizeof text, v, decimals);
    // 99 is more than decimals + 1 can reach, so CheckRows counts such a value against the
    // exponent form.
    significant = 99;
    return SameStored(std::strtod(text, nullptr), v, hostType);
}

// This makes the real round trip through text, which is slow, so CheckRows calls it only for
// finite values the fixed form fails to keep.
bool ExponentKeeps(double v, int decimals, int hostType) {
    char text[64];
    Exponent(text, sizeof text, v, decimals);
    return SameStored(std::strtod(text, nullptr), v, hostType);
}

// One channel to write: its format as planned so far, and what the first pass found in its values.
// CheckRows fills copies of it, one per piece of a line, and Merge brings them together.
struct Column {
    int channel = 0;
    std::string name;
    int hostType = 0;
    // With more than one value per fid the channel takes that many cells in each record, all of
    // the same format.
    int64_t perFid = 1;
    // The width starts as the display width and can only grow, once the longest text is known.
    int width = 0, decimals = 0;
    bool integer = false;
    // Both start true, and one failing value turns them false for good.
    bool fixedKeeps = true, exponentKeeps = true;
    bool hasNaN = false;
    // Without the blank in front of the cell, and without the null text that NaNs take.
    size_t longest = 0;
    // The smallest starts at infinity so that the first non-zero magnitude replaces it. In a
    // column of zeros it stays there and asks for no third exponent digit.
    double largest = 0, smallest = std::numeric_limits<double>::infinity();  // of the magnitudes
    bool negative = false;
    std::string null;  // its text, for a real channel
    // Parsed back from the text above, so that values are compared with what a reader of the file
    // will see.
    double nullValue = 0;
    // the first value the format would change, for the refusal
    bool changed = false;
    double changedValue = 0;
    int32_t changedLine = 0, changedFid = 0;
    // The first value that equals the null. It is weighed against hasNaN once all the lines have
    // been read.
    bool clash = false;
    double clashValue = 0;
    int32_t clashLine = 0, clashFid = 0;
    std::string units, label;
};

struct KeyColumn {
    const char* name;
    const char* label;
    int width;
};

// An export error concerns a channel or a value in the GBN file, so the text position is set to
// zero. It returns false so that a caller can return the call itself.
bool Fail(AsegError& error, const std::string& file, std::string text) {
    error.file = file;
    error.record = 0;
    error.firstColumn = error.lastColumn = 0;
    error.text = std::move(text);
    return false;
}

// The sign counts as well: -12 gives 3.
size_t Digits(int64_t v) {
    char t[24];
    return static_cast<size_t>(std::to_chars(t, t + sizeof t, v).ptr - t);
}

// Gathers rows into larger writes. A caller appends to text() and then calls Maybe, which writes
// once the threshold is reached. The destructor writes nothing, so the last rows need an explicit
// Flush.
class Buffered {
public:
    explicit Buffered(core::ByteSink& sink) : m_sink(sink) { m_text.reserve(OUT_BYTES + 4096); }
    std::string& text() { return m_text; }
    // True also when there was nothing to write yet, so false means a failed write.
    bool Maybe() { return m_text.size() < OUT_BYTES || Flush(); }
    bool Flush() {
        const bool ok = m_sink.Write(m_text.data(), m_text.size());
        // The text is dropped even if the write failed, so a failure must end the export, as it
        // does in ExportAseg.
        m_text.clear();
        return ok;
    }

private:
    core::ByteSink& m_sink;
    std::string m_text;
};

// Numbers stand at the right of their cell: "12.5" in a width of 8 gets four blanks before it. A
// text as long as the width or longer is written whole with no blank, so the width must be planned
// beforehand.
void Pad(std::string& out, const char* text, size_t n, int width) {
    if (static_cast<int>(n) < width) out.append(static_cast<size_t>(width) - n, ' ');
    out.append(text, n);
}

// one a core this process may run on, up to four
int Threads() { return gbn::core::ThreadsFor(0, 0, 4); }

// Remembers where a kind of trouble first showed and ignores later ones. The fid follows from the
// value's index: with 3 values per fid, index 7 lies in row 2 of the line.
void First(Column& col, double x, const core::Line& l, int64_t i, bool& seen, double& value, int32_t& line, int32_t& fid) {
    if (seen) return;
    seen = true;
    value = x;
    line = l.number;
    fid = static_cast<int32_t>(l.startFid + i / col.perFid);
}

// Rows `from` to `to` of a loaded line against each column's format.
void CheckRows(std::vector<Column>& columns, const std::vector<std::vector<double>>& values, const core::Line& l,
               int64_t from, int64_t to) {
    // Several threads run this on one line at once. They share the values read-only, and each has
    // its own `columns`, so no lock is needed.
    for (size_t c = 0; c < columns.size(); ++c) {
        Column& col = columns[c];
        const double* v = values[c].data();
        for (int64_t i = from * col.perFid; i < to * col.perFid; ++i) {
            const double x = v[i];
            // A NaN will be written as the null text, so it is only noted here and adds nothing to
            // the longest value.
            if (std::isnan(x)) {
                col.hasNaN = true;
                continue;
            }
            if (col.integer) {
                const int64_t whole = static_cast<int64_t>(x);
                // The length is digits plus sign, so -128 counts as 4.
                const size_t length = static_cast<size_t>(DigitCount(whole < 0 ? uint64_t(0) - uint64_t(whole) : uint64_t(whole))) +
                                      (whole < 0 ? 1u : 0u);
                col.longest = std::max(col.longest, length);
                continue;
            }
            // An infinity has no form as a number in the file, so neither the fixed nor the
            // exponent format may claim to keep the column.
            if (!std::isfinite(x)) {
                First(col, x, l, i, col.changed, col.changedValue, col.changedLine, col.changedFid);
                col.fixedKeeps = col.exponentKeeps = false;
                continue;
            }
            size_t length = 0;
            int significant = 0;
            // A value the fixed form keeps is judged for the exponent form by its digits alone. At
            // 1 decimal 1234.5 has 5 significant digits and the exponent form holds 2, so that
            // form is ruled out without a parse.
            if (FixedCheck(x, col.decimals, col.hostType, length, significant)) {
                // what the fixed form keeps, the exponent form keeps at as many digits
                if (col.exponentKeeps && significant > col.decimals + 1) col.exponentKeeps = false;
            } else {
                col.fixedKeeps = false;
                First(col, x, l, i, col.changed, col.changedValue, col.changedLine, col.changedFid);
                // Once one value has ruled the exponent form out, the slow check is skipped for
                // the rest.
                if (col.exponentKeeps) col.exponentKeeps = ExponentKeeps(x, col.decimals, col.hostType);
            }
            // This is the length in fixed form. ExportAseg replaces it if the column turns to the
            // exponent form.
            col.longest = std::max(col.longest, length);
            const double a = std::fabs(x);
            col.largest = std::max(col.largest, a);
            // Zero is left out because the smallest magnitude only serves to tell whether an
            // exponent needs three digits.
            if (a > 0) col.smallest = std::min(col.smallest, a);
            col.negative = col.negative || x < 0;
            if (x == col.nullValue) First(col, x, l, i, col.clash, col.clashValue, col.clashLine, col.clashFid);
        }
    }
}

// What a later piece saw, added to what the pieces before it saw.
void Merge(Column& into, const Column& part) {
    // Only and, or, minimum and maximum are used, so it does no harm that each piece started from
    // a copy of what was already known.
    into.fixedKeeps = into.fixedKeeps && part.fixedKeeps;
    into.exponentKeeps = into.exponentKeeps && part.exponentKeeps;
    into.hasNaN = into.hasNaN || part.hasNaN;
    into.longest = std::max(into.longest, part.longest);
    into.largest = std::max(into.largest, part.largest);
    into.smallest = std::min(into.smallest, part.smallest);
    into.negative = into.negative || part.negative;
    // The first piece to report a place wins, so pieces must be merged in row order for the
    // message to name the earliest value.
    if (!into.changed && part.changed) {
        into.changed = true;
        into.changedValue = part.changedValue, into.changedLine = part.changedLine, into.changedFid = part.changedFid;
    }
    if (!into.clash && part.clash) {
        into.clash = true;
        into.clashValue = part.clashValue, into.clashLine = part.clashLine, into.clashFid = part.clashFid;
    }
}

}  // namespace

bool ExportAseg(core::ByteSource& source, const std::string& name, const AsegExportOptions& options,
                const AsegSinks& sinks, const AsegNote& note, AsegError& error) {
    error = AsegError();
    try {
        core::File file;
        core::Error e;
        if (!file.Open(source, e)) return Fail(error, name, std::string("not a GBN file it can read: ") + e.text);
        const std::vector<core::Channel>& all = file.channels();
        Number nullNumber;
        // The option is checked once here; its text is formed for each real channel later, at that
        // channel's decimals.
        if (!options.null.empty() && ScanNumber(Trim(options.null), nullNumber) != NumberStatus::Ok)
            return Fail(error, name, "--null " + Q(options.null) + " is not a number");

        // The columns keep the order in which the fields were asked for, or that of the file if
        // none were.
        std::vector<Column> columns;
        std::vector<std::string> wanted = options.fields;
        if (wanted.empty())
            for (const core::Channel& c : all) wanted.push_back(c.name);
        for (const std::string& w : wanted) {
            int found = -1;
            // The search does not stop at a match, so the last channel of a name is taken. If the
            // file has two channels of one name and all are wanted, both lead to the same index
            // and the check below refuses the second.
            for (size_t c = 0; c < all.size(); ++c)
                if (all[c].name == w) found = static_cast<int>(c);
            if (found < 0) return Fail(error, name, "no channel named " + Q(w));
            for (const Column& c : columns)
                if (c.channel == found) return Fail(error, name, "channel " + Q(w) + " is named twice");
            const core::Channel& ch = all[static_cast<size_t>(found)];
            Column col;
            col.channel = found;
            col.name = ch.name;
            col.hostType = ch.hostType;
            col.perFid = ch.ValuesPerFid();
            col.integer = IsIntegerType(ch.hostType);
            // a display wider than any number needs is the file's whim, not room to fill with blanks
            col.width = std::min(std::max(1, static_cast<int>(ch.def.showWidth)), MAX_WIDTH);
            col.decimals = col.integer ? 0 : std::min(std::max(0, static_cast<int>(ch.def.showDecimals)), MAX_DECIMALS);
            col.units = ch.Units();
            col.label = ch.Label();
            // These characters separate the parts of a definition line, so a name holding one
            // could not be read back. It is refused even under --lossy.
            for (const char c : col.name)
                if (c == ':' || c == ';' || c == ',' || c == '=' || IsBlank(c))
                    return Fail(error, name, "channel " + Q(col.name) + ": an ASEG-GDF2 field name holds no blank, ':', ';', ',' or '='");
            for (std::string* text : {&col.units, &col.label})
                if (text->find(';') != std::string::npos) {
                    if (!options.lossy)
                        return Fail(error, name, "channel " + Q(col.name) + ": " + Q(*text) +
                                                     " holds ';', which ends a field in a .dfn; --lossy writes ',' for it");
                    std::replace(text->begin(), text->end(), ';', ',');
                }
            // Row and fid are later found by dividing by this count, so it must be at least 1.
            if (col.perFid < 1) return Fail(error, name, "channel " + Q(col.name) + " has no values per fid");
            columns.push_back(col);
        }
        // Options are applied once the columns are known and match names exactly, so one for a
        // channel that is not being written is refused and not ignored.
        for (const auto& d : options.decimals) {
            bool found = false;
            for (Column& c : columns)
                if (c.name == d.first) {
                    found = true;
                    if (c.integer) return Fail(error, name, "--decimals " + Q(d.first) + ": an integer channel has no decimals");
                    // A larger request is clamped and not refused: 20 gives 15 decimals.
                    c.decimals = std::min(std::max(0, d.second), MAX_DECIMALS);
                }
            if (!found) return Fail(error, name, "--decimals " + Q(d.first) + ": no such channel to write");
        }
        if (columns.empty()) return Fail(error, name, "no channel to write");
        for (Column& col : columns) {
            if (col.integer) continue;
            char text[400];
            if (options.null.empty()) {
                // The nines fill the display width less a sign, a point and a blank. Width 8 with
                // 2 decimals leaves 3, so the null is "-999.99"; width 12 would leave 7 and is
                // held to 5, giving "-99999.99".
                const int nines = std::min(5, std::max(1, col.width - 3 - col.decimals));
                col.null = "-" + std::string(static_cast<size_t>(nines), '9');
                if (col.decimals > 0) col.null += "." + std::string(static_cast<size_t>(col.decimals), '9');
            } else {
                // The given null takes the column's decimals: -9999 at 2 decimals is written
                // "-9999.00".
                col.null = std::string(text, Fixed(text, sizeof text, nullNumber.value, col.decimals));
            }
            Number n;
            ScanNumber(col.null, n);
            col.nullValue = n.value;
        }

        // the key fields, and whether a channel stands in one's place
        const core::LineList& lines = file.lines();
        // LINE_TYPE and DATE are written only if some line has a value other than zero for them.
        bool anyType = false, anyDate = false, fidsFromZero = true;
        int64_t widest[4] = {0, 0, 0, 0};  // line, flight, fid, type
        for (const core::Line& l : lines) {
            anyType = anyType || l.lineType != 0;
            anyDate = anyDate || l.date != 0;
            fidsFromZero = fidsFromZero && l.startFid == 0;
            widest[0] = std::max<int64_t>(widest[0], static_cast<int64_t>(Digits(l.number)));
            widest[1] = std::max<int64_t>(widest[1], static_cast<int64_t>(Digits(l.flight)));
            // Both ends are measured, since the first fid can be the longer text: -100 needs 4
            // characters where 5 needs one.
            widest[2] = std::max<int64_t>(widest[2], static_cast<int64_t>(std::max(Digits(l.startFid), Digits(l.endFid))));
            widest[3] = std::max<int64_t>(widest[3], static_cast<int64_t>(Digits(l.lineType)));
        }
        // One more than the widest number, so that a blank stands before it.
        std::vector<KeyColumn> keys = {{"LINE", "line number", static_cast<int>(std::max<int64_t>(10, widest[0] + 1))}};
        if (anyType) keys.push_back({"LINE_TYPE", "line type", static_cast<int>(widest[3] + 1)});
        keys.push_back({"FLIGHT", "flight number", static_cast<int>(std::max<int64_t>(6, widest[1] + 1))});
        keys.push_back({"FID", "fiducial", static_cast<int>(std::max<int64_t>(10, widest[2] + 1))});
        // Eight digits and a blank.
        if (anyDate) keys.push_back({"DATE", "date YYYYMMDD", 9});
        // Cleared when a channel named FID takes the place of the counted fiducial.
        bool writeFid = true;
        for (const Column& c : columns)
            for (size_t k = 0; k < keys.size(); ++k)
                if (SameNoCase(c.name, keys[k].name)) {
                    // the fiducial a reader kept as a channel: the rows counted from 0 say nothing more
                    if (std::string(keys[k].name) == "FID" && fidsFromZero) {
                        writeFid = false;
                        continue;
                    }
                    return Fail(error, name, "channel " + Q(c.name) + " has the name of the key field " + keys[k].name +
                                                 " that the line headers give; write it under another name");
                }
        if (!writeFid)
            keys.erase(std::remove_if(keys.begin(), keys.end(), [](const KeyColumn& k) { return std::string(k.name) == "FID"; }),
                       keys.end());
        // Read only while writeFid holds, when the loop below is sure to find the field.
        size_t fidKey = 0;
        for (size_t k = 0; k < keys.size(); ++k)
            if (std::string(keys[k].name) == "FID") fidKey = k;

        // first pass: every value against its format
        std::vector<std::vector<double>> values(columns.size());
        std::vector<core::Destination> dest(columns.size());
        // The sizing may move a vector's storage, so the destinations are set again for each line.
        // Both passes and their threads read the values this leaves behind, so it must not run
        // while threads are at work.
        auto load = [&](int li) {
            const core::Line& l = lines[static_cast<size_t>(li)];
            for (size_t c = 0; c < columns.size(); ++c) {
                values[c].resize(static_cast<size_t>(l.rows * columns[c].perFid));
                dest[c] = {columns[c].channel, values[c].data(), static_cast<int64_t>(values[c].size() * sizeof(double)),
                           core::HOST_FLOAT64};
            }
            core::Error le;
            if (!file.Load(li, dest.data(), static_cast<int>(dest.size()), core::AllFids, le))
                return Fail(error, name, std::string("line ") + std::to_string(l.number) + ": " + le.text);
            return true;
        };
        // the rows of a large line are looked at, and written, by threads at once
        const int threads = Threads();
        // A line of pieceRows rows or more gets at least two pieces, even on a single core.
        auto pieces = [&](int64_t rows) { return rows < options.pieceRows ? 1 : std::max(2, threads); };
        std::vector<std::vector<Column>> parts;
        for (size_t li = 0; li < lines.size(); ++li) {
            if (!load(static_cast<int>(li))) return false;
            const core::Line& l = lines[li];
            const int n = pieces(l.rows);
            // Each piece starts from all that earlier lines showed, so a first place already found
            // stays the first.
            parts.assign(static_cast<size_t>(n), columns);
            std::vector<std::thread> workers;
            // The bounds of neighbouring pieces come from the same formula, so no row is missed or
            // taken twice: 10 rows in 4 pieces give 0-2, 2-5, 5-7 and 7-10.
            for (int k = 1; k < n; ++k)
                workers.emplace_back([&, k] { CheckRows(parts[static_cast<size_t>(k)], values, l, l.rows * k / n, l.rows * (k + 1) / n); });
            CheckRows(parts[0], values, l, 0, l.rows / n);
            // The pieces may be merged only after all workers are done writing to them.
            for (std::thread& t : workers) t.join();
            for (const std::vector<Column>& part : parts)
                for (size_t c = 0; c < columns.size(); ++c) Merge(columns[c], part[c]);
        }
        std::vector<char> useExponent(columns.size(), 0);
        for (size_t c = 0; c < columns.size(); ++c) {
            Column& col = columns[c];
            if (col.integer) {
                col.width = std::max(col.width, static_cast<int>(col.longest) + 1);
                continue;
            }
            // The exponent form is used only where the fixed form loses a value and the exponent
            // form loses none.
            if (!col.fixedKeeps && col.exponentKeeps) {
                useExponent[c] = 1;
                // -d.dddE+dd, a third digit of exponent beyond 1e99
                const bool wide = col.largest >= 9.9e99 || col.smallest < 1e-99;
                // For 3 decimals and a negative value the sum is 1 + 1 + 4 + 2 + 2 = 10, as in
                // "-1.234E+05".
                col.longest = (col.negative ? 1u : 0u) + 1u + (col.decimals > 0 ? static_cast<size_t>(col.decimals) + 1 : 0u) +
                              2u + (wide ? 3u : 2u);
            } else if (!col.fixedKeeps) {
                char shown[400];
                const size_t n = Fixed(shown, sizeof shown, col.changedValue, col.decimals);
                char full[64];
                std::snprintf(full, sizeof full, "%.9g", col.changedValue);
                const std::string where = " on line " + std::to_string(col.changedLine) + " at fid " + std::to_string(col.changedFid);
                if (!std::isfinite(col.changedValue))
                    return Fail(error, name, "channel " + Q(col.name) + ": " + full + where + " has no ASEG-GDF2 form");
                if (!options.lossy)
                    return Fail(error, name, "channel " + Q(col.name) + ": " + full + where + " would be written as " +
                                                 std::string(shown, n) + " at " + std::to_string(col.decimals) +
                                                 " decimals; --decimals " + col.name + "=D keeps more, --lossy rounds");
                note(Shown(name) + ": channel " + Q(col.name) + ": values rounded to " + std::to_string(col.decimals) +
                     " decimals (--lossy)");
            }
            // Tested after the whole pass, because the NaN and the value equal to the null may
            // stand on different lines and in either order.
            if (col.clash && col.hasNaN) {
                char full[64];
                std::snprintf(full, sizeof full, "%.9g", col.clashValue);
                if (!options.lossy)
                    return Fail(error, name, "channel " + Q(col.name) + ": the value " + full + " on line " +
                                                 std::to_string(col.clashLine) + " at fid " + std::to_string(col.clashFid) +
                                                 " is the null " + col.null + " that stands for NaN; choose another with --null");
                note(Shown(name) + ": channel " + Q(col.name) + ": values equal to the null " + col.null +
                     " will read back as NaN (--lossy)");
            }
            // At least one blank stands before each value and each null, so the records can also
            // be split at their blanks.
            col.width = std::max({col.width, static_cast<int>(col.longest) + 1,
                                  col.hasNaN ? static_cast<int>(col.null.size()) + 1 : 0});
        }

        // the definition
        if (sinks.dfn == nullptr || sinks.dat == nullptr) return Fail(error, name, "no output");
        {
            std::string dfn = "DEFN   ST=RECD,RT=COMM;RT:A4;COMMENTS:A76\n";
            // The fields are numbered from 1, keys first and then channels. The cells of a record
            // must be written in this same order.
            int seq = 0;
            for (const KeyColumn& k : keys)
                dfn += "DEFN " + std::to_string(++seq) + " ST=RECD,RT=;" + k.name + ":I" + std::to_string(k.width) +
                       ":NAME=" + k.label + "\n";
            for (size_t c = 0; c < columns.size(); ++c) {
                const Column& col = columns[c];
                // Three values per fid in width 10 with 2 decimals become "3F10.2"; a single value
                // has no count.
                std::string format = col.perFid > 1 ? std::to_string(col.perFid) : std::string();
                if (col.integer) format += "I" + std::to_string(col.width);
                else format += std::string(useExponent[c] ? "E" : "F") + std::to_string(col.width) + "." + std::to_string(col.decimals);
                std::string attrs;
                // Skips an attribute without a value and sets the comma between those it writes.
                auto add = [&](const char* key, const std::string& value) {
                    if (value.empty()) return;
                    attrs += (attrs.empty() ? "" : ",") + std::string(key) + "=" + value;
                };
                add("UNIT", col.units);
                if (!col.integer) add("NULL", col.null);
                add("NAME", col.label);
                dfn += "DEFN " + std::to_string(++seq) + " ST=RECD,RT=;" + col.name + ":" + format +
                       (attrs.empty() ? "" : ":" + attrs) + "\n";
            }
            dfn += "DEFN " + std::to_string(++seq) + " ST=RECD,RT=;END DEFN\n";
            if (!sinks.dfn->Write(dfn.data(), dfn.size())) return Fail(error, name, "the .dfn cannot be written");
        }
        if (sinks.des != nullptr) {
            std::string des;
            for (const std::pair<const char*, std::string>& p :
                 {std::make_pair("Date    :", file.Date()), std::make_pair("Time    :", file.Time()),
                  std::make_pair("Database:", file.Database())})
                des += "COMM " + std::string(p.first) + " " + std::string(Trim(p.second)) + "\n";
            if (!sinks.des->Write(des.data(), des.size())) return Fail(error, name, "the .des cannot be written");
        }

        // second pass: the records
        Buffered out(*sinks.dat);
        // Threads call this at the same time: it only reads what is shared and appends to the
        // string it is given.
        auto format = [&](std::string& row, const core::Line& l, int64_t from, int64_t to) {
            // the keys but the fid are the line's: written once
            std::string before, after;
            char t[32];
            bool past = false;
            for (const KeyColumn& k : keys) {
                const std::string n = k.name;
                if (n == "FID") {
                    past = true;
                    continue;
                }
                const int64_t v = n == "LINE" ? l.number : n == "LINE_TYPE" ? l.lineType : n == "FLIGHT" ? l.flight : l.date;
                // Integer fills `t` while the arguments are worked out, so the digits are there by
                // the time Pad copies them.
                Pad(past ? after : before, t, Integer(t, static_cast<double>(v)), k.width);
            }
            char cell[400];
            for (int64_t r = from; r < to; ++r) {
                row += before;
                if (writeFid) Pad(row, t, Integer(t, static_cast<double>(l.startFid + r)), keys[fidKey].width);
                row += after;
                for (size_t c = 0; c < columns.size(); ++c) {
                    const Column& col = columns[c];
                    // A channel's values lie row after row, perFid of them to a row.
                    const double* v = values[c].data() + r * col.perFid;
                    for (int64_t k = 0; k < col.perFid; ++k) {
                        // The tests go in order: a NaN must be caught before the two number
                        // formats, or the text "nan" would be written.
                        const double x = v[k];
                        if (col.integer) Pad(row, cell, Integer(cell, x), col.width);
                        else if (std::isnan(x)) Pad(row, col.null.data(), col.null.size(), col.width);
                        else if (useExponent[c]) Pad(row, cell, Exponent(cell, sizeof cell, x, col.decimals), col.width);
                        else Pad(row, cell, Fixed(cell, sizeof cell, x, col.decimals), col.width);
                    }
                }
                row += '\n';
            }
        };
        std::vector<std::string> texts;
        for (size_t li = 0; li < lines.size(); ++li) {
            // The first pass kept only its findings and not the values, so each line is loaded a
            // second time.
            if (!load(static_cast<int>(li))) return false;
            const core::Line& l = lines[li];
            const int n = pieces(l.rows);
            if (n == 1) {
                // The buffer is checked after each 256 rows, which bounds how far it can run past
                // its threshold.
                for (int64_t r = 0; r < l.rows; r += 256) {
                    format(out.text(), l, r, std::min<int64_t>(l.rows, r + 256));
                    if (!out.Maybe()) return Fail(error, name, "the .dat cannot be written");
                }
                continue;
            }
            // The pieces below go straight to the sink, so rows still waiting in the buffer must
            // be written first to keep their order.
            if (!out.Flush()) return Fail(error, name, "the .dat cannot be written");
            texts.resize(static_cast<size_t>(n));
            std::vector<std::thread> workers;
            for (int k = 1; k < n; ++k)
                workers.emplace_back([&, k] {
                    texts[static_cast<size_t>(k)].clear();
                    format(texts[static_cast<size_t>(k)], l, l.rows * k / n, l.rows * (k + 1) / n);
                });
            texts[0].clear();
            format(texts[0], l, 0, l.rows / n);
            for (std::thread& t : workers) t.join();
            // Written in row order by this thread alone, whichever worker finished first.
            for (const std::string& piece : texts)
                if (!sinks.dat->Write(piece.data(), piece.size())) return Fail(error, name, "the .dat cannot be written");
        }
        // Writes the rows of small lines still held in the buffer.
        if (!out.Flush()) return Fail(error, name, "the .dat cannot be written");
        return true;
    } catch (const std::bad_alloc&) {
        return Fail(error, name, "out of memory");
    }
}

}  // namespace exchange
}  // namespace gbn
