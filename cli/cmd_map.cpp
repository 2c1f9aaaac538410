// map: the plan view of every line's track, coloured by a field.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "cli/axes.h"
#include "cli/commands.h"
#include "cli/dummies.h"
#include "cli/report.h"
#include "cli/selection.h"
#include "cli/svg.h"
#include "cli/text.h"
#include "client/text_codes.h"
#include "gbn/core/format.h"

namespace {

using svg::Coord;

const int WIDTH = 960, HEIGHT = 760;
const int LEFT = 100, RIGHT = 160, TOP = 56, BOTTOM = 70;
const int64_t CHUNK_BYTES = 8 << 20;
const double PI = 3.14159265358979323846;
const int BINS = 64;          // colours of the scale
// The tracks are drawn to the picture's resolution: a point within TURN_PX of
// the straight run through its neighbours adds nothing, and a colour holds
// for at least MIN_RUN_PX, more where the tracks are long, so that about
// RUN_BUDGET runs keep the picture near 1 MB whatever the file.
const double TURN_PX = 0.5;
const double MIN_RUN_PX = 1.5;
const double RUN_BUDGET = 24000;
const size_t SAMPLE_CAP = 1 << 20;

// A field as one number per fid: a field of one value, or NAME[k].
int OneValue(const Survey& s, const std::string& name, Pick& out) {
    std::vector<Pick> picks;
    if (int status = PickFields(s, "map", true, name, true, picks)) return status;
    if (picks.size() != 1) return UsageError("map: '" + name + "' is not one field");
    Pick p = picks[0];
    if (p.element < 0 && p.values != 1)
        return Fail(s.path, "field " + p.name + " has " + std::to_string(p.values) + " values per fid; give one of " +
                                p.name + "[0] to " + p.name + "[" + std::to_string(p.values - 1) + "]");
    if (p.element < 0) p.element = 0;
    out = p;
    return 0;
}

// What is drawn: the coordinates, and the field that colours the tracks.
struct Fields {
    Pick x, y, value;
    bool coloured = false;
    std::string how;  // how the coordinates were found
    bool geographic = false;  // longitude and latitude in degrees
    Dummies dummies;
    std::vector<Pick> picks() const {
        std::vector<Pick> all = {x, y};
        if (coloured) all.push_back(value);
        return all;
    }
};

int ChooseFields(const Args& args, const Survey& s, Fields& out) {
    if (int status = out.dummies.Parse(args, "map")) return status;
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
        if (int status = OneValue(s, args.Get("--field"), out.value)) return status;
    return 0;
}

// The line types: the commonest is drawn solid, the others (tie lines) dashed.
struct LineTypes {
    std::map<int32_t, int> count;
    int32_t main = 0;
};

LineTypes CountLineTypes(const Survey& s) {
    LineTypes types;
    for (const gbn::core::Line& l : s.file.lines()) ++types.count[l.lineType];
    int most = -1;
    for (const auto& t : types.count)
        if (t.second > most) types.main = t.first, most = t.second;
    return types;
}

typedef std::function<void(int line, double x, double y, double v)> Visit;

// Every fid of every line, coordinates and value, read a piece at a time;
// a missing value is NaN, and counted per pick in `dropped` when given.
int Walk(Survey& s, const Fields& f, int64_t* dropped, const Visit& visit) {
    const std::vector<Pick> picks = f.picks();
    int64_t ignored[3] = {0, 0, 0};
    if (dropped == nullptr) dropped = ignored;
    const int64_t pieceFids = FidsPerPiece(picks, CHUNK_BYTES);
    std::vector<std::vector<unsigned char>> values;
    const double NaN = std::numeric_limits<double>::quiet_NaN();
    for (size_t index = 0; index < s.file.lines().size(); ++index) {
        const gbn::core::Line& line = s.file.lines()[index];
        for (int64_t from = line.startFid; from <= line.endFid; from += pieceFids) {
            const int64_t to = std::min<int64_t>(line.endFid, from + pieceFids - 1);
            if (int status = LoadRows(s, static_cast<int>(index), picks, from, to, values)) return status;
            for (int64_t row = 0; row <= to - from; ++row) {
                double v[3] = {NaN, NaN, NaN};
                for (size_t p = 0; p < picks.size(); ++p) {
                    v[p] = ValueAsDouble(values[p].data() + row * picks[p].rowBytes() +
                                             static_cast<int64_t>(picks[p].element) * picks[p].typeBytes,
                                         picks[p].hostType);
                    if (f.dummies.Missing(v[p], picks[p].hostType, dropped[p])) v[p] = NaN;
                }
                visit(static_cast<int>(index), v[0], v[1], v[2]);
            }
        }
    }
    return 0;
}

struct Extent {
    double lo = std::numeric_limits<double>::infinity(), hi = -std::numeric_limits<double>::infinity();
    void Add(double v) {
        if (!std::isfinite(v)) return;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    bool empty() const { return !(lo <= hi); }
};

// An even sample of the values, for their percentiles in bounded memory.
struct Sample {
    std::vector<double> values;
    int64_t stride = 1, seen = 0;
    void Add(double v) {
        if (!std::isfinite(v) || seen++ % stride != 0) return;
        values.push_back(v);
        if (values.size() < SAMPLE_CAP) return;
        for (size_t i = 0; i < values.size() / 2; ++i) values[i] = values[2 * i];
        values.resize(values.size() / 2);
        stride *= 2;
    }
    // The value below which `p` of them lie.
    double Percentile(double p) {
        const size_t at = static_cast<size_t>(std::lround(p * static_cast<double>(values.size() - 1)));
        std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
        return values[at];
    }
};

struct Extents {
    Extent x, y, value;
    Extent x360;  // the longitudes in 0..360, for a survey across the antimeridian
    Sample sample;  // of the values
    // the tracks' length along x and y, |dx| and |dy| summed (dx of
    // longitudes also the short way round)
    double alongX = 0, alongX360 = 0, alongY = 0;
};

int Measure(Survey& s, const Fields& f, Extents& out) {
    int64_t dropped[3] = {0, 0, 0};
    int current = -1;
    double lastX = 0, lastY = 0;
    if (int status = Walk(s, f, dropped, [&](int line, double x, double y, double v) {
            if (!std::isfinite(x) || !std::isfinite(y)) return;
            if (line == current) {
                out.alongX += std::fabs(x - lastX);
                out.alongX360 += std::fabs(std::remainder(x - lastX, 360.0));
                out.alongY += std::fabs(y - lastY);
            }
            current = line, lastX = x, lastY = y;
            out.x.Add(x);
            out.x360.Add(x < 0 ? x + 360 : x);
            out.y.Add(y);
            out.value.Add(v);
            out.sample.Add(v);
        }))
        return status;
    const std::vector<Pick> picks = f.picks();
    for (size_t p = 0; p < picks.size(); ++p) f.dummies.Report(s.path, "map", picks[p].name, dropped[p]);
    if (out.x.empty()) return Fail(s.path, "fields " + f.x.name + " and " + f.y.name + " hold no finite coordinates");
    if (f.coloured && out.value.empty())
        Warn(s.path, "field " + f.value.name + " has no finite value where the coordinates are; the tracks are grey");
    return 0;
}

// Data units to pixels: equal scale on the ground on both axes (a degree of
// longitude is cos(latitude) of one of latitude), a little room around the tracks.
struct Frame {
    double width = WIDTH - LEFT - RIGHT, height = HEIGHT - TOP - BOTTOM;
    double scale = 1, cx = 0, cy = 0;
    double kx = 1;        // x's scale against y's
    bool unwrap = false;  // longitudes west of 0 taken as 180..360
    std::string caption;  // how the picture is projected
    double X(double x) const { return unwrap && x < 0 ? x + 360 : x; }
    double px(double x) const { return LEFT + width / 2 + (X(x) - cx) * scale * kx; }
    double py(double y) const { return TOP + height / 2 - (y - cy) * scale; }
    // a value of x's axis as the file has it
    double Shown(double x) const { return unwrap && x > 180 ? x - 360 : x; }
};

// Longitude and latitude: a pair of CLASS GCS or named so, and in range.
bool Geographic(const Survey& s, const Fields& f, const Extents& e) {
    return GeographicPair(s, f.x.channel, f.y.channel) && e.y.lo >= -90 && e.y.hi <= 90 && e.x.lo >= -360 &&
           e.x.hi <= 360;
}

// What the coordinates' _PJ_* attributes say of their CRS, or empty.
std::string CrsOf(const Survey& s, const Fields& f) {
    auto slot = [](const char* keyword) {
        for (int i = 0; i < gbn::core::ATTR_SLOTS; ++i)
            if (std::string(GBN_ATTR_KEYWORDS[i]) == keyword) return i;
        return -1;
    };
    for (int channel : {f.x.channel, f.y.channel}) {
        const gbn::core::Channel& c = s.file.channels()[static_cast<size_t>(channel)];
        auto text = [&](const char* keyword) { return gbnclient::GbkToUtf8(c.Attribute(slot(keyword)).c_str()); };
        std::string crs = text("_PJ_NAME");
        for (const char* keyword : {"_PJ_PROJECTION", "_PJ_ELLIPSOID", "_PJ_DATUM_TRANSFORM", "_PJ_UNITS"}) {
            const std::string part = text(keyword);
            if (!part.empty()) crs += (crs.empty() ? "" : ", ") + part;
        }
        if (!crs.empty()) return crs;
    }
    return std::string();
}

Frame FrameOf(const Survey& s, const Fields& f, const Extents& e) {
    Frame frame;
    Extent x = e.x;
    if (f.geographic) {
        // across the antimeridian the survey is narrower in 0..360
        if (e.x360.hi - e.x360.lo < e.x.hi - e.x.lo) frame.unwrap = true, x = e.x360;
        const double mid = std::min(89.0, std::fabs((e.y.lo + e.y.hi) / 2));
        frame.kx = std::cos(mid * PI / 180);
        char text[96];
        std::snprintf(text, sizeof text, "longitude scaled by cos(%.4g\xc2\xb0) = %.3f", (e.y.lo + e.y.hi) / 2, frame.kx);
        frame.caption = text;
    }
    const std::string crs = CrsOf(s, f);
    if (!crs.empty()) frame.caption += (frame.caption.empty() ? "CRS " : "; CRS ") + crs;
    // half spans, which cannot overflow whatever the values
    double xSpan = (x.hi / 2 - x.lo / 2) * frame.kx, ySpan = e.y.hi / 2 - e.y.lo / 2;
    if (xSpan == 0 && ySpan == 0) xSpan = ySpan = std::max(0.5, std::fabs(x.lo) * 0.5e-6);
    frame.scale = std::min(frame.width / 2 / (xSpan > 0 ? xSpan : ySpan), frame.height / 2 / (ySpan > 0 ? ySpan : xSpan)) * 0.94;
    frame.cx = x.lo / 2 + x.hi / 2;
    frame.cy = e.y.lo / 2 + e.y.hi / 2;
    return frame;
}

// The colour of a value on the scale of the field; values beyond its ends
// take the colour of the end.
struct Colours {
    bool coloured = false;
    double lo = 0, hi = 1;
    std::string how;  // how the ends were chosen
    std::string of(double v) const {
        if (!coloured) return "#1f3a68";
        if (!std::isfinite(v)) return "#b0b0b0";
        const double t = hi > lo ? std::min(1.0, std::max(0.0, (v - lo) / (hi - lo))) : 0.5;
        const int bin = std::min(BINS - 1, static_cast<int>(t * BINS));
        return svg::ScaleColour((bin + 0.5) / BINS);
    }
};

// The ends of the scale: --range MIN,MAX, else the 2nd and 98th percentile
// of the values, so that a few outliers do not take the whole scale.
int ChooseColours(const Args& args, const Fields& f, Extents& e, Colours& out) {
    out.coloured = f.coloured;
    if (args.Has("--range")) {
        const std::string text = args.Get("--range");
        const std::vector<std::string> parts = SplitList(text);
        char* end1 = nullptr;
        char* end2 = nullptr;
        const double lo = parts.size() == 2 ? std::strtod(parts[0].c_str(), &end1) : 0;
        const double hi = parts.size() == 2 ? std::strtod(parts[1].c_str(), &end2) : 0;
        if (parts.size() != 2 || *end1 != 0 || *end2 != 0 || !std::isfinite(lo) || !std::isfinite(hi) || !(lo < hi))
            return UsageError("map: --range needs MIN,MAX with MIN below MAX, got '" + text + "'");
        out.lo = lo, out.hi = hi, out.how = "range as given";
        return 0;
    }
    if (e.value.empty()) return 0;
    out.lo = e.sample.Percentile(0.02);
    out.hi = e.sample.Percentile(0.98);
    out.how = "2 to 98 %";
    if (!(out.lo < out.hi)) out.lo = e.value.lo, out.hi = e.value.hi, out.how = "all values";
    return 0;
}

// How one run of a track is drawn.
struct Stroke {
    std::string colour;
    bool dashed;
    bool operator==(const Stroke& o) const { return colour == o.colour && dashed == o.dashed; }
};

struct TrackEnds {
    bool any = false;
    double firstX = 0, firstY = 0, lastX = 0, lastY = 0;
};

struct Tracks {
    std::string paths;            // one per run, in the order of the file
    std::vector<TrackEnds> ends;  // per line, in pixels
};

// Draws the runs of one colour and dash in the order they come, so that
// where tracks cross the later one is on top. Of the points of a run only
// the turns are drawn: a point is kept where the next one leaves the wedge
// from the last point kept that passes within TURN_PX of every point since.
class TrackPen {
public:
    TrackPen(Tracks& tracks, double minRun) : m_out(tracks.paths), m_minRun(minRun) {}

