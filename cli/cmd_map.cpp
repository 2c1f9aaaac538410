// map: the plan view of every line's track, coloured by a field.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/report.h"
#include "cli/selection.h"
#include "cli/svg.h"
#include "cli/text.h"
#include "gbn/core/class_table.h"

namespace {

const int WIDTH = 960, HEIGHT = 760;
const int LEFT = 100, RIGHT = 160, TOP = 56, BOTTOM = 70;
const int64_t CHUNK_BYTES = 8 << 20;
const int BINS = 64;          // colours of the scale
const double NEAR_PX = 0.75;  // points closer than this to the last one drawn add nothing

// Coordinate classes, in the order a pair is taken from them.
const int COORDINATE_CLASSES[] = {0x23, 0x22, 0x21, 0x20};  // PCS, GCS, ECS, CS
const char* const NAME_PAIRS[][2] = {{"X", "Y"},     {"EASTING", "NORTHING"},  {"EAST", "NORTH"},
                                     {"LON", "LAT"}, {"LONGITUDE", "LATITUDE"}, {"LONG", "LAT"}};

std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

bool LooksNorthward(const std::string& name) {
    const std::string n = Upper(name);
    for (const auto& pair : NAME_PAIRS)
        if (n == pair[1]) return true;
    return n.compare(0, 1, "Y") == 0 || n.compare(0, 5, "NORTH") == 0 || n.compare(0, 3, "LAT") == 0;
}

struct Axes {
    int x = -1, y = -1;
    std::string how;
};

// The coordinate channels: two of one coordinate class, else a pair of usual names.
bool FindAxes(const Survey& s, Axes& out) {
    const auto& channels = s.file.channels();
    for (int cls : COORDINATE_CLASSES) {
        std::vector<int> found;
        for (size_t i = 0; i < channels.size(); ++i)
            if (GbnClassCode(channels[i].Class().c_str()) == cls && channels[i].ValuesPerFid() == 1)
                found.push_back(static_cast<int>(i));
        if (found.size() < 2) continue;
        // of two, the one named like a northing is y; else file order
        int x = found[0], y = found[1];
        for (int i : found)
            if (LooksNorthward(s.names[static_cast<size_t>(i)])) {
                y = i;
                x = i == found[0] ? found[1] : found[0];
                break;
            }
        out.x = x;
        out.y = y;
        out.how = std::string("by their CLASS ") + GbnClassName(cls);
        return true;
    }
    for (const auto& pair : NAME_PAIRS) {
        int x = -1, y = -1;
        for (size_t i = 0; i < s.names.size(); ++i) {
            const std::string n = Upper(s.names[i]);
            if (n == pair[0] && x < 0) x = static_cast<int>(i);
            if (n == pair[1] && y < 0) y = static_cast<int>(i);
        }
        if (x >= 0 && y >= 0) {
            out.x = x;
            out.y = y;
            out.how = "by their names";
            return true;
        }
    }
    return false;
}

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

typedef std::function<void(int line, double x, double y, double v)> Visit;

// Every fid of every line, coordinates and value, read a piece at a time.
int Walk(Survey& s, const std::vector<Pick>& picks, const Visit& visit) {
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
                for (size_t p = 0; p < picks.size(); ++p)
                    v[p] = ValueAsDouble(values[p].data() + row * picks[p].rowBytes() +
                                             static_cast<int64_t>(picks[p].element) * picks[p].typeBytes,
                                         picks[p].hostType);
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

// What is drawn in one style: one path for all runs of one colour and dash.
struct Stroke {
    std::string colour;
    bool dashed;
    bool operator<(const Stroke& o) const { return colour != o.colour ? colour < o.colour : dashed < o.dashed; }
};

}  // namespace

int RunMap(const Args& args) {
    const std::string& file = args.positional[0];
    const std::string outPath = args.Get("-o", "-");
    if (args.Has("-x") != args.Has("-y")) return UsageError("map: -x and -y are given together");
    Survey s;
    if (int status = OpenSurvey(file, s)) return status;

    Pick xPick, yPick, fPick;
    std::string how;
    if (args.Has("-x")) {
        if (int status = OneValue(s, args.Get("-x"), xPick)) return status;
        if (int status = OneValue(s, args.Get("-y"), yPick)) return status;
        how = "as given";
    } else {
        Axes axes;
        if (!FindAxes(s, axes)) {
            std::string all;
            for (const std::string& n : s.names) all += (all.empty() ? "" : ", ") + Printable(n);
            return Fail(file, "no coordinate fields found (by CLASS PCS, GCS, ECS or CS, or named X/Y, "
                              "EASTING/NORTHING, LON/LAT); give them with -x and -y; the fields are " + all);
        }
        xPick = PickOf(s, axes.x);
        yPick = PickOf(s, axes.y);
        xPick.element = yPick.element = 0;
        how = axes.how;
    }
    const bool coloured = args.Has("--field");
    if (coloured)
        if (int status = OneValue(s, args.Get("--field"), fPick)) return status;
    std::fprintf(stderr, "gbn: %s: map: %s across, %s up (%s)\n", Printable(file).c_str(), Printable(xPick.name).c_str(),
                 Printable(yPick.name).c_str(), how.c_str());

    std::vector<Pick> picks = {xPick, yPick};
    if (coloured) picks.push_back(fPick);

    // the line types: the commonest is drawn solid, the others (tie lines) dashed
    std::map<int32_t, int> typeCount;
    for (const gbn::core::Line& l : s.file.lines()) ++typeCount[l.lineType];
    int32_t mainType = 0;
    int most = -1;
    for (const auto& t : typeCount)
        if (t.second > most) mainType = t.first, most = t.second;

    Extent ex, ey, ev;
    if (int status = Walk(s, picks, [&](int, double x, double y, double v) {
            if (!std::isfinite(x) || !std::isfinite(y)) return;
            ex.Add(x);
            ey.Add(y);
            ev.Add(v);
        }))
        return status;
    if (ex.empty()) return Fail(file, "fields " + xPick.name + " and " + yPick.name + " hold no finite coordinates");
    if (coloured && ev.empty())
        Warn(file, "field " + fPick.name + " has no finite value where the coordinates are; the tracks are grey");

    const double plotWidth = WIDTH - LEFT - RIGHT, plotHeight = HEIGHT - TOP - BOTTOM;
    double xSpan = ex.hi - ex.lo, ySpan = ey.hi - ey.lo;
    if (xSpan == 0 && ySpan == 0) xSpan = ySpan = std::max(1.0, std::fabs(ex.lo) * 1e-6);
    // equal scale on both axes, a little room around the tracks
    const double scale = std::min(plotWidth / (xSpan > 0 ? xSpan : ySpan), plotHeight / (ySpan > 0 ? ySpan : xSpan)) * 0.94;
    const double cx = (ex.lo + ex.hi) / 2, cy = (ey.lo + ey.hi) / 2;
    auto px = [&](double x) { return LEFT + plotWidth / 2 + (x - cx) * scale; };
    auto py = [&](double y) { return TOP + plotHeight / 2 - (y - cy) * scale; };
    const double vLo = ev.empty() ? 0 : ev.lo, vHi = ev.empty() ? 1 : ev.hi;
    auto colourOf = [&](double v) -> std::string {
        if (!coloured) return "#1f3a68";
        if (!std::isfinite(v)) return "#b0b0b0";
        const int bin = vHi > vLo ? std::min(BINS - 1, static_cast<int>((v - vLo) / (vHi - vLo) * BINS)) : BINS / 2;
        return svg::ScaleColour((bin + 0.5) / BINS);
    };

    std::map<Stroke, std::string> paths;
    struct Track {
        bool any = false;
        double firstX = 0, firstY = 0, lastX = 0, lastY = 0;
    };
    std::vector<Track> tracks(s.file.lines().size());
    int current = -1;
    bool open = false;  // a run is being drawn
    Stroke stroke;
    double lastX = 0, lastY = 0;  // pixels of the last point drawn
    std::string* path = nullptr;
    auto move = [&](double x, double y) {
        *path += "M" + svg::Coord(x) + "," + svg::Coord(y);
        lastX = x, lastY = y;
    };
    auto lineTo = [&](double x, double y) {
        *path += "L" + svg::Coord(x) + "," + svg::Coord(y);
        lastX = x, lastY = y;
    };
    double pendingX = 0, pendingY = 0;
    bool pending = false;  // a point skipped as near, drawn if the run ends there
    auto close = [&]() {
        if (open && pending) lineTo(pendingX, pendingY);
        open = pending = false;
    };
    if (int status = Walk(s, picks, [&](int line, double x, double y, double v) {
            if (line != current) {
                close();
                current = line;
            }
            if (!std::isfinite(x) || !std::isfinite(y)) {
                close();
                return;
            }
            const double X = px(x), Y = py(y);
            Track& t = tracks[static_cast<size_t>(line)];
            if (!t.any) t.any = true, t.firstX = X, t.firstY = Y;
            t.lastX = X, t.lastY = Y;
            const Stroke want{colourOf(v), s.file.lines()[static_cast<size_t>(line)].lineType != mainType};
            if (open && !(want.colour == stroke.colour && want.dashed == stroke.dashed)) {
                // the run of the old colour ends where the new one begins
                if (pending) lineTo(pendingX, pendingY);
                lineTo(X, Y);
                open = pending = false;
            }
            if (!open) {
                stroke = want;
                path = &paths[stroke];
                move(X, Y);
                *path += "l0,0";  // a lone point still shows as a dot
                open = true;
                return;
            }
            if (std::fabs(X - lastX) < NEAR_PX && std::fabs(Y - lastY) < NEAR_PX) {
                pendingX = X, pendingY = Y, pending = true;
                return;
            }
            lineTo(X, Y);
            pending = false;
        }))
        return status;
    close();

    using svg::Coord;
    const std::string title = file + ": map" + (coloured ? " of " + fPick.name : std::string());
    std::string out = svg::Begin(WIDTH, HEIGHT, title);
    out += "<text x=\"" + Coord(LEFT + plotWidth / 2) + "\" y=\"28\" text-anchor=\"middle\" font-size=\"16\">" +
           XmlEscape(title) + "</text>\n";
    out += "<rect x=\"" + Coord(LEFT) + "\" y=\"" + Coord(TOP) + "\" width=\"" + Coord(plotWidth) + "\" height=\"" +
           Coord(plotHeight) + "\" fill=\"none\" stroke=\"black\"/>\n";

    // axes in the file's units; the frame shows more than the tracks on one axis
    const double x0 = cx - (plotWidth / 2) / scale, x1 = cx + (plotWidth / 2) / scale;
    const double y0 = cy - (plotHeight / 2) / scale, y1 = cy + (plotHeight / 2) / scale;
    const svg::Ticks xt = svg::NiceTicks(x0, x1, false, 5), yt = svg::NiceTicks(y0, y1, false, 5);
    out += "<g class=\"x-axis\" stroke=\"black\">\n";
    std::string labels;
    for (int i = 0; i < xt.count; ++i) {
        const double v = xt.first + i * xt.step;
        out += "<line x1=\"" + Coord(px(v)) + "\" y1=\"" + Coord(TOP + plotHeight) + "\" x2=\"" + Coord(px(v)) +
               "\" y2=\"" + Coord(TOP + plotHeight + 6) + "\"/>\n";
        labels += "<text x=\"" + Coord(px(v)) + "\" y=\"" + Coord(TOP + plotHeight + 20) + "\" text-anchor=\"middle\">" +
                  svg::Number(v, xt.decimals) + "</text>\n";
    }
    out += "</g>\n<g class=\"x-labels\">\n" + labels + "</g>\n";
    out += "<g class=\"y-axis\" stroke=\"black\">\n";
    labels.clear();
    for (int i = 0; i < yt.count; ++i) {
        const double v = yt.first + i * yt.step;
        out += "<line x1=\"" + Coord(LEFT - 6) + "\" y1=\"" + Coord(py(v)) + "\" x2=\"" + Coord(LEFT) + "\" y2=\"" +
               Coord(py(v)) + "\"/>\n";
        labels += "<text x=\"" + Coord(LEFT - 9) + "\" y=\"" + Coord(py(v)) +
                  "\" text-anchor=\"end\" dominant-baseline=\"middle\">" + svg::Number(v, yt.decimals) + "</text>\n";
    }
    out += "</g>\n<g class=\"y-labels\">\n" + labels + "</g>\n";
    out += "<text x=\"" + Coord(LEFT + plotWidth / 2) + "\" y=\"" + Coord(HEIGHT - 24) + "\" text-anchor=\"middle\">" +
           XmlEscape(xPick.name) + "</text>\n";
    out += "<text x=\"16\" y=\"" + Coord(TOP + plotHeight / 2) + "\" text-anchor=\"middle\" transform=\"rotate(-90 16 " +
           Coord(TOP + plotHeight / 2) + ")\">" + XmlEscape(yPick.name) + "</text>\n";

    out += "<clipPath id=\"map-area\"><rect x=\"" + Coord(LEFT) + "\" y=\"" + Coord(TOP) + "\" width=\"" +
           Coord(plotWidth) + "\" height=\"" + Coord(plotHeight) + "\"/></clipPath>\n";
    out += "<g class=\"tracks\" clip-path=\"url(#map-area)\" fill=\"none\" stroke-width=\"2\" stroke-linecap=\"round\" "
           "stroke-linejoin=\"round\">\n";
    for (const auto& p : paths)
        out += "<path stroke=\"" + p.first.colour + "\"" +
               (p.first.dashed ? std::string(" stroke-dasharray=\"6 4\"") : std::string()) + " d=\"" + p.second +
               "\"/>\n";
    out += "</g>\n<g class=\"line-labels\" font-size=\"10\" fill=\"#333333\">\n";
    for (size_t i = 0; i < tracks.size(); ++i) {
        const Track& t = tracks[i];
        if (!t.any) continue;
        const std::string name = XmlEscape(LineName(s.file.lines()[i]));
        // each label just beyond its end of the track, away from the track
        double dx = t.lastX - t.firstX, dy = t.lastY - t.firstY;
        const double len = std::hypot(dx, dy);
        if (len > 0) dx /= len, dy /= len;
        else dx = 1, dy = 0;
        out += "<text x=\"" + Coord(t.firstX - dx * 14) + "\" y=\"" + Coord(t.firstY - dy * 14) +
               "\" text-anchor=\"middle\" dominant-baseline=\"middle\">" + name + "</text>\n";
        if (len > 0)
            out += "<text x=\"" + Coord(t.lastX + dx * 14) + "\" y=\"" + Coord(t.lastY + dy * 14) +
                   "\" text-anchor=\"middle\" dominant-baseline=\"middle\">" + name + "</text>\n";
    }
    out += "</g>\n";

    // which lines are drawn how
    const double kx = LEFT + plotWidth + 20;
    out += "<g class=\"line-types\" font-size=\"11\">\n";
    double ky = TOP + plotHeight - 16.0 * static_cast<double>(typeCount.size());
    for (const auto& t : typeCount) {
        const bool dashed = t.first != mainType;
        out += "<line x1=\"" + Coord(kx) + "\" y1=\"" + Coord(ky) + "\" x2=\"" + Coord(kx + 26) + "\" y2=\"" + Coord(ky) +
               "\" stroke=\"#1f3a68\" stroke-width=\"2\"" +
               (dashed ? std::string(" stroke-dasharray=\"6 4\"") : std::string()) + "/>\n";
        out += "<text x=\"" + Coord(kx + 32) + "\" y=\"" + Coord(ky) + "\" dominant-baseline=\"middle\">type " +
               std::to_string(t.first) + ": " + std::to_string(t.second) + (t.second == 1 ? " line" : " lines") +
               (dashed ? " (tie)" : "") + "</text>\n";
        ky += 16;
    }
    out += "</g>\n";

    if (coloured) {
        const double barX = LEFT + plotWidth + 20, barTop = TOP + 24, barHeight = plotHeight * 0.55, barWidth = 18;
        out += "<g class=\"colour-bar\">\n<text x=\"" + Coord(barX) + "\" y=\"" + Coord(barTop - 10) + "\">" +
               XmlEscape(fPick.name) + "</text>\n";
        for (int b = 0; b < BINS; ++b) {
            const double y = barTop + barHeight * (BINS - 1 - b) / BINS;
            out += "<rect x=\"" + Coord(barX) + "\" y=\"" + Coord(y) + "\" width=\"" + Coord(barWidth) + "\" height=\"" +
                   Coord(barHeight / BINS + 0.3) + "\" fill=\"" + svg::ScaleColour((b + 0.5) / BINS) + "\"/>\n";
        }
        out += "<rect x=\"" + Coord(barX) + "\" y=\"" + Coord(barTop) + "\" width=\"" + Coord(barWidth) + "\" height=\"" +
               Coord(barHeight) + "\" fill=\"none\" stroke=\"black\"/>\n";
        if (!ev.empty()) {
            const svg::Ticks vt = svg::NiceTicks(vLo, vHi, false, 5);
            for (int i = 0; i < vt.count; ++i) {
                const double v = vt.first + i * vt.step;
                const double y = vHi > vLo ? barTop + barHeight * (vHi - v) / (vHi - vLo) : barTop + barHeight / 2;
                out += "<line x1=\"" + Coord(barX + barWidth) + "\" y1=\"" + Coord(y) + "\" x2=\"" +
                       Coord(barX + barWidth + 5) + "\" y2=\"" + Coord(y) + "\" stroke=\"black\"/>\n";
                out += "<text x=\"" + Coord(barX + barWidth + 8) + "\" y=\"" + Coord(y) +
                       "\" dominant-baseline=\"middle\">" + svg::Number(v, vt.decimals) + "</text>\n";
            }
        }
        out += "</g>\n";
    }
    out += svg::End();
    return WritePicture(outPath, file, out);
}
