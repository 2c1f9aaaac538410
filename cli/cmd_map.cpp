// map: the plan view of every line's track, coloured by a field.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "cli/axes.h"
#include "cli/commands.h"
#include "cli/picture.h"
#include "cli/report.h"
#include "cli/selection.h"
#include "cli/svg.h"
#include "cli/text.h"
#include "gbn/core/class_table.h"

namespace {

const int WIDTH = 960, HEIGHT = 760;
const int LEFT = 100, RIGHT = 160, TOP = 70, BOTTOM = 70;
const int64_t CHUNK_BYTES = 8 << 20;
const int BINS = 64;         // colours of the scale
const double NEAR_PX = 1.0;  // points closer than this to the last one drawn add nothing
// about what a picture of any size may hold: its points, and its runs of one colour
const double MOST_POINTS = 100000, MOST_RUNS = 20000;
const double STRAIGHT_PX = 0.4;  // nor does a point this close to the straight way past it
const double MIN_RUN_PX = 2.0;   // a run of one colour is at least this long
const double PI = 3.14159265358979323846;

// A field as one number per fid: a field of one value, or NAME[k].
int OneValue(const Survey& s, const std::string& name, Pick& out) {
    std::vector<Pick> picks;
    if (int status = PickFields(s, "map", true, name, true, picks)) return status;
    if (picks.size() != 1) return UsageError("map: '" + name + "' is not one field");
    Pick p = picks[0];
    if (p.element < 0 && p.values != 1)
        return Fail(s.path, "field " + p.name + " has " + std::to_string(p.values) + " values per fid; give one of " +
                                p.name + "[0] to " + p.name + "[" + std::to_string(p.values - 1) + "]");
    // Walk multiplies element by the type size to find the value, so it has to be 0 or more from
    // here on.
    if (p.element < 0) p.element = 0;
    out = p;
    return 0;
}

typedef std::function<void(int line, double x, double y, double v)> Visit;

// Every fid of every line, coordinates and value (missing ones NaN), read a
// piece at a time.
int Walk(Survey& s, const std::vector<Pick>& picks, const Missing& missing, const Visit& visit) {
    const int64_t pieceFids = FidsPerPiece(picks, CHUNK_BYTES);
    std::vector<std::vector<unsigned char>> values;
    for (size_t index = 0; index < s.file.lines().size(); ++index) {
        const gbn::core::Line& line = s.file.lines()[index];
        for (int64_t from = line.startFid; from <= line.endFid; from += pieceFids) {
            const int64_t to = std::min<int64_t>(line.endFid, from + pieceFids - 1);
            if (int status = LoadRows(s, static_cast<int>(index), picks, from, to, values)) return status;
            for (int64_t row = 0; row <= to - from; ++row) {
                double v[3] = {NAN, NAN, NAN};
                for (size_t p = 0; p < picks.size(); ++p)
                    v[p] = missing.Value(values[p].data() + row * picks[p].rowBytes() +
                                             static_cast<int64_t>(picks[p].element) * picks[p].typeBytes,
                                         picks[p].hostType);
                visit(static_cast<int>(index), v[0], v[1], v[2]);
            }
        }
    }
    return 0;
}

// What the map draws from: its fields, and how the coordinates are to be read.
struct MapFields {
    Pick x, y, v;
    bool coloured = false;
    std::string how;
    bool geographic = false;  // longitude and latitude in degrees
    std::string crs;          // what the file's projection attributes name
};

bool IsGeographic(const Survey& s, const Pick& x, const Pick& y) {
    const gbn::core::Channel& cx = s.file.channels()[static_cast<size_t>(x.channel)];
    const gbn::core::Channel& cy = s.file.channels()[static_cast<size_t>(y.channel)];
    if (GbnClassCode(cx.Class().c_str()) == 0x22 && GbnClassCode(cy.Class().c_str()) == 0x22) return true;
    return NamesGeographic(s.names[static_cast<size_t>(x.channel)], s.names[static_cast<size_t>(y.channel)]);
}

// The name of the coordinates' reference system, from _PJ_NAME (else the
// datum or the projection) of either channel; empty when none is given.
std::string CrsName(const Survey& s, const Pick& x, const Pick& y) {
    for (int slot : {5, 8, 7})
        for (const Pick* p : {&x, &y}) {
            const std::string v = s.file.channels()[static_cast<size_t>(p->channel)].Attribute(slot);
            if (!v.empty()) return Printable(v);
        }
    return std::string();
}

int ChooseFields(const Args& args, Survey& s, MapFields& out) {
    if (args.Has("-x")) {
        if (int status = OneValue(s, args.Get("-x"), out.x)) return status;
        if (int status = OneValue(s, args.Get("-y"), out.y)) return status;
        out.how = "as given";
    } else {
        Axes axes;
        if (!FindAxes(s, axes)) {
            std::string all;
            for (const std::string& n : s.names) all += (all.empty() ? "" : ", ") + Printable(n);
            return Fail(s.path, "no coordinate fields found (by CLASS PCS, GCS, ECS or CS, or named X/Y, "
                                "EASTING/NORTHING, LON/LAT); give them with -x and -y; the fields are " + all);
        }
        out.x = PickOf(s, axes.x);
        out.y = PickOf(s, axes.y);
        out.x.element = out.y.element = 0;
        out.how = axes.how;
    }
    out.coloured = args.Has("--field");
    if (out.coloured)
        if (int status = OneValue(s, args.Get("--field"), out.v)) return status;
    out.geographic = IsGeographic(s, out.x, out.y);
    out.crs = CrsName(s, out.x, out.y);
    return 0;
}

// The extent of what is drawn, the values' sample for the stretch, and the
// counts of what cannot be drawn.
struct Measure {
    Extent x, y, v, xWrapped;  // xWrapped: longitudes below 0 taken 360 on
    ValueSample sample;
    int64_t missingPoints = 0;
    double length = 0;  // of all tracks, in the coordinates' units (longitudes unshrunk)
};

// Where on the page a coordinate goes: equal scale on both axes (with
// longitudes shrunk by the cosine of the middle latitude), centred.
struct Frame {
    double cx = 0, cy = 0, scale = 1, xStretch = 1;
    bool unwrap = false;  // a survey across the antimeridian, drawn as one
    double plotWidth = WIDTH - LEFT - RIGHT, plotHeight = HEIGHT - TOP - BOTTOM;
    double X(double x) const { return unwrap && x < 0 ? x + 360 : x; }
    double Px(double x) const { return LEFT + plotWidth / 2 + (X(x) - cx) * scale * xStretch; }
    double Py(double y) const { return TOP + plotHeight / 2 - (y - cy) * scale; }
};

Frame MakeFrame(const MapFields& f, const Measure& m, std::string& caption) {
    Frame frame;
    Extent ex = m.x;
    if (f.geographic && m.x.hi - m.x.lo > 180 && m.xWrapped.hi - m.xWrapped.lo < m.x.hi - m.x.lo) {
        frame.unwrap = true;
        ex = m.xWrapped;
    }
    if (f.geographic) {
        const double mid = (m.y.lo + m.y.hi) / 2;
        frame.xStretch = std::max(0.01, std::cos(mid * PI / 180));
        caption = "geographic: longitude scaled by cos " + svg::Number(mid, 2) + "\xC2\xB0 = " +
                  svg::Number(frame.xStretch, 3) + (frame.unwrap ? ", across the antimeridian" : "");
    }
    if (!f.crs.empty()) caption += (caption.empty() ? "" : "; ") + std::string("CRS: ") + f.crs;
    double xSpan = (ex.hi - ex.lo) * frame.xStretch, ySpan = m.y.hi - m.y.lo;
    if (xSpan == 0 && ySpan == 0) xSpan = ySpan = std::max(1.0, std::fabs(ex.lo) * 1e-6);
    // equal scale on both axes, a little room around the tracks
    frame.scale = std::min(frame.plotWidth / (xSpan > 0 ? xSpan : ySpan), frame.plotHeight / (ySpan > 0 ? ySpan : xSpan)) * 0.94;
    frame.cx = (ex.lo + ex.hi) / 2;
    frame.cy = (m.y.lo + m.y.hi) / 2;
    return frame;
}

// One stroke of the tracks: a colour and a dash, and its path, in file order.
struct Run {
    std::string colour;
    bool dashed = false;
    std::string d;
};

struct TrackEnds {
    bool any = false;
    double firstX = 0, firstY = 0, lastX = 0, lastY = 0;
};

// The tracks in the order of the file, line after line and each line's runs
// in order, so a later line (or a later pass of one line) lies over an
// earlier one. A point that adds nothing at this size (within `near` pixels
// of the last, or on the straight way past it) is left out, and a colour
// changes only once its run is `minRun` pixels long: a finer change is not
// seen, and would cost a path each.
class Tracer {
public:
    Tracer(std::vector<Run>& runs, std::vector<TrackEnds>& ends, double near, double minRun)
        : m_runs(runs), m_ends(ends), m_near(near), m_minRun(minRun) {}