    void Point(const Stroke& want, double X, double Y) {
        if (m_open) m_run += std::hypot(X - m_prevX, Y - m_prevY);
        m_prevX = X, m_prevY = Y;
        if (m_open && !(want == m_stroke) && (m_run >= m_minRun || want.dashed != m_stroke.dashed)) {
            // the run of the old colour ends where the new one begins
            Through(X, Y);
            End();
        }
        if (!m_open) {
            Begin(want, X, Y);
            return;
        }
        Through(X, Y);
    }
    void Close() {
        if (m_open) End();
    }

private:
    void Begin(const Stroke& want, double X, double Y) {
        m_stroke = want;
        m_out += "<path stroke=\"" + want.colour + "\"" +
                 (want.dashed ? std::string(" stroke-dasharray=\"6 4\"") : std::string()) + " d=\"M" + Coord(X) + "," +
                 Coord(Y) + "l0,0";  // a lone point still shows as a dot
        m_anchorX = X, m_anchorY = Y;
        m_open = true;
        m_pending = m_wedge = false;
        m_run = 0;
    }
    // The track passes through (X, Y): kept for now as the end of the straight run.
    void Through(double X, double Y) {
        const double d = std::hypot(X - m_anchorX, Y - m_anchorY);
        if (d >= TURN_PX) {
            const double angle = std::atan2(Y - m_anchorY, X - m_anchorX), half = std::asin(TURN_PX / d);
            if (!m_wedge) {
                m_wedge = true, m_base = angle, m_lo = -half, m_hi = half;
            } else {
                const double at = std::remainder(angle - m_base, 2 * PI);
                if (at < m_lo || at > m_hi) {
                    // a turn: the last point of the straight run is drawn, the wedge starts there
                    LineTo(m_pendingX, m_pendingY);
                    m_anchorX = m_pendingX, m_anchorY = m_pendingY;
                    m_wedge = false;
                    Through(X, Y);
                    return;
                }
                m_lo = std::max(m_lo, at - half), m_hi = std::min(m_hi, at + half);
            }
        }
        m_pendingX = X, m_pendingY = Y, m_pending = true;
    }
    void LineTo(double x, double y) { m_out += "L" + Coord(x) + "," + Coord(y); }
    void End() {
        if (m_pending) LineTo(m_pendingX, m_pendingY);
        m_out += "\"/>\n";
        m_open = m_pending = false;
    }

