// A GBN file as the host sees it once opened, got two ways: by a small
// reference parse of the bytes, written apart from the plug-in's reader, and
// through the plug-in's entry points. The robustness tests and the fuzzer
// compare the two, so a reader that opens a file wrongly is caught, not only
// one that crashes.
#pragma once

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "entry/entry_points.h"
#include "gbn/core/class_table.h"
#include "host/qxbase.h"

namespace robust {

using Bytes = std::vector<unsigned char>;

// Both ways of opening a file fill this, and Diff compares the members one by one. The type, size
// and class codes are the host's, not the numbers stored in the GBN records.
struct FieldModel {
    std::string name;
    std::string comment;  // the channel's LABEL
    int dataType = 0, typeBytes = 0, hits = 0, channels = 0;
    int showWidth = 0, showDecimals = 0, classCode = 0;
};

// The fid range includes both ends, so a line of no fids has endFid one below startFid and empty
// value buffers.
struct LineModel {
    int64_t lineNo = 0;
    int32_t flight = 0, startFid = 0, endFid = 0;
    std::vector<Bytes> values;  // per field, in the host's storage order
};

// One entry per distinct flight number, in order of first appearance. The date is that of the
// flight's first line; the fid range widens to take in its later lines.
struct FlightModel {
    int32_t flight = 0, date = 0, startFid = 0, endFid = 0;
};

// Order is part of the result: Diff pairs fields, lines and flights by index, so the same entries
// in another order count as a difference.
struct Model {
    std::vector<FieldModel> fields;
    std::vector<LineModel> lines;
    std::vector<FlightModel> flights;
};

// What only the reader's own object keeps: the header values and, per
// channel, the eleven attribute slots (128 bytes each).
struct Extras {
    // The strings keep their zero padding and full length, so DiffExtras can compare them with
    // whole fixed-size buffers, padding included.
    std::string date, time, database;  // 12, 12 and 256 bytes, zero-filled
    std::vector<std::vector<std::string>> slots;
};

namespace detail {

// Builds the value from little-endian bytes, whatever the machine's own order. Going through
// unsigned and memcpy avoids misaligned reads and shifts into a sign bit.
inline int32_t I32(const unsigned char* p) {
    const uint32_t u = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    int32_t v;
    std::memcpy(&v, &u, 4);
    return v;
}

// Starts at the highest byte, so p[0] ends up lowest; the shift binds tighter than the OR.
inline double F64(const unsigned char* p) {
    uint64_t u = 0;
    for (int i = 7; i >= 0; --i) u = u << 8 | p[i];
    double v;
    std::memcpy(&v, &u, 8);
    return v;
}

// Takes the text between the label and the next carriage return. The result has exactly `size`
// bytes: zeros if the label or the return is absent, cut if the text is longer, and then without a
// closing zero.
inline std::string Label(const std::string& text, const char* label, size_t size) {
    std::string value(size, '\0');
    const size_t at = text.find(label);
    if (at == std::string::npos) return value;
    const size_t from = at + std::strlen(label);
    const size_t cr = text.find('\r', from);
    if (cr == std::string::npos) return value;
    const size_t n = cr - from < size ? cr - from : size;
    value.replace(0, n, text, from, n);
    return value;
}

// Samples per fid of a block's increment; 0 for one no channel can use.
// A reciprocal that a writer's rounding took a little off a whole number h
// (by 5e-4 of h at most) still means h; any other is cut.
inline int Hits(double inc) {
    // NaN has to be caught here: every comparison with it is false, so the next test would turn it
    // into 0, which callers refuse.
    if (std::isnan(inc) || inc >= 1.0) return 1;
    if (!(inc > 0.0)) return 0;
    const double r = 1.0 / inc;
    const long long nearest = std::llround(r);
    // For 0.3333, r is about 3.0003; it lies 0.0003 from 3, within the allowed 0.0015, so the
    // result is 3. For 0.4, r is 2.5, too far from a whole number, and is cut to 2.
    if (nearest >= 1 && nearest <= 32767 && std::fabs(r - static_cast<double>(nearest)) <= 5e-4 * static_cast<double>(nearest))
        return static_cast<int>(nearest);
    return r > 32767.0 ? 0 : static_cast<int>(r);
}

// Fids of a block of q samples: whole fids of Hits samples wherever they divide.
inline int64_t Span(double inc, int64_t q) {
    // One sample or fewer per fid counts as one fid per sample, matching the 1 that Hits returns
    // for the same increments.
    if (std::isnan(inc) || inc >= 1.0) return q;
    const int h = Hits(inc);
    // Dividing by whole hits avoids losing a fid to rounding: 9 samples at 0.3333 give 9 / 3 = 3
    // fids, while the product 2.9997 would be cut to 2.
    if (h > 0 && q % h == 0) return q / h;
    return static_cast<int64_t>(inc * static_cast<double>(q));
}

// Takes 64 bits so that a sum or product can be tested before it is narrowed.
inline bool Fits32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

// Returns false so that a refusal is a single return statement. `why` may be null, and it is left
// untouched when a parse succeeds.
inline bool No(std::string* why, const std::string& text) {
    if (why != nullptr) *why = text;
    return false;
}

}  // namespace detail

// Parses `file` the way a sound reader opens it, with no field templates.
// False, with the reason, for every file such a reader refuses.
inline bool ReferenceParse(const Bytes& file, Model& model, Extras* extras = nullptr, std::string* why = nullptr) {
    using namespace detail;
    static const char* const keywords[11] = {"LABEL",  "CLASS",    "UNITS",         "_PJ_X",
                                             "_PJ_Y",  "_PJ_NAME", "_PJ_ELLIPSOID", "_PJ_PROJECTION",
                                             "_PJ_DATUM_TRANSFORM", "_PJ_UNITS", "_PJ_IPJ"};
    static const int hostType[6] = {1, 4, 3, 5, 17, 18};
    static const int hostBytes[6] = {1, 2, 2, 4, 4, 8};
    model = Model();
    const int64_t size = static_cast<int64_t>(file.size());
    const unsigned char* b = file.data();

    if (size < 17 || std::memcmp(b, "OASIS BINARY DATA", 17) != 0) return No(why, "signature");
    const int64_t limit = size < 10240 ? size : 10240;
    int64_t term = 0;
    while (term < limit && b[term] != 0x1A && b[term] != 0) ++term;
    if (term == limit || b[term] == 0) return No(why, "terminator");
    const std::string text(reinterpret_cast<const char*>(b), static_cast<size_t>(term));

    struct Channel {
        std::string name;
        int type, width, showWidth, showDecimals, hits = 0;
        std::vector<std::string> slots = std::vector<std::string>(11, std::string(128, '\0'));
    };
    std::vector<Channel> channels;
    int64_t pos = term + 1;
    for (;;) {
        if (pos >= size) return No(why, "file ends in the channel table");
        const int type = b[pos];
        if (type == 2 || type == 3) break;
        if (type == 5 && channels.empty()) return No(why, "attribute before any definition");
        const int64_t body = type == 1 ? 80 : type == 4 ? 84 : type == 5 ? 192 : -1;
        if (body < 0) return No(why, "record type " + std::to_string(type) + " in the channel table");
        if (pos + 1 + body > size) return No(why, "channel table record cut short");
        const unsigned char* r = b + pos + 1;
        if (type == 5) {
            unsigned char copy[193];
            std::memcpy(copy, r, 192);
            copy[192] = 0;
            for (unsigned char* p = copy; *p != 0; ++p)
                if (*p >= 'a' && *p <= 'z') *p = static_cast<unsigned char>(*p - 32);
            const std::string keyText(reinterpret_cast<const char*>(copy));
            // a keyword field that is exactly one of the eleven takes its own slot and value
            std::string key(reinterpret_cast<const char*>(r), strnlen(reinterpret_cast<const char*>(r), 64));
            for (char& ch : key) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            key.erase(key.find_last_not_of(' ') + 1);
            bool exact = false;
            for (int k = 0; k < 11 && !exact; ++k) {
                if (key != keywords[k]) continue;
                channels.back().slots[static_cast<size_t>(k)] = std::string(reinterpret_cast<const char*>(r + 64), 128);
                exact = true;
            }
            for (int k = 0; k < 11 && !exact; ++k) {
                const size_t at = keyText.find(keywords[k]);
                if (at == std::string::npos) continue;
                std::string value(128, '\0');
                for (size_t i = 0; i < 128 && at + 64 + i < 192; ++i) value[i] = static_cast<char>(copy[at + 64 + i]);
                channels.back().slots[static_cast<size_t>(k)] = value;
                break;
            }
        } else {
            Channel c;
            size_t n = 0;
            while (n < 64 && r[n] != 0) ++n;
            for (size_t i = 0; i < n; ++i)
                if (r[i] != ' ' && r[i] != '\t') c.name += static_cast<char>(r[i]);
            if (c.name.size() > 31) c.name.resize(31);
            c.type = I32(r + 64);
            c.width = type == 4 ? I32(r + 68) : 1;
            c.showWidth = I32(r + (type == 4 ? 76 : 72));
            c.showDecimals = I32(r + (type == 4 ? 80 : 76));
            if (c.type < 0 || c.type > 5) return No(why, "GBN type " + std::to_string(c.type));
            // the host holds the width in 16 bits
            if (c.width < 1 || c.width > 32767) return No(why, "array width " + std::to_string(c.width));
            channels.push_back(c);
        }
        pos += 1 + body;
    }
    // The host finds fields by name, so an empty or repeated name becomes
    // the name (or "CH") with the channel's number, cut to fit 31 characters.
    for (size_t i = 0; i < channels.size(); ++i) {
        auto taken = [&](const std::string& name) {
            for (size_t j = 0; j < i; ++j)
                if (channels[j].name == name) return true;
            return false;
        };
        std::string& name = channels[i].name;
        if (!name.empty() && !taken(name)) continue;
        const std::string base = name.empty() ? "CH" : name;
        for (int k = 0;; ++k) {
            std::string suffix = "_" + std::to_string(i + 1);
            if (k > 0) suffix += "_" + std::to_string(k);
            name = base.substr(0, 31 - suffix.size()) + suffix;
            if (!taken(name)) break;
        }
    }
    const int64_t dataOffset = pos;
    if (dataOffset > INT32_MAX) return No(why, "channel table beyond 2 GB");
    const int count = static_cast<int>(channels.size());
    auto typeBytes = [&](int64_t ch) { return hostBytes[channels[static_cast<size_t>(ch)].type]; };

    // The first line gives each channel's samples per fid.
    if (b[pos] != 2) return No(why, "first record after the channel table is not a line header");
    if (pos + 29 > size) return No(why, "first line header cut short");
    int64_t walk = pos + 29;
    int64_t fidBytes = 0;
    for (;;) {
        if (walk >= size) return No(why, "file ends inside the first line");
        const int type = b[walk];
        if (type == 0 || type == 2) break;
        if (type != 3) return No(why, "record type " + std::to_string(type) + " in the first line");
        if (walk + 29 > size) return No(why, "block header cut short");
        const unsigned char* h = b + walk + 1;
        const int32_t ch = I32(h), n = I32(h + 24);
        const int hits = Hits(F64(h + 16));
        if (ch < 0 || ch >= count) return No(why, "block channel out of range");
        if (hits == 0) return No(why, "unusable fid increment");
        if (n < 0) return No(why, "negative count");
        channels[static_cast<size_t>(ch)].hits = hits;
        // the host keeps a fid's bytes, summed over the first line's blocks, in 32 bits
        fidBytes += int64_t(channels[static_cast<size_t>(ch)].width) * hits * typeBytes(ch);
        if (fidBytes > INT32_MAX) return No(why, "one fid of the first line over 2 GB");
        const int64_t data = int64_t(n) * typeBytes(ch);
        if (walk + 29 + data > size) return No(why, "values cut short");
        walk += 29 + data;
    }

    for (const Channel& c : channels) {
        FieldModel f;
        f.name = c.name;
        f.dataType = hostType[c.type];
        f.typeBytes = hostBytes[c.type];
        f.hits = c.hits;
        f.channels = c.width;
        f.showWidth = static_cast<int16_t>(static_cast<uint16_t>(c.showWidth & 0xFFFF));
        f.showDecimals = static_cast<int16_t>(static_cast<uint16_t>(c.showDecimals & 0xFFFF));
        std::string cls = c.slots[1];
        for (char& ch : cls) {
            if (ch == 0) break;
            if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
        }
        const int code = GbnClassCode(cls.c_str());
        f.classCode = code > 0 ? code : 0;
        f.comment.assign(c.slots[0].c_str());
        model.fields.push_back(f);
    }

    // Every line: its header, then one block per channel in channel order,
    // all covering the line's fids.
    int64_t rows = 0;
    pos = dataOffset;
    for (;;) {
        if (pos >= size || b[pos] == 0) break;
        if (b[pos] != 2) return No(why, "record type " + std::to_string(b[pos]) + " where a line header is due");
        if (pos + 29 > size) return No(why, "line header cut short");
        const unsigned char* h = b + pos + 1;
        const int32_t line = I32(h), version = I32(h + 4), ltype = I32(h + 8), flight = I32(h + 12);
        const int64_t number = version != 0 ? int64_t(line) * 10 + version : line;
        const int64_t lineType = ltype != 0 ? int64_t(ltype) + 1 : 0;
        const int64_t date = int64_t(I32(h + 16)) * 10000 + int64_t(I32(h + 20)) * 100 + I32(h + 24);
        if (!Fits32(number) || !Fits32(lineType)) return No(why, "line number beyond 32 bits");
        if (!Fits32(date)) return No(why, "date beyond 32 bits");
        LineModel L;
        L.lineNo = GetIntLineNo(static_cast<int32_t>(number), static_cast<int32_t>(lineType), 0);
        L.flight = flight == 0 ? 9999 : flight;
        int64_t startFid = -1, endFid = -1;
        std::vector<int32_t> counts;
        std::vector<int64_t> at;
        walk = pos + 29;
        bool endRecord = false;
        for (;;) {
            if (walk >= size) break;
            const int type = b[walk];
            if (type == 0) {
                endRecord = true;
                break;
            }
            if (type == 2) break;
            if (type != 3) return No(why, "record type " + std::to_string(type) + " inside a line");
            if (walk + 29 > size) return No(why, "block header cut short");
            const unsigned char* k = b + walk + 1;
            const int32_t ch = I32(k), n = I32(k + 24);
            const double start = F64(k + 8), inc = F64(k + 16);
            if (ch < 0 || ch >= count) return No(why, "block channel out of range");
            if (ch != static_cast<int32_t>(counts.size())) return No(why, "block out of channel order");
            if (n < 0 || Hits(inc) == 0) return No(why, "bad count or increment");
            const int64_t data = int64_t(n) * typeBytes(ch);
            if (walk + 29 + data > size) return No(why, "values cut short");
            if (startFid < 0) {
                if (!(start > -2147483648.0 && start < 2147483648.0)) return No(why, "start fid beyond 32 bits");
                startFid = static_cast<int64_t>(start);
                endFid = startFid + Span(inc, n / channels[static_cast<size_t>(ch)].width) - 1;
                if (!Fits32(endFid)) return No(why, "fids beyond 32 bits");
            }
            counts.push_back(n);
            at.push_back(walk + 29);
            walk += 29 + data;
        }
        if (static_cast<int>(counts.size()) != count) return No(why, "not one block per channel");
        const int64_t fids = endFid - startFid + 1;
        for (int m = 0; m < count; ++m) {
            const Channel& c = channels[static_cast<size_t>(m)];
            if (counts[static_cast<size_t>(m)] != fids * c.hits * c.width) return No(why, "count does not cover the fids");
            const unsigned char* v = b + at[static_cast<size_t>(m)];
            L.values.emplace_back(v, v + int64_t(counts[static_cast<size_t>(m)]) * typeBytes(m));
        }
        rows += fids;
        if (rows > INT32_MAX) return No(why, "more than 2147483647 rows");
        L.startFid = static_cast<int32_t>(startFid);
        L.endFid = static_cast<int32_t>(endFid);

        FlightModel* f = nullptr;
        for (FlightModel& x : model.flights)
            if (x.flight == L.flight) {
                f = &x;
                break;
            }
        if (f == nullptr) {
            model.flights.push_back(FlightModel{L.flight, static_cast<int32_t>(date), L.startFid, L.endFid});
        } else {
            if (f->startFid > L.startFid) f->startFid = L.startFid;
            if (f->endFid < L.endFid) f->endFid = L.endFid;
        }
        model.lines.push_back(std::move(L));
        pos = walk;
        if (endRecord) break;
    }

    if (extras != nullptr) {
        extras->date = Label(text, "Date    :", 12);
        extras->time = Label(text, "Time    :", 12);
        extras->database = Label(text, "Database:", 256);
        extras->slots.clear();
        for (const Channel& c : channels) {
            std::vector<std::string> s = c.slots;
            for (char& ch : s[1]) {
                if (ch == 0) break;
                if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
            }
            extras->slots.push_back(s);
        }
    }
    return true;
}

// The open data file under `h` read back through the entry points only.
// False, with the reason, when an operation fails that should not.
inline bool ReadThroughEntries(void* h, Model& model, std::string* why = nullptr) {
    using detail::No;
    model = Model();
    int n = 0;
    const int fields = GetNumberOfFields(h, &n);
    if (fields < 0) return No(why, "GetNumberOfFields");
    std::vector<_FieldAttribute> attrs(static_cast<size_t>(fields));
    for (int i = 0; i < fields; ++i) {
        _FieldAttribute& a = attrs[static_cast<size_t>(i)];
        if (!GetFieldAttribute(h, i, &a)) return No(why, "GetFieldAttribute " + std::to_string(i));
        FieldModel f;
        // The length is bounded because a name may fill the array without a closing zero.
        f.name.assign(a.Name, strnlen(a.Name, sizeof a.Name));
        f.dataType = a.DataType;
        f.typeBytes = a.TypeBytes;
        f.hits = a.HitsPerFid;
        f.channels = a.Channels;
        f.showWidth = a.ShowWidth;
        f.showDecimals = a.ShowDecimals;
        f.classCode = a.ClassCode;
        // One byte longer than the attribute's name, so the copy handed to GetFieldComment is
        // always terminated.
        char name[sizeof a.Name + 1] = {};
        std::memcpy(name, a.Name, sizeof a.Name);
        char comment[512] = {};
        // The result is not checked: the buffer starts as zeros, so if nothing is written the
        // comment reads as empty and Diff reports any mismatch.
        GetFieldComment(h, name, comment, sizeof comment);
        comment[sizeof comment - 1] = 0;
        f.comment = comment;
        model.fields.push_back(f);
    }
    const int lines = GetNumberOfLines(h, &n);
    // Zeroed so that a first call that fails without writing anything is not mistaken for the end
    // mark -32767.
    _LineIndex li{};
    // -1 asks for the first line and 0, below, for the next one.
    bool more = RLineInd(h, -1, &li);
    for (int k = 0; li.LineNo != -32767; ++k) {
        if (!more) return No(why, "RLineInd failed without the end mark");
        // Also bounds the loop if the end mark never comes.
        if (k >= lines) return No(why, "RLineInd gives more lines than GetNumberOfLines");
        LineModel L;
        L.lineNo = li.LineNo;
        L.flight = li.Flight;
        L.startFid = li.StartFid;
        L.endFid = li.EndFid;
        const int64_t fids = int64_t(li.EndFid) - li.StartFid + 1;
        for (int i = 0; i < fields; ++i) {
            // A fresh copy for each read, so nothing written through the pointer carries over to
            // later lines.
            _FieldAttribute a = attrs[static_cast<size_t>(i)];
            const int64_t bytes = fids * a.HitsPerFid * a.Channels * a.TypeBytes;
            // RField takes the byte count as an int, so a larger or negative product has to stop
            // here.
            if (bytes < 0 || bytes > INT32_MAX) return No(why, "line too large to read back");
            Bytes values(static_cast<size_t>(bytes));
            // a line of no fids has nothing to read
            if (bytes > 0 && !RField(h, &a, li.StartFid, li.EndFid, static_cast<int>(bytes), values.data()))
                return No(why, "RField line " + std::to_string(k) + " field " + std::to_string(i));
            L.values.push_back(std::move(values));
        }
        model.lines.push_back(std::move(L));
        more = RLineInd(h, 0, &li);
    }
    if (static_cast<int>(model.lines.size()) != lines) return No(why, "RLineInd gives fewer lines than GetNumberOfLines");
    const int flights = GetNumberOfFlights(h);
    if (flights < 0) return No(why, "GetNumberOfFlights");
    // The spare element means data() points at real storage even when there are no flights.
    std::vector<_FlightIndex> list(static_cast<size_t>(flights) + 1);
    const int listed = GetFlightList(h, list.data(), flights);
    if (listed != flights) return No(why, "GetFlightList");
    for (int i = 0; i < flights; ++i) {
        const _FlightIndex& x = list[static_cast<size_t>(i)];
        model.flights.push_back(FlightModel{x.Flight, x.Date, x.StartFid, x.EndFid});
    }
    return true;
}

// The first difference of `got` from `want`, or empty when they agree.
inline std::string Diff(const Model& want, const Model& got) {
    // Takes long long so that sizes and 64-bit line numbers pass through unshortened.
    auto num = [](const char* what, long long w, long long g) {
        return std::string(what) + ": want " + std::to_string(w) + ", got " + std::to_string(g);
    };
    // Sizes are compared before the elements, here and for lines, values and flights, so that
    // indexing `got` by `want` stays in range.
    if (want.fields.size() != got.fields.size()) return num("fields", want.fields.size(), got.fields.size());
    for (size_t i = 0; i < want.fields.size(); ++i) {
        const FieldModel& w = want.fields[i];
        const FieldModel& g = got.fields[i];
        const std::string at = "field " + std::to_string(i) + " ";
        if (w.name != g.name) return at + "name: want \"" + w.name + "\", got \"" + g.name + "\"";
        if (w.dataType != g.dataType) return at + num("type", w.dataType, g.dataType);
        if (w.typeBytes != g.typeBytes) return at + num("type bytes", w.typeBytes, g.typeBytes);
        if (w.hits != g.hits) return at + num("hits", w.hits, g.hits);
        if (w.channels != g.channels) return at + num("channels", w.channels, g.channels);
        if (w.showWidth != g.showWidth) return at + num("show width", w.showWidth, g.showWidth);
        if (w.showDecimals != g.showDecimals) return at + num("show decimals", w.showDecimals, g.showDecimals);
        if (w.classCode != g.classCode) return at + num("class", w.classCode, g.classCode);
        if (w.comment != g.comment) return at + "comment: want \"" + w.comment + "\", got \"" + g.comment + "\"";
    }
    if (want.lines.size() != got.lines.size()) return num("lines", want.lines.size(), got.lines.size());
    for (size_t k = 0; k < want.lines.size(); ++k) {
        const LineModel& w = want.lines[k];
        const LineModel& g = got.lines[k];
        const std::string at = "line " + std::to_string(k) + " ";
        if (w.lineNo != g.lineNo) return at + num("number", w.lineNo, g.lineNo);
        if (w.flight != g.flight) return at + num("flight", w.flight, g.flight);
        if (w.startFid != g.startFid) return at + num("start fid", w.startFid, g.startFid);
        if (w.endFid != g.endFid) return at + num("end fid", w.endFid, g.endFid);
        if (w.values.size() != g.values.size()) return at + num("value fields", w.values.size(), g.values.size());
        // Values are compared as raw bytes, so NaNs with equal bits agree, while 0.0 and -0.0
        // differ.
        for (size_t i = 0; i < w.values.size(); ++i)
            if (w.values[i] != g.values[i]) {
                // When one buffer is merely the start of the other, j stops at the shorter length.
                size_t j = 0;
                while (j < w.values[i].size() && j < g.values[i].size() && w.values[i][j] == g.values[i][j]) ++j;
                return at + "field " + std::to_string(i) + " values differ at byte " + std::to_string(j) + " of " +
                       std::to_string(w.values[i].size());
            }
    }
    if (want.flights.size() != got.flights.size()) return num("flights", want.flights.size(), got.flights.size());
    for (size_t i = 0; i < want.flights.size(); ++i) {
        const FlightModel& w = want.flights[i];
        const FlightModel& g = got.flights[i];
        const std::string at = "flight " + std::to_string(i) + " ";
        if (w.flight != g.flight) return at + num("number", w.flight, g.flight);
        if (w.date != g.date) return at + num("date", w.date, g.date);
        if (w.startFid != g.startFid) return at + num("start fid", w.startFid, g.startFid);
        if (w.endFid != g.endFid) return at + num("end fid", w.endFid, g.endFid);
    }
    return std::string();
}

// The first difference of the reader's own header values and attribute
// slots from the reference's, or empty.
template <class GbnFile>
std::string DiffExtras(const Extras& want, const GbnFile& f) {
    // sizeof takes in the whole buffer, zeros included, so stray bytes after the text count as a
    // difference; it also requires the member to be an array, not a pointer.
    if (want.date != std::string(f.DateText, sizeof f.DateText)) return "date text";
    if (want.time != std::string(f.TimeText, sizeof f.TimeText)) return "time text";
    if (want.database != std::string(f.DatabaseText, sizeof f.DatabaseText)) return "database text";
    // Has to precede the loop, which indexes the reader's channels by the reference's count.
    if (static_cast<int>(want.slots.size()) != f.GBNFieldCount) return "channel count";
    for (size_t c = 0; c < want.slots.size(); ++c)
        for (size_t s = 0; s < 11; ++s)
            if (want.slots[c][s] != std::string(f.GBNFields[c]->AttrValues[s], 128))
                return "channel " + std::to_string(c) + " attribute slot " + std::to_string(s);
    return std::string();
}

}  // namespace robust