    void Point(int line, double X, double Y, const std::string& colour, bool dashed) {
        if (line != m_line) Finish(), m_line = line;
        TrackEnds& t = m_ends[static_cast<size_t>(line)];
        if (!t.any) t.any = true, t.firstX = X, t.firstY = Y;
        t.lastX = X, t.lastY = Y;
        if (!m_open) return Start(X, Y, colour, dashed);
        const bool near = std::fabs(X - m_lastX) < m_near && std::fabs(Y - m_lastY) < m_near;
        if (near) return Pend(X, Y);
        const bool longEnough = std::hypot(X - m_startX, Y - m_startY) >= m_minRun;
        const Run& style = m_runs[m_style];
        if ((colour != style.colour || dashed != style.dashed) && longEnough) {
            // the run of the old colour ends where the new one begins
            if (m_pending) Line(m_pendingX, m_pendingY);
            Line(X, Y);
            m_open = m_pending = false;
            return Start(X, Y, colour, dashed);
        }
        if (m_pending && !Straight(X, Y)) Line(m_pendingX, m_pendingY);
        Pend(X, Y);
    }
    // A gap: a missing coordinate.
    void Break() {
        if (m_open && m_pending) Line(m_pendingX, m_pendingY);
        m_open = m_pending = false;
    }
    void Finish() { Break(); }

private:
    void Start(double X, double Y, const std::string& colour, bool dashed) {
        m_runs.push_back(Run{colour, dashed, std::string()});
        m_style = m_runs.size() - 1;
        m_runs[m_style].d += "M" + svg::Coord(X, 1) + "," + svg::Coord(Y, 1) + "l0,0";  // a lone point still shows
        m_lastX = m_startX = X, m_lastY = m_startY = Y;
        m_open = true;
    }
    void Line(double X, double Y) {
        m_runs[m_style].d += "L" + svg::Coord(X, 1) + "," + svg::Coord(Y, 1);
        m_lastX = X, m_lastY = Y;
    }
    void Pend(double X, double Y) { m_pendingX = X, m_pendingY = Y, m_pending = true; }
    // Whether the pending point lies on the way from the last drawn to (X, Y).
    bool Straight(double X, double Y) const {
        const double dx = X - m_lastX, dy = Y - m_lastY, len = std::hypot(dx, dy);
        if (len == 0) return true;
        const double off = std::fabs((m_pendingX - m_lastX) * dy - (m_pendingY - m_lastY) * dx) / len;
        const double along = ((m_pendingX - m_lastX) * dx + (m_pendingY - m_lastY) * dy) / len;
        return off < STRAIGHT_PX && along >= 0 && along <= len;
    }