    std::string& m_out;
    const double m_minRun;
    bool m_open = false;  // a run is being drawn
    Stroke m_stroke;
    double m_run = 0;                    // pixels of the run so far
    double m_prevX = 0, m_prevY = 0;     // the point before
    double m_anchorX = 0, m_anchorY = 0; // the last point drawn
    double m_pendingX = 0, m_pendingY = 0;
    bool m_pending = false;              // a point passed through, not yet drawn
    bool m_wedge = false;                // directions from the anchor that keep the run straight
    double m_base = 0, m_lo = 0, m_hi = 0;
};

int DrawTracks(Survey& s, const Fields& f, const Frame& frame, const Colours& colours, const LineTypes& types,
               const Extents& e, Tracks& out) {
    out.ends.assign(s.file.lines().size(), TrackEnds());
    const double length = ((frame.unwrap ? e.alongX360 : e.alongX) * frame.kx + e.alongY) * frame.scale;
    TrackPen pen(out, std::max(MIN_RUN_PX, length / RUN_BUDGET));
    int current = -1;
    const int status = Walk(s, f, nullptr, [&](int line, double x, double y, double v) {
        if (line != current) {
            pen.Close();
            current = line;
        }
        if (!std::isfinite(x) || !std::isfinite(y)) {
            pen.Close();
            return;
        }
        const double X = frame.px(x), Y = frame.py(y);
        TrackEnds& t = out.ends[static_cast<size_t>(line)];
        if (!t.any) t.any = true, t.firstX = X, t.firstY = Y;
        t.lastX = X, t.lastY = Y;
        pen.Point(Stroke{colours.of(v), s.file.lines()[static_cast<size_t>(line)].lineType != types.main}, X, Y);
    });
    pen.Close();
    return status;
}

std::string FrameSvg(const Frame& frame, const std::string& title) {
    std::string out = "<text x=\"" + Coord(LEFT + frame.width / 2) +
                      "\" y=\"28\" text-anchor=\"middle\" font-size=\"16\">" + XmlEscape(title) + "</text>\n";
    if (!frame.caption.empty())
        out += "<text class=\"caption\" x=\"" + Coord(LEFT + frame.width / 2) +
               "\" y=\"46\" text-anchor=\"middle\" font-size=\"11\">" + XmlEscape(frame.caption) + "</text>\n";
    out += "<rect x=\"" + Coord(LEFT) + "\" y=\"" + Coord(TOP) + "\" width=\"" + Coord(frame.width) + "\" height=\"" +
           Coord(frame.height) + "\" fill=\"none\" stroke=\"black\"/>\n";
    return out;
}

// Axes in the file's units; the frame shows more than the tracks on one axis.
std::string AxesSvg(const Frame& frame, const Fields& f) {
    const double xScale = frame.scale * frame.kx;
    const double x0 = frame.cx - (frame.width / 2) / xScale, x1 = frame.cx + (frame.width / 2) / xScale;
    const double y0 = frame.cy - (frame.height / 2) / frame.scale, y1 = frame.cy + (frame.height / 2) / frame.scale;
    const svg::Ticks xt = svg::NiceTicks(x0, x1, false, 5), yt = svg::NiceTicks(y0, y1, false, 5);
    const double bottom = TOP + frame.height;
    std::string out = "<g class=\"x-axis\" stroke=\"black\">\n", labels;
    for (int i = 0; i < xt.count; ++i) {
        const double v = xt.first + i * xt.step, at = frame.px(frame.Shown(v));
        out += "<line x1=\"" + Coord(at) + "\" y1=\"" + Coord(bottom) + "\" x2=\"" + Coord(at) + "\" y2=\"" +
               Coord(bottom + 6) + "\"/>\n";
        labels += "<text x=\"" + Coord(at) + "\" y=\"" + Coord(bottom + 20) + "\" text-anchor=\"middle\">" +
                  svg::Label(xt, frame.Shown(v)) + "</text>\n";
    }
    out += "</g>\n<g class=\"x-labels\">\n" + labels + "</g>\n";
    out += "<g class=\"y-axis\" stroke=\"black\">\n";
    labels.clear();
    for (int i = 0; i < yt.count; ++i) {
        const double v = yt.first + i * yt.step;
        out += "<line x1=\"" + Coord(LEFT - 6) + "\" y1=\"" + Coord(frame.py(v)) + "\" x2=\"" + Coord(LEFT) +
               "\" y2=\"" + Coord(frame.py(v)) + "\"/>\n";
        labels += "<text x=\"" + Coord(LEFT - 9) + "\" y=\"" + Coord(frame.py(v)) +
                  "\" text-anchor=\"end\" dominant-baseline=\"middle\">" + svg::Label(yt, v) + "</text>\n";
    }
    out += "</g>\n<g class=\"y-labels\">\n" + labels + "</g>\n";
    out += "<text x=\"" + Coord(LEFT + frame.width / 2) + "\" y=\"" + Coord(HEIGHT - 24) + "\" text-anchor=\"middle\">" +
           XmlEscape(f.x.name) + "</text>\n";
    out += "<text x=\"16\" y=\"" + Coord(TOP + frame.height / 2) + "\" text-anchor=\"middle\" transform=\"rotate(-90 16 " +
           Coord(TOP + frame.height / 2) + ")\">" + XmlEscape(f.y.name) + "</text>\n";
    return out;
}

std::string TracksSvg(const Frame& frame, const Tracks& tracks) {
    std::string out = "<clipPath id=\"map-area\"><rect x=\"" + Coord(LEFT) + "\" y=\"" + Coord(TOP) + "\" width=\"" +
                      Coord(frame.width) + "\" height=\"" + Coord(frame.height) + "\"/></clipPath>\n";
    out += "<g class=\"tracks\" clip-path=\"url(#map-area)\" fill=\"none\" stroke-width=\"2\" stroke-linecap=\"round\" "
           "stroke-linejoin=\"round\">\n";
    return out + tracks.paths + "</g>\n";
}

// Each line's number just beyond both ends of its track, away from the
// track; a label that would overlap one placed before is left out.
std::string LineLabelsSvg(const Survey& s, const Tracks& tracks) {
    struct Box {
        double x0, y0, x1, y1;
        bool Overlaps(const Box& o) const { return x0 < o.x1 && o.x0 < x1 && y0 < o.y1 && o.y0 < y1; }
    };
    std::vector<Box> placed;
    std::string out = "<g class=\"line-labels\" font-size=\"10\" fill=\"#333333\">\n";
    auto place = [&](const std::string& name, double x, double y) {
        // 10 px sans: about 6.2 px a character, 12 px a line, with a margin
        const double half = 3.1 * static_cast<double>(DisplayWidth(name)) + 2;
        const Box box{x - half, y - 7, x + half, y + 7};
        for (const Box& other : placed)
            if (box.Overlaps(other)) return;
        placed.push_back(box);
        out += "<text x=\"" + Coord(x) + "\" y=\"" + Coord(y) + "\" text-anchor=\"middle\" dominant-baseline=\"middle\">" +
               XmlEscape(name) + "</text>\n";
    };
    for (size_t i = 0; i < tracks.ends.size(); ++i) {
        const TrackEnds& t = tracks.ends[i];
        if (!t.any) continue;
        const std::string name = LineName(s.file.lines()[i]);
        double dx = t.lastX - t.firstX, dy = t.lastY - t.firstY;
        const double len = std::hypot(dx, dy);
        if (len > 0) dx /= len, dy /= len;
        else dx = 1, dy = 0;
        place(name, t.firstX - dx * 14, t.firstY - dy * 14);
        if (len > 0) place(name, t.lastX + dx * 14, t.lastY + dy * 14);
    }
    return out + "</g>\n";
}

// Which lines are drawn how.
std::string LineTypesSvg(const Frame& frame, const LineTypes& types) {
    const double kx = LEFT + frame.width + 20;
    std::string out = "<g class=\"line-types\" font-size=\"11\">\n";
    double ky = TOP + frame.height - 16.0 * static_cast<double>(types.count.size());
    for (const auto& t : types.count) {
        const bool dashed = t.first != types.main;
        out += "<line x1=\"" + Coord(kx) + "\" y1=\"" + Coord(ky) + "\" x2=\"" + Coord(kx + 26) + "\" y2=\"" + Coord(ky) +
               "\" stroke=\"#1f3a68\" stroke-width=\"2\"" +
               (dashed ? std::string(" stroke-dasharray=\"6 4\"") : std::string()) + "/>\n";
        out += "<text x=\"" + Coord(kx + 32) + "\" y=\"" + Coord(ky) + "\" dominant-baseline=\"middle\">type " +
               std::to_string(t.first) + ": " + std::to_string(t.second) + (t.second == 1 ? " line" : " lines") +
               (dashed ? " (tie)" : "") + "</text>\n";
        ky += 16;
    }
    return out + "</g>\n";
}

std::string ColourBarSvg(const Frame& frame, const Fields& f, const Colours& colours, bool any) {
    const double barX = LEFT + frame.width + 20, barTop = TOP + 24, barHeight = frame.height * 0.55, barWidth = 18;
    std::string out = "<g class=\"colour-bar\">\n<text x=\"" + Coord(barX) + "\" y=\"" + Coord(barTop - 10) + "\">" +
                      XmlEscape(f.value.name) + "</text>\n";
    for (int b = 0; b < BINS; ++b) {
        const double y = barTop + barHeight * (BINS - 1 - b) / BINS;
        out += "<rect x=\"" + Coord(barX) + "\" y=\"" + Coord(y) + "\" width=\"" + Coord(barWidth) + "\" height=\"" +
               Coord(barHeight / BINS + 0.3) + "\" fill=\"" + svg::ScaleColour((b + 0.5) / BINS) + "\"/>\n";
    }
    out += "<rect x=\"" + Coord(barX) + "\" y=\"" + Coord(barTop) + "\" width=\"" + Coord(barWidth) + "\" height=\"" +
           Coord(barHeight) + "\" fill=\"none\" stroke=\"black\"/>\n";
    out += "<text x=\"" + Coord(barX) + "\" y=\"" + Coord(barTop + barHeight + 16) + "\" font-size=\"10\">" +
           XmlEscape(colours.how) + "</text>\n";
    if (any) {
        const double lo = colours.lo, hi = colours.hi;
        const svg::Ticks vt = svg::NiceTicks(lo, hi, false, 5);
        for (int i = 0; i < vt.count; ++i) {
            const double v = vt.first + i * vt.step;
            const double y = hi > lo ? barTop + barHeight * (hi - v) / (hi - lo) : barTop + barHeight / 2;
            out += "<line x1=\"" + Coord(barX + barWidth) + "\" y1=\"" + Coord(y) + "\" x2=\"" +
                   Coord(barX + barWidth + 5) + "\" y2=\"" + Coord(y) + "\" stroke=\"black\"/>\n";
            out += "<text x=\"" + Coord(barX + barWidth + 8) + "\" y=\"" + Coord(y) + "\" dominant-baseline=\"middle\">" +
                   svg::Label(vt, v) + "</text>\n";
        }
    }
    return out + "</g>\n";
}

}  // namespace

int RunMap(const Args& args) {
    const std::string& file = args.positional[0];
    if (args.Has("-x") != args.Has("-y")) return UsageError("map: -x and -y are given together");
    if (args.Has("--range") && !args.Has("--field")) return UsageError("map: --range sets the colours of --field; give --field");
    Survey s;
    if (int status = OpenSurvey(file, s)) return status;
    Fields f;
    if (int status = ChooseFields(args, s, f)) return status;
    std::fprintf(stderr, "gbn: %s: map: %s across, %s up (%s)\n", Printable(file).c_str(), Printable(f.x.name).c_str(),
                 Printable(f.y.name).c_str(), f.how.c_str());

    const LineTypes types = CountLineTypes(s);
    Extents e;
    if (int status = Measure(s, f, e)) return status;
    f.geographic = Geographic(s, f, e);
    const Frame frame = FrameOf(s, f, e);
    Colours colours;
    if (int status = ChooseColours(args, f, e, colours)) return status;
    Tracks tracks;
    if (int status = DrawTracks(s, f, frame, colours, types, e, tracks)) return status;

    const std::string title = file + ": map" + (f.coloured ? " of " + f.value.name : std::string());
    std::string out = svg::Begin(WIDTH, HEIGHT, title) + FrameSvg(frame, title) + AxesSvg(frame, f) +
                      TracksSvg(frame, tracks) + LineLabelsSvg(s, tracks) + LineTypesSvg(frame, types);
    if (f.coloured) out += ColourBarSvg(frame, f, colours, !colours.how.empty());
    out += svg::End();
    return WritePicture(args.Get("-o", "-"), file, out);
}
