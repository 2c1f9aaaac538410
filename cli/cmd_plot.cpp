// plot: the profile of one field along one or more lines, as an SVG picture.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "cli/axes.h"
#include "cli/commands.h"
#include "cli/dummies.h"
#include "cli/report.h"
#include "cli/selection.h"
#include "cli/svg.h"
#include "cli/text.h"

namespace {

using svg::Coord;

const int WIDTH = 960, HEIGHT = 540;
const int LEFT = 90, RIGHT = 30, TOP = 56, BOTTOM = 64;
const int64_t CHUNK_BYTES = 8 << 20;
const double PI = 3.14159265358979323846;
// Bounds the memory of the thinning below whatever the field's shape.
const int64_t MAX_BUCKET_CELLS = 4 << 20;
const int LEGEND_ROWS = 12;
const double NaN = std::numeric_limits<double>::quiet_NaN();

struct Point {
    double x, y;  // y NaN: the curve breaks here
};

// Long lines are thinned to the smallest and largest value of each narrow
// slice of the fid axis, which keeps every peak the eye would see.
struct Bucket {
    Point low{0, std::numeric_limits<double>::infinity()};
    Point high{0, -std::numeric_limits<double>::infinity()};
    bool used = false;  // a finite value fell in it
    bool gap = false;   // and a missing one
};

struct Series {
    std::string name;
    int line = 0;     // index in the file
    int value = 0;    // of the fid's values: the first of the hits
    std::vector<Point> points;
};

// What is drawn: the field, its lines and the values of a sample it shows.
struct Request {
    Pick field;
    std::vector<int> lines;   // indices in the file
    std::vector<int> values;  // of a sample, one curve each
    int hits = 1, width = 1;
    Dummies dummies;
    // --distance: the x axis is the distance along the line from these coordinates
    bool distance = false;
    Pick x, y;
    bool geographic = false;
    std::string xCaption = "fid";
};

// The coordinates the distance along a line is measured on, as the map finds them.
int ChooseDistance(const Survey& s, Request& r) {
    Axes axes;
    if (!FindAxes(s, axes))
        return Fail(s.path, "--distance needs coordinates, and none were found (by CLASS PCS, GCS, ECS or CS, or "
                            "named X/Y, EASTING/NORTHING, LON/LAT)");
    r.distance = true;
    r.x = PickOf(s, axes.x);
    r.y = PickOf(s, axes.y);
    r.x.element = r.y.element = 0;
    r.geographic = GeographicPair(s, axes.x, axes.y);
    const std::string units = s.file.channels()[static_cast<size_t>(axes.x)].Units();
    r.xCaption = "distance along the line" + (r.geographic ? std::string(" (m)") : units.empty() ? std::string()
                                                                                                 : " (" + units + ")");
    std::fprintf(stderr, "gbn: %s: plot: distance along %s, %s (%s)\n", Printable(s.path).c_str(),
                 Printable(r.x.name).c_str(), Printable(r.y.name).c_str(), axes.how.c_str());
    return 0;
}

int ChooseLines(const Args& args, const Survey& s, std::vector<int>& lines) {
    std::vector<LineChoice> choices;
    for (const std::string& text : args.All("--line")) {
        LineChoice choice;
        if (!ParseLineChoice(text, choice)) return UsageError("plot: --line needs N or N:TYPE, got '" + text + "'");
        choices.push_back(choice);
    }
    for (const LineChoice& choice : choices) {
        std::vector<int> found;
        if (int status = ChooseLines(s, choice, found)) return status;
        if (found.size() > 1) {
            std::string types;
            for (int i : found) types += " " + LineName(s.file.lines()[static_cast<size_t>(i)]);
            return Fail(s.path, "line " + choice.text + " is not one line; give N:TYPE, one of" + types);
        }
        if (std::find(lines.begin(), lines.end(), found[0]) != lines.end())
            return UsageError("plot: line " + choice.text + " is given twice");
        lines.push_back(found[0]);
    }
    return 0;
}

int ChooseRequest(const Args& args, const Survey& s, Request& r) {
    if (int status = r.dummies.Parse(args, "plot")) return status;
    std::vector<Pick> picks;
    if (int status = PickFields(s, "plot", true, args.Get("--field"), true, picks)) return status;
    if (picks.size() != 1) return UsageError("plot: --field takes one name");
    r.field = picks[0];
    if (int status = ChooseLines(args, s, r.lines)) return status;
    r.hits = std::max(1, r.field.hits);
    r.width = std::max(1, r.field.width);
    // one curve per value of a sample; the hits of a fid spread along it
    if (r.field.element >= 0) r.values.push_back(r.field.element);
    else
        for (int c = 0; c < r.width; ++c) r.values.push_back(c);
    return args.Has("--distance") ? ChooseDistance(s, r) : 0;
}

// The curves, thinned, and the range of their values.
struct Profiles {
    std::vector<Series> series;
    double xLo = std::numeric_limits<double>::infinity(), xHi = -std::numeric_limits<double>::infinity();
    double yLo = std::numeric_limits<double>::infinity(), yHi = -std::numeric_limits<double>::infinity();
    int64_t buckets = 16;
    int64_t dropped = 0;  // values left out as missing
    std::vector<std::vector<double>> distances;  // --distance: of each fid, per line drawn
};

// Metres between two points of longitude and latitude in degrees, on the mean sphere.
double GreatCircle(double lon1, double lat1, double lon2, double lat2) {
    const double rad = PI / 180, a = std::sin((lat2 - lat1) * rad / 2), b = std::sin((lon2 - lon1) * rad / 2);
    const double h = a * a + std::cos(lat1 * rad) * std::cos(lat2 * rad) * b * b;
    return 2 * 6371008.8 * std::asin(std::min(1.0, std::sqrt(h)));
}

// The distance along a line at each of its fids; a fid without coordinates
// is where the last one with them was.
int LineDistances(Survey& s, const Request& r, int index, std::vector<double>& out) {
    const gbn::core::Line& line = s.file.lines()[static_cast<size_t>(index)];
    const std::vector<Pick> picks = {r.x, r.y};
    const int64_t pieceFids = FidsPerPiece(picks, CHUNK_BYTES);
    std::vector<std::vector<unsigned char>> loaded;
    double total = 0, lastX = 0, lastY = 0;
    bool any = false;
    int64_t ignored = 0;
    out.clear();
    for (int64_t from = line.startFid; from <= line.endFid; from += pieceFids) {
        const int64_t to = std::min<int64_t>(line.endFid, from + pieceFids - 1);
        if (int status = LoadRows(s, index, picks, from, to, loaded)) return status;
        for (int64_t row = 0; row <= to - from; ++row) {
            const double x = ValueAsDouble(loaded[0].data() + row * r.x.rowBytes(), r.x.hostType);
            const double y = ValueAsDouble(loaded[1].data() + row * r.y.rowBytes(), r.y.hostType);
            if (!r.dummies.Missing(x, r.x.hostType, ignored) && !r.dummies.Missing(y, r.y.hostType, ignored)) {
                if (any) total += r.geographic ? GreatCircle(lastX, lastY, x, y) : std::hypot(x - lastX, y - lastY);
                lastX = x, lastY = y, any = true;
            }
            out.push_back(total);
        }
    }
    return 0;
}

// Where sample h of fid `row` of a line lies on the x axis.
double AlongX(const Request& r, const std::vector<double>* d, int64_t fid, int64_t row, int h) {
    const double part = static_cast<double>(h) / r.hits;
    if (d == nullptr) return static_cast<double>(fid) + part;
    const size_t i = static_cast<size_t>(row);
    const double step = i + 1 < d->size() ? (*d)[i + 1] - (*d)[i] : i > 0 ? (*d)[i] - (*d)[i - 1] : 0;
    return (*d)[i] + part * step;
}

std::string CurveName(const Request& r, const gbn::core::Line& line, int value) {
    const Pick& field = r.field;
    const std::string element = field.element >= 0 ? field.name
                                : r.width == 1     ? field.name
                                : r.hits == 1      ? field.name + "[" + std::to_string(value) + "]"
                                                   : field.name + " value " + std::to_string(value);
    return r.lines.size() > 1 ? "line " + LineName(line) + ": " + element : element;
}

// The lowest and highest value of each slice, in fid order, broken where one was missing.
void ThinnedPoints(const std::vector<Bucket>& slices, size_t stride, size_t v, int64_t buckets,
                   std::vector<Point>& out) {
    for (int64_t b = 0; b < buckets; ++b) {
        const Bucket& slot = slices[static_cast<size_t>(b) * stride + v];
        if (slot.used) {
            const bool lowFirst = slot.low.x <= slot.high.x;
            out.push_back(lowFirst ? slot.low : slot.high);
            if (slot.low.x != slot.high.x || slot.low.y != slot.high.y) out.push_back(lowFirst ? slot.high : slot.low);
        }
        if (slot.gap && !out.empty() && !std::isnan(out.back().y)) out.push_back({0, NaN});
    }
}

int ReadLine(Survey& s, const Request& r, int index, Profiles& p) {
    const Pick& field = r.field;
    const gbn::core::Line& line = s.file.lines()[static_cast<size_t>(index)];
    const bool thin = line.rows * r.hits > p.buckets * 2;
    const size_t first = p.series.size(), nv = r.values.size();
    const std::vector<double>* along = r.distance ? &p.distances[first / r.values.size()] : nullptr;
    std::vector<Bucket> slices(thin ? static_cast<size_t>(p.buckets) * nv : 0);
    for (int value : r.values) {
        Series one;
        one.line = index;
        one.value = value;
        one.name = CurveName(r, line, value);
        p.series.push_back(one);
    }
    const std::vector<Pick> picks = {field};
    const int64_t pieceFids = FidsPerPiece(picks, CHUNK_BYTES);
    std::vector<std::vector<unsigned char>> loaded;
    for (int64_t from = line.startFid; from <= line.endFid; from += pieceFids) {
        const int64_t to = std::min<int64_t>(line.endFid, from + pieceFids - 1);
        if (int status = LoadRows(s, index, picks, from, to, loaded)) return status;
        const unsigned char* row = loaded[0].data();
        for (int64_t fid = from; fid <= to; ++fid, row += field.rowBytes())
            for (int h = 0; h < r.hits; ++h) {
                const double x = AlongX(r, along, fid, fid - line.startFid, h);
                for (size_t v = 0; v < nv; ++v) {
                    const int k = field.element >= 0 ? field.element : h * r.width + r.values[v];
                    if (field.element >= 0 && k / r.width != h) continue;
                    double y = ValueAsDouble(row + static_cast<int64_t>(k) * field.typeBytes, field.hostType);
                    if (r.dummies.Missing(y, field.hostType, p.dropped)) y = NaN;
                    const bool finite = !std::isnan(y);
                    if (finite) p.yLo = std::min(p.yLo, y), p.yHi = std::max(p.yHi, y);
                    if (!thin) {
                        std::vector<Point>& pts = p.series[first + v].points;
                        if (finite) pts.push_back({x, y});
                        else if (!pts.empty() && !std::isnan(pts.back().y)) pts.push_back({x, NaN});
                        continue;
                    }
                    int64_t b = p.xHi > p.xLo
                                    ? static_cast<int64_t>((x - p.xLo) / (p.xHi - p.xLo) * static_cast<double>(p.buckets))
                                    : 0;
                    b = std::min(std::max<int64_t>(b, 0), p.buckets - 1);
                    Bucket& slot = slices[static_cast<size_t>(b) * nv + v];
                    if (!finite) {
                        slot.gap = true;
                        continue;
                    }
                    slot.used = true;
                    if (y < slot.low.y) slot.low = {x, y};
                    if (y > slot.high.y) slot.high = {x, y};
                }
            }
    }
    if (thin)
        for (size_t v = 0; v < nv; ++v) ThinnedPoints(slices, nv, v, p.buckets, p.series[first + v].points);
    return 0;
}

int ReadProfiles(Survey& s, const Request& r, double plotWidth, Profiles& p) {
    for (int i : r.lines) {
        const gbn::core::Line& l = s.file.lines()[static_cast<size_t>(i)];
        if (r.distance) {
            p.distances.emplace_back();
            if (int status = LineDistances(s, r, i, p.distances.back())) return status;
            const std::vector<double>& d = p.distances.back();
            p.xLo = 0;
            p.xHi = std::max(p.xHi, AlongX(r, &d, 0, static_cast<int64_t>(d.size()) - 1, r.hits - 1));
            continue;
        }
        p.xLo = std::min(p.xLo, static_cast<double>(l.startFid));
        p.xHi = std::max(p.xHi, l.endFid + static_cast<double>(r.hits - 1) / r.hits);
    }
    const int64_t seriesCount = static_cast<int64_t>(r.lines.size() * r.values.size());
    p.buckets = std::max<int64_t>(std::min<int64_t>(static_cast<int64_t>(plotWidth) * 2, MAX_BUCKET_CELLS / seriesCount), 16);
    for (int index : r.lines)
        if (int status = ReadLine(s, r, index, p)) return status;
    return 0;
}

// Data units to pixels.
struct Frame {
    double width = WIDTH - LEFT - RIGHT, height = HEIGHT - TOP - BOTTOM;
    double xMin = 0, xMax = 1, yLo = 0, yHi = 1;
    double px(double x) const { return LEFT + (x - xMin) / (xMax - xMin) * width; }
    double py(double y) const { return TOP + (yHi - y) / (yHi - yLo) * height; }
};

Frame FrameOf(const Profiles& p) {
    Frame f;
    // a little room above and below, so no curve runs along the frame
    // values beyond a quarter of the largest double are drawn at it, so no span overflows
    const double most = std::numeric_limits<double>::max() / 4;
    const double lo = std::max(-most, std::min(most, p.yLo)), hi = std::max(-most, std::min(most, p.yHi));
    const double pad = lo == hi ? (lo == 0 ? 1 : std::fabs(lo) * 0.05) : (hi - lo) * 0.04;
    f.yLo = lo - pad;
    f.yHi = hi + pad;
    f.xMin = p.xLo, f.xMax = p.xHi;
    if (f.xMin == f.xMax) f.xMin -= 0.5, f.xMax += 0.5;
    return f;
}

std::string AxesSvg(const Frame& f, const Request& r) {
    std::string out = "<g class=\"fid-axis\" stroke=\"black\">\n", labels;
    const svg::Ticks xt = svg::NiceTicks(f.xMin, f.xMax, !r.distance);
    for (int i = 0; i < xt.count; ++i) {
        const double v = xt.first + i * xt.step;
        const std::string x = Coord(f.px(v));
        out += "<line x1=\"" + x + "\" y1=\"" + Coord(TOP + f.height) + "\" x2=\"" + x + "\" y2=\"" +
               Coord(TOP + f.height + 6) + "\"/>\n";
        labels += "<text x=\"" + x + "\" y=\"" + Coord(TOP + f.height + 20) + "\" text-anchor=\"middle\">" +
                  svg::Label(xt, v) + "</text>\n";
    }
    out += "</g>\n<g class=\"fid-labels\">\n" + labels + "</g>\n";
    out += "<text x=\"" + Coord(LEFT + f.width / 2) + "\" y=\"" + Coord(HEIGHT - 14) + "\" text-anchor=\"middle\">" + XmlEscape(r.xCaption) + "</text>\n";

    out += "<g class=\"value-axis\" stroke=\"black\">\n";
    const svg::Ticks yt = svg::NiceTicks(f.yLo, f.yHi, false);
    labels.clear();
    for (int i = 0; i < yt.count; ++i) {
        const double v = yt.first + i * yt.step;
        const std::string y = Coord(f.py(v));
        out += "<line x1=\"" + Coord(LEFT - 6) + "\" y1=\"" + y + "\" x2=\"" + Coord(LEFT) + "\" y2=\"" + y + "\"/>\n";
        labels += "<text x=\"" + Coord(LEFT - 9) + "\" y=\"" + y + "\" text-anchor=\"end\" dominant-baseline=\"middle\">" +
                  svg::Label(yt, v) + "</text>\n";
    }
    out += "</g>\n<g class=\"value-labels\">\n" + labels + "</g>\n";
    out += "<text x=\"18\" y=\"" + Coord(TOP + f.height / 2) + "\" text-anchor=\"middle\" transform=\"rotate(-90 18 " +
           Coord(TOP + f.height / 2) + ")\">" + XmlEscape(r.field.name) + "</text>\n";
    return out;
}

std::string Dashes(int k) {
    const std::string dashes = svg::SeriesDashes(k);
    return dashes.empty() ? dashes : " stroke-dasharray=\"" + dashes + "\"";
}

// A run of points between breaks is one polyline; a lone point a marker.
std::string CurvesSvg(const Frame& f, const std::vector<Series>& series) {
    std::string out = "<clipPath id=\"plot-area\"><rect x=\"" + Coord(LEFT) + "\" y=\"" + Coord(TOP) + "\" width=\"" +
                      Coord(f.width) + "\" height=\"" + Coord(f.height) + "\"/></clipPath>\n";
    out += "<g clip-path=\"url(#plot-area)\" fill=\"none\" stroke-width=\"1.2\" stroke-linejoin=\"round\">\n";
    for (size_t k = 0; k < series.size(); ++k) {
        const std::string colour = svg::SeriesColour(static_cast<int>(k));
        const std::vector<Point>& pts = series[k].points;
        for (size_t start = 0; start < pts.size();) {
            size_t end = start;
            while (end < pts.size() && !std::isnan(pts[end].y)) ++end;
            if (end - start == 1) {
                out += "<circle cx=\"" + Coord(f.px(pts[start].x)) + "\" cy=\"" + Coord(f.py(pts[start].y)) +
                       "\" r=\"3\" fill=\"" + colour + "\" stroke=\"none\"/>\n";
            } else if (end > start) {
                out += "<polyline stroke=\"" + colour + "\"" + Dashes(static_cast<int>(k)) + " points=\"";
                for (size_t i = start; i < end; ++i) {
                    if (i > start) out += ' ';
                    out += Coord(f.px(pts[i].x)) + "," + Coord(f.py(pts[i].y));
                }
                out += "\"/>\n";
            }
            start = end + 1;
        }
    }
    return out + "</g>\n";
}

struct Legend {
    std::string svg;
    double extraWidth = 0;  // of the picture, for a legend beside the frame
};

// The legend in the corner that hides the fewest points of the curves, or
// beside the frame where every corner would hide some.
Legend LegendOf(const Frame& f, const std::vector<Series>& series) {
    size_t shown = std::min<size_t>(series.size(), LEGEND_ROWS);
    size_t longest = 0;
    for (const Series& one : series) longest = std::max(longest, DisplayWidth(one.name));
    const double boxWidth = 40 + 7.0 * static_cast<double>(longest);
    auto boxHeight = [&](size_t rows) { return 10 + 16.0 * static_cast<double>(rows + (series.size() > rows ? 1 : 0)); };
    double x0 = LEFT + f.width - boxWidth - 8, y0 = TOP + 8;
    int64_t fewest = -1;
    for (int corner = 0; corner < 4; ++corner) {
        const double cx = corner % 2 == 0 ? LEFT + f.width - boxWidth - 8 : LEFT + 8;
        const double cy = corner < 2 ? TOP + 8 : TOP + f.height - boxHeight(shown) - 8;
        int64_t hidden = 0;
        for (const Series& one : series)
            for (const Point& p : one.points)
                if (!std::isnan(p.y)) {
                    const double x = f.px(p.x), y = f.py(p.y);
                    hidden += x >= cx && x <= cx + boxWidth && y >= cy && y <= cy + boxHeight(shown);
                }
        if (fewest < 0 || hidden < fewest) fewest = hidden, x0 = cx, y0 = cy;
    }
    Legend legend;
    if (fewest > 0) {
        // beside the frame, with the rows the frame's height holds
        x0 = LEFT + f.width + 12, y0 = TOP;
        shown = std::min(series.size(), static_cast<size_t>(std::max(1.0, (f.height - 26) / 16)));
        legend.extraWidth = boxWidth + 12;
    }
    legend.svg = "<g class=\"legend\">\n<rect x=\"" + Coord(x0) + "\" y=\"" + Coord(y0) + "\" width=\"" +
                 Coord(boxWidth) + "\" height=\"" + Coord(boxHeight(shown)) +
                 "\" fill=\"white\" fill-opacity=\"0.9\" stroke=\"#999999\"/>\n";
    for (size_t k = 0; k < shown; ++k) {
        const double y = y0 + 13 + 16.0 * static_cast<double>(k);
        legend.svg += "<line x1=\"" + Coord(x0 + 8) + "\" y1=\"" + Coord(y) + "\" x2=\"" + Coord(x0 + 28) + "\" y2=\"" +
                      Coord(y) + "\" stroke=\"" + svg::SeriesColour(static_cast<int>(k)) + "\"" +
                      Dashes(static_cast<int>(k)) + " stroke-width=\"2\"/>\n";
        legend.svg += "<text x=\"" + Coord(x0 + 34) + "\" y=\"" + Coord(y) + "\" dominant-baseline=\"middle\">" +
                      XmlEscape(series[k].name) + "</text>\n";
    }
    if (series.size() > shown)
        legend.svg += "<text x=\"" + Coord(x0 + 34) + "\" y=\"" + Coord(y0 + 13 + 16.0 * static_cast<double>(shown)) +
                      "\" dominant-baseline=\"middle\">and " + std::to_string(series.size() - shown) + " more</text>\n";
    legend.svg += "</g>\n";
    return legend;
}

}  // namespace