    std::vector<Run>& m_runs;
    std::vector<TrackEnds>& m_ends;
    const double m_near, m_minRun;
    size_t m_style = 0;  // the run being drawn
    int m_line = -1;
    bool m_open = false, m_pending = false;
    double m_lastX = 0, m_lastY = 0, m_pendingX = 0, m_pendingY = 0, m_startX = 0, m_startY = 0;
};

std::string MapAxes(const Frame& frame, const MapFields& f) {
    using svg::Coord;
    // axes in the file's units; the frame shows more than the tracks on one axis
    const double halfX = (frame.plotWidth / 2) / (frame.scale * frame.xStretch), halfY = (frame.plotHeight / 2) / frame.scale;
    const svg::Ticks xt = svg::NiceTicks(frame.cx - halfX, frame.cx + halfX, false, 5);
    const svg::Ticks yt = svg::NiceTicks(frame.cy - halfY, frame.cy + halfY, false, 5);
    std::string out = "<g class=\"x-axis\" stroke=\"black\">\n", labels;
    for (int i = 0; i < xt.count; ++i) {
        const double v = xt.first + i * xt.step;
        const double px = LEFT + frame.plotWidth / 2 + (v - frame.cx) * frame.scale * frame.xStretch;
        // a longitude past 180 is shown as the one it is
        const double shown = frame.unwrap && v > 180 ? v - 360 : v;
        out += "<line x1=\"" + Coord(px) + "\" y1=\"" + Coord(TOP + frame.plotHeight) + "\" x2=\"" + Coord(px) +
               "\" y2=\"" + Coord(TOP + frame.plotHeight + 6) + "\"/>\n";
        labels += "<text x=\"" + Coord(px) + "\" y=\"" + Coord(TOP + frame.plotHeight + 20) +
                  "\" text-anchor=\"middle\">" + svg::TickLabel(shown, xt) + "</text>\n";
    }
    out += "</g>\n<g class=\"x-labels\">\n" + labels + "</g>\n<g class=\"y-axis\" stroke=\"black\">\n";
    labels.clear();
    for (int i = 0; i < yt.count; ++i) {
        const double v = yt.first + i * yt.step;
        out += "<line x1=\"" + Coord(LEFT - 6) + "\" y1=\"" + Coord(frame.Py(v)) + "\" x2=\"" + Coord(LEFT) + "\" y2=\"" +
               Coord(frame.Py(v)) + "\"/>\n";
        labels += "<text x=\"" + Coord(LEFT - 9) + "\" y=\"" + Coord(frame.Py(v)) +
                  "\" text-anchor=\"end\" dominant-baseline=\"middle\">" + svg::TickLabel(v, yt) + "</text>\n";
    }
    out += "</g>\n<g class=\"y-labels\">\n" + labels + "</g>\n";
    out += "<text x=\"" + Coord(LEFT + frame.plotWidth / 2) + "\" y=\"" + Coord(HEIGHT - 24) + "\" text-anchor=\"middle\">" +
           XmlEscape(f.x.name) + "</text>\n";
    out += "<text x=\"16\" y=\"" + Coord(TOP + frame.plotHeight / 2) + "\" text-anchor=\"middle\" transform=\"rotate(-90 16 " +
           Coord(TOP + frame.plotHeight / 2) + ")\">" + XmlEscape(f.y.name) + "</text>\n";
    return out;
}

// Each line's number just beyond its ends, away from the track; a label
// that would overlap one already placed, or leave the map, is left out.
std::string LineLabels(const Survey& s, const std::vector<TrackEnds>& ends, const Frame& frame) {
    LabelPlacer placer(LEFT - 30, TOP - 14, LEFT + frame.plotWidth + 30, TOP + frame.plotHeight + 14);
    std::string out = "<g class=\"line-labels\" font-size=\"10\" fill=\"#333333\">\n";
    for (size_t i = 0; i < ends.size(); ++i) {
        const TrackEnds& t = ends[i];
        if (!t.any) continue;
        const std::string name = LineName(s.file.lines()[i]);
        double dx = t.lastX - t.firstX, dy = t.lastY - t.firstY;
        const double len = std::hypot(dx, dy);
        if (len > 0) dx /= len, dy /= len;
        else dx = 1, dy = 0;
        const double w = 6.0 * static_cast<double>(name.size()) + 2, h = 11;
        const double at[2][2] = {{t.firstX - dx * 14, t.firstY - dy * 14}, {t.lastX + dx * 14, t.lastY + dy * 14}};
        for (int end = 0; end < (len > 0 ? 2 : 1); ++end)
            if (placer.Place(at[end][0] - w / 2, at[end][1] - h / 2, w, h))
                out += "<text x=\"" + svg::Coord(at[end][0]) + "\" y=\"" + svg::Coord(at[end][1]) +
                       "\" text-anchor=\"middle\" dominant-baseline=\"middle\">" + XmlEscape(name) + "</text>\n";
    }
    return out + "</g>\n";
}

// Which lines are drawn how: the commonest line type solid, the others dashed.
std::string TypeKey(const std::map<int32_t, int>& typeCount, int32_t mainType, const Frame& frame) {
    using svg::Coord;
    const double kx = LEFT + frame.plotWidth + 20;
    std::string out = "<g class=\"line-types\" font-size=\"11\">\n";
    double ky = TOP + frame.plotHeight - 16.0 * static_cast<double>(typeCount.size());
    for (const auto& t : typeCount) {
        const bool dashed = t.first != mainType;
        out += "<line x1=\"" + Coord(kx) + "\" y1=\"" + Coord(ky) + "\" x2=\"" + Coord(kx + 26) + "\" y2=\"" + Coord(ky) +
               "\" stroke=\"#1f3a68\" stroke-width=\"2\"" + (dashed ? std::string(" stroke-dasharray=\"6 4\"") : "") + "/>\n";
        out += "<text x=\"" + Coord(kx + 32) + "\" y=\"" + Coord(ky) + "\" dominant-baseline=\"middle\">type " +
               std::to_string(t.first) + ": " + std::to_string(t.second) + (t.second == 1 ? " line" : " lines") +
               (dashed ? " (tie)" : "") + "</text>\n";
        ky += 16;
    }
    return out + "</g>\n";
}

std::string ColourBar(const MapFields& f, const Stretch& stretch, const Frame& frame) {
    using svg::Coord;
    const double barX = LEFT + frame.plotWidth + 20, barTop = TOP + 28, barHeight = frame.plotHeight * 0.55, barWidth = 18;
    std::string out = "<g class=\"colour-bar\">\n<text x=\"" + Coord(barX) + "\" y=\"" + Coord(barTop - 14) + "\">" +
                      XmlEscape(f.v.name) + "</text>\n";
    for (int b = 0; b < BINS; ++b) {
        const double y = barTop + barHeight * (BINS - 1 - b) / BINS;
        out += "<rect x=\"" + Coord(barX) + "\" y=\"" + Coord(y) + "\" width=\"" + Coord(barWidth) + "\" height=\"" +
               Coord(barHeight / BINS + 0.3) + "\" fill=\"" + svg::ScaleColour((b + 0.5) / BINS) + "\"/>\n";
    }
    out += "<rect x=\"" + Coord(barX) + "\" y=\"" + Coord(barTop) + "\" width=\"" + Coord(barWidth) + "\" height=\"" +
           Coord(barHeight) + "\" fill=\"none\" stroke=\"black\"/>\n";
    if (stretch.valid()) {
        const svg::Ticks vt = svg::NiceTicks(stretch.lo, stretch.hi, false, 5);
        for (int i = 0; i < vt.count; ++i) {
            const double v = vt.first + i * vt.step;
            const double y = stretch.hi > stretch.lo ? barTop + barHeight * (stretch.hi - v) / (stretch.hi - stretch.lo)
                                                     : barTop + barHeight / 2;
            out += "<line x1=\"" + Coord(barX + barWidth) + "\" y1=\"" + Coord(y) + "\" x2=\"" + Coord(barX + barWidth + 5) +
                   "\" y2=\"" + Coord(y) + "\" stroke=\"black\"/>\n";
            out += "<text x=\"" + Coord(barX + barWidth + 8) + "\" y=\"" + Coord(y) + "\" dominant-baseline=\"middle\">" +
                   svg::TickLabel(v, vt) + "</text>\n";
        }
        // in lines that fit the margin: about 24 characters of 10 px
        std::vector<std::string> lines(1);
        size_t from = 0;
        while (from < stretch.how.size()) {
            size_t to = stretch.how.find(' ', from);
            if (to == std::string::npos) to = stretch.how.size();
            const std::string word = stretch.how.substr(from, to - from);
            if (!lines.back().empty() && lines.back().size() + 1 + word.size() > 24) lines.emplace_back();
            lines.back() += (lines.back().empty() ? "" : " ") + word;
            from = to + 1;
        }
        for (size_t i = 0; i < lines.size(); ++i)
            out += "<text x=\"" + Coord(barX) + "\" y=\"" + Coord(barTop + barHeight + 16 + 12.0 * static_cast<double>(i)) +
                   "\" font-size=\"10\">" + XmlEscape(lines[i]) + "</text>\n";
    }
    return out + "</g>\n";
}

}  // namespace

int RunMap(const Args& args) {
    const std::string& file = args.positional[0];
    const std::string outPath = args.Get("-o", "-");
    if (args.Has("-x") != args.Has("-y")) return UsageError("map: -x and -y are given together");
    if (args.Has("--range") && !args.Has("--field")) return UsageError("map: --range sets the colours of --field; give --field");
    Missing missing;
    if (int status = missing.Parse(args, "map")) return status;
    Stretch stretch;
    if (int status = stretch.Parse(args, "map")) return status;
    Survey s;
    if (int status = OpenSurvey(file, s)) return status;
    MapFields f;
    if (int status = ChooseFields(args, s, f)) return status;
    std::fprintf(stderr, "gbn: %s: map: %s across, %s up (%s)\n", Printable(file).c_str(), Printable(f.x.name).c_str(),
                 Printable(f.y.name).c_str(), f.how.c_str());
    std::vector<Pick> picks = {f.x, f.y};
    if (f.coloured) picks.push_back(f.v);

    // the line types: the commonest is drawn solid, the others (tie lines) dashed
    std::map<int32_t, int> typeCount;
    for (const gbn::core::Line& l : s.file.lines()) ++typeCount[l.lineType];
    int32_t mainType = 0;
    int most = -1;
    for (const auto& t : typeCount)
        if (t.second > most) mainType = t.first, most = t.second;

    Measure m;
    int lastLine = -1;
    double lastX = NAN, lastY = NAN;
    if (int status = Walk(s, picks, missing, [&](int line, double x, double y, double v) {
            if (line != lastLine) lastLine = line, lastX = lastY = NAN;
            if (!std::isfinite(x) || !std::isfinite(y)) return void(++m.missingPoints);
            if (std::isfinite(lastX)) m.length += std::hypot(x - lastX, y - lastY);
            lastX = x, lastY = y;
            m.x.Add(x), m.y.Add(y), m.xWrapped.Add(x < 0 ? x + 360 : x);
            if (f.coloured && std::isfinite(v)) m.v.Add(v), m.sample.Add(v);
        }))
        return status;
    if (m.x.empty()) return Fail(file, "fields " + f.x.name + " and " + f.y.name + " hold no finite coordinates");
    missing.Say(file, "map");
    if (f.coloured && m.v.empty())
        Warn(file, "field " + f.v.name + " has no finite value where the coordinates are; the tracks are grey");
    if (f.coloured) stretch.Fit(m.sample);
    std::string caption;
    const Frame frame = MakeFrame(f, m, caption);

    std::vector<Run> runs;
    std::vector<TrackEnds> ends(s.file.lines().size());
    // the more track the picture holds, the coarser its points and runs, so
    // that its size stays bounded whatever the file's
    const double lengthPx = m.length * frame.scale;
    Tracer tracer(runs, ends, std::max(NEAR_PX, lengthPx / MOST_POINTS), std::max(MIN_RUN_PX, lengthPx / MOST_RUNS));
    Missing quiet = missing;
    if (int status = Walk(s, picks, quiet, [&](int line, double x, double y, double v) {
            if (!std::isfinite(x) || !std::isfinite(y)) return tracer.Break();
            const std::string colour = !f.coloured ? "#1f3a68" : !std::isfinite(v) ? "#b0b0b0"
                                                                                    : svg::ScaleColour(stretch.Bin(v, BINS));
            tracer.Point(line, frame.Px(x), frame.Py(y), colour,
                         s.file.lines()[static_cast<size_t>(line)].lineType != mainType);
        }))
        return status;
    tracer.Finish();

    using svg::Coord;
    const std::string title = file + ": map" + (f.coloured ? " of " + f.v.name : std::string());
    std::string out = svg::Begin(WIDTH, HEIGHT, title);
    out += "<text x=\"" + Coord(LEFT + frame.plotWidth / 2) + "\" y=\"28\" text-anchor=\"middle\" font-size=\"16\">" +
           XmlEscape(title) + "</text>\n";
    if (!caption.empty())
        out += "<text class=\"caption\" x=\"" + Coord(LEFT + frame.plotWidth / 2) +
               "\" y=\"48\" text-anchor=\"middle\" font-size=\"11\">" + XmlEscape(caption) + "</text>\n";
    out += "<rect x=\"" + Coord(LEFT) + "\" y=\"" + Coord(TOP) + "\" width=\"" + Coord(frame.plotWidth) + "\" height=\"" +
           Coord(frame.plotHeight) + "\" fill=\"none\" stroke=\"black\"/>\n";
    out += MapAxes(frame, f);
    out += "<clipPath id=\"map-area\"><rect x=\"" + Coord(LEFT) + "\" y=\"" + Coord(TOP) + "\" width=\"" +
           Coord(frame.plotWidth) + "\" height=\"" + Coord(frame.plotHeight) + "\"/></clipPath>\n";
    out += "<g class=\"tracks\" clip-path=\"url(#map-area)\" fill=\"none\" stroke-width=\"2\" stroke-linecap=\"round\" "
           "stroke-linejoin=\"round\">\n";
    for (const Run& r : runs)
        out += "<path stroke=\"" + r.colour + "\"" + (r.dashed ? std::string(" stroke-dasharray=\"6 4\"") : "") +
               " d=\"" + r.d + "\"/>\n";
    out += "</g>\n";
    out += LineLabels(s, ends, frame);
    out += TypeKey(typeCount, mainType, frame);
    if (f.coloured) out += ColourBar(f, stretch, frame);
    out += svg::End();
    return WritePicture(outPath, file, out);
}