int RunPlot(const Args& args) {
    const std::string& file = args.positional[0];
    if (!args.Has("--field")) return UsageError("plot: --field NAME is needed");
    if (!args.Has("--line")) return UsageError("plot: --line N is needed");
    for (const std::string& text : args.All("--line")) {
        LineChoice choice;
        if (!ParseLineChoice(text, choice)) return UsageError("plot: --line needs N or N:TYPE, got '" + text + "'");
    }
    Survey s;
    if (int status = OpenSurvey(file, s)) return status;
    Request r;
    if (int status = ChooseRequest(args, s, r)) return status;
    Frame frame;
    Profiles p;
    if (int status = ReadProfiles(s, r, frame.width, p)) return status;

    std::string lineNames;
    for (int i : r.lines) lineNames += (lineNames.empty() ? "" : ", ") + LineName(s.file.lines()[static_cast<size_t>(i)]);
    const std::string several = r.lines.size() > 1 ? "s " : " ";
    if (!(p.yLo <= p.yHi))
        return Fail(file, "field " + r.field.name + " has no finite value on line" + several + lineNames +
                              "; nothing to draw");
    r.dummies.Report(file, "plot", r.field.name, p.dropped);
    frame = FrameOf(p);

    const std::string title = file + ": line" + several + lineNames + ", " + r.field.name;
    const Legend legend = p.series.size() > 1 ? LegendOf(frame, p.series) : Legend();
    std::string out = svg::Begin(WIDTH + static_cast<int>(std::ceil(legend.extraWidth)), HEIGHT, title);
    out += "<text x=\"" + Coord(LEFT + frame.width / 2) + "\" y=\"28\" text-anchor=\"middle\" font-size=\"16\">" +
           XmlEscape(title) + "</text>\n";
    out += "<rect x=\"" + Coord(LEFT) + "\" y=\"" + Coord(TOP) + "\" width=\"" + Coord(frame.width) + "\" height=\"" +
           Coord(frame.height) + "\" fill=\"none\" stroke=\"black\"/>\n";
    out += AxesSvg(frame, r) + CurvesSvg(frame, p.series);
    out += legend.svg;
    if (r.hits > 1 && r.field.element < 0)
        out += "<text x=\"" + Coord(LEFT + 4) + "\" y=\"" + Coord(TOP - 6) + "\" font-size=\"11\">" +
               std::to_string(r.hits) + " samples a fid, spread along the fid</text>\n";
    out += svg::End();
    return WritePicture(args.Get("-o", "-"), file, out);
}
