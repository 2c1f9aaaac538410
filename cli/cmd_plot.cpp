// plot: the profile of one field along one or more lines, as an SVG picture.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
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

// The plot area is what the margins leave: 960 - 90 - 30 = 840 pixels wide and 540 - 56 - 64 = 420
// high. Tick labels and axis names are placed at fixed offsets inside these margins, so a smaller
// margin would cut them off.
const int WIDTH = 960, HEIGHT = 540;
const int LEFT = 90, RIGHT = 30, TOP = 56, BOTTOM = 64;
const int LEGEND_SIDE = 190;  // the room a legend takes beside the plot when it would cover the curves
// 8 MiB handed to FidsPerPiece, which sets how many fids are loaded at a time, so a long line is
// read in pieces rather than whole.
const int64_t CHUNK_BYTES = 8 << 20;
// Bounds the memory of the thinning below whatever the field's shape.
const int64_t MAX_BUCKET_CELLS = 4 << 20;
// Curves beyond the twelfth are still drawn; the legend only counts them in a last row, "and N
// more".
const int LEGEND_ROWS = 12;
// NaN compares unequal even to itself, so the code below tests for it with std::isnan or
// std::isfinite, not with ==.
const double NaN = std::numeric_limits<double>::quiet_NaN();
// The mean radius of the Earth in metres, so distances from longitudes and latitudes come out in
// metres whatever units the file names.
const double EARTH_RADIUS_M = 6371008.8;
const double PI = 3.14159265358979323846;

struct Point {
    double x, y;  // y NaN: the curve breaks here
};

// Long lines are thinned to the smallest and largest value of each narrow
// slice of the axis, which keeps every peak the eye would see.
struct Bucket {
    // Starting at the opposite infinities lets the first finite value become both low and high.
    // Until then the x of 0 means nothing, so used must be tested before either point is read.
    Point low{0, std::numeric_limits<double>::infinity()};
    Point high{0, -std::numeric_limits<double>::infinity()};
    bool used = false;  // a finite value fell in it
    bool gap = false;   // and a missing one
};

// One curve. Its points stand in axis order, and a point with a NaN y parts two runs; the position
// in the vector of series also picks the colour and dash, in the curves and in the legend alike.
struct Series {
    std::string name;
    std::vector<Point> points;
};

// What is drawn: the field, the lines, and the axis along them.
struct Plot {
    std::string file, outPath;
    Pick field;
    // Indices into the survey's lines(), in the order given on the command line; along runs
    // parallel to it, one entry per line.
    std::vector<int> lines;
    std::vector<int> values;  // of a sample's values, those drawn
    int hits = 1, width = 1;
    bool distance = false;    // along the line from the coordinates, not by fid
    Pick x, y;                // the coordinates, for the distance
    bool geographic = false;
    std::vector<std::vector<double>> along;  // per line: the distance at each fid
    // One pair of ranges serves all the curves. Prepare fills xRange, through MeasureDistances for
    // a distance axis, before CollectSeries slices the axis by it; yRange grows while the values
    // are read.
    Extent xRange, yRange;
};

// Turns each --line into one index in p.lines. It returns 0 or the status to exit with, and needs
// p.file set for its message.
int ChooseLines(const Args& args, Survey& s, Plot& p) {
    for (const std::string& text : args.All("--line")) {
        LineChoice choice;
        if (!ParseLineChoice(text, choice)) return UsageError("plot: --line needs N or N:TYPE, got '" + text + "'");
        std::vector<int> found;
        // The :: reaches the function from the headers; without it the name would mean this one,
        // which takes other arguments. The code below uses found[0] without asking, so a status of
        // 0 has to mean that at least one line was found.
        if (int status = ::ChooseLines(s, choice, found)) return status;
        if (found.size() > 1) {
            std::string types;
            for (int i : found) types += " " + LineName(s.file.lines()[static_cast<size_t>(i)]);
            return Fail(p.file, "line " + choice.text + " is not one line; give N:TYPE, one of" + types);
        }
        // Indices are compared, not texts, so N and N:TYPE naming the same line also count as
        // given twice.
        if (std::find(p.lines.begin(), p.lines.end(), found[0]) != p.lines.end())
            return UsageError("plot: line " + choice.text + " is given twice");
        p.lines.push_back(found[0]);
    }
    return 0;
}

// Each fid's distance from the line's first, over the coordinates (metres on
// the sphere for longitudes and latitudes); a missing coordinate adds none.
int MeasureDistances(Survey& s, Plot& p, const Missing& missing) {
    Axes axes;
    if (!FindAxes(s, axes))
        return Fail(p.file, "--distance needs coordinates (by CLASS PCS, GCS, ECS or CS, or named X/Y, EASTING/NORTHING, "
                            "LON/LAT), and the file has none");
    p.x = PickOf(s, axes.x), p.y = PickOf(s, axes.y);
    // Only the first value of a fid's coordinate is read below, even from a field with several.
    p.x.element = p.y.element = 0;
    p.geographic = axes.how.find("GCS") != std::string::npos ||
                   NamesGeographic(s.names[static_cast<size_t>(axes.x)], s.names[static_cast<size_t>(axes.y)]);
    const std::vector<Pick> xy = {p.x, p.y};
    std::vector<std::vector<unsigned char>> loaded;
    for (int index : p.lines) {
        const gbn::core::Line& line = s.file.lines()[static_cast<size_t>(index)];
        std::vector<double> along;
        // lastX and lastY hold the last fid that had both coordinates; NaN means none yet, so the
        // first good position adds no distance.
        double total = 0, lastX = NaN, lastY = NaN;
        const int64_t piece = FidsPerPiece(xy, CHUNK_BYTES);
        for (int64_t from = line.startFid; from <= line.endFid; from += piece) {
            const int64_t to = std::min<int64_t>(line.endFid, from + piece - 1);
            if (int status = LoadRows(s, index, xy, from, to, loaded)) return status;
            for (int64_t r = 0; r <= to - from; ++r) {
                const double x = missing.Value(loaded[0].data() + r * p.x.rowBytes(), p.x.hostType);
                const double y = missing.Value(loaded[1].data() + r * p.y.rowBytes(), p.y.hostType);
                if (std::isfinite(x) && std::isfinite(y)) {
                    if (std::isfinite(lastX)) {
                        if (p.geographic) {
                            // The haversine formula, in radians. It stays exact for short steps,
                            // and the squared sine makes a step over the 180 degree meridian come
                            // out short: from 179 to -179, dl is -358 degrees, and sin(179)²
                            // equals sin(1)², a step of 2 degrees.
                            const double la1 = lastY * PI / 180, la2 = y * PI / 180, dl = (x - lastX) * PI / 180;
                            const double h = std::sin((la2 - la1) / 2) * std::sin((la2 - la1) / 2) +
                                             std::cos(la1) * std::cos(la2) * std::sin(dl / 2) * std::sin(dl / 2);
                            // Rounding can lift the root a hair above 1, where asin gives NaN and
                            // would spoil the rest of the total. One degree of latitude comes to
                            // about 111195 m.
                            total += 2 * EARTH_RADIUS_M * std::asin(std::min(1.0, std::sqrt(h)));
                        } else {
                            total += std::hypot(x - lastX, y - lastY);
                        }
                    }
                    // Moved on only at a good position, so the step after a gap runs straight from
                    // the last known one: x of 0, missing, 20 on a constant y gives the distances
                    // 0, 0, 20.
                    lastX = x, lastY = y;
                }
                // Pushed for a missing coordinate too, since AxisAt looks distances up by fid -
                // startFid and the vector must have one entry per fid.
                along.push_back(total);
            }
        }
        // Each line starts at 0, so with several lines the axis reaches to the longest of them.
        p.xRange.Add(0), p.xRange.Add(total);
        p.along.push_back(along);
    }
    return 0;
}

// Fills the plot from the arguments. The order matters: messages need p.file, measuring distances
// needs the chosen lines, and the hits and width must be known before the fid range is added.
int Prepare(const Args& args, Survey& s, Plot& p, const Missing& missing) {
    p.file = args.positional[0];
    p.outPath = args.Get("-o", "-");
    std::vector<Pick> picks;
    if (int status = PickFields(s, "plot", true, args.Get("--field"), true, picks)) return status;
    if (picks.size() != 1) return UsageError("plot: --field takes one name");
    p.field = picks[0];
    if (int status = ChooseLines(args, s, p)) return status;
    // Both are used as divisors later on, so neither may be 0.
    p.hits = std::max(1, p.field.hits);
    p.width = std::max(1, p.field.width);
    // one curve per value of a sample; the hits of a fid spread along it
    if (p.field.element >= 0) p.values.push_back(p.field.element);
    else
        for (int c = 0; c < p.width; ++c) p.values.push_back(c);
    p.distance = args.Has("--distance");
    if (p.distance) return MeasureDistances(s, p, missing);
    for (int i : p.lines) {
        const gbn::core::Line& l = s.file.lines()[static_cast<size_t>(i)];
        p.xRange.Add(static_cast<double>(l.startFid));
        // The last hit of the last fid lies past the fid itself: with endFid 10 and 4 hits it is
        // at 10.75. Ending the axis at 10 would clip it away.
        p.xRange.Add(l.endFid + static_cast<double>(p.hits - 1) / p.hits);
    }
    return 0;
}

// The name for the legend. A picked value or a field of one value goes by the field's name alone;
// otherwise value 2 is NAME[2], or "NAME value 2" when a fid has several hits, since an index
// would then mean a place among the values of all hits. The line comes first only if there are
// several.
std::string SeriesName(const Survey& s, const Plot& p, int line, int value) {
    const std::string element = p.field.element >= 0 || p.width == 1 ? p.field.name
                                : p.hits == 1 ? p.field.name + "[" + std::to_string(value) + "]"
                                              : p.field.name + " value " + std::to_string(value);
    return p.lines.size() > 1 ? "line " + LineName(s.file.lines()[static_cast<size_t>(line)]) + ": " + element : element;
}

// Where along the axis a sample lies: its fid (and hit), or its distance.
double AxisAt(const Plot& p, size_t lineSlot, int64_t fidIndex, int hit) {
    if (!p.distance) return NaN;  // unused
    const std::vector<double>& d = p.along[lineSlot];
    const size_t i = static_cast<size_t>(fidIndex);
    // The hits of a fid are spread evenly towards the next fid's distance: from 100 to 108 with 4
    // hits, hit 1 lies at 102. The last fid has no next, so its hits share one place.
    const double next = i + 1 < d.size() ? d[i + 1] : d[i];
    return d[i] + (next - d[i]) * hit / p.hits;
}

// The curves' points of every line, thinned where a line has more samples
// than the picture has room for.
int CollectSeries(Survey& s, Plot& p, const Missing& missing, std::vector<Series>& series) {
    const double plotWidth = WIDTH - LEFT - RIGHT;
    const int64_t seriesCount = static_cast<int64_t>(p.lines.size() * p.values.size());
    // Two slices per pixel, 840 * 2 = 1680, unless so many curves are drawn that their cells would
    // pass the bound: 4000 curves get 4194304 / 4000 = 1048 each. The next line keeps at least 16,
    // so that the curves keep some shape.
    int64_t buckets = std::min<int64_t>(static_cast<int64_t>(plotWidth) * 2, MAX_BUCKET_CELLS / seriesCount);
    buckets = std::max<int64_t>(buckets, 16);
    const std::vector<Pick> one = {p.field};
    const int64_t pieceFids = FidsPerPiece(one, CHUNK_BYTES);
    std::vector<std::vector<unsigned char>> loaded;
    const double xLo = p.xRange.lo, xHi = p.xRange.hi;
    for (size_t slot = 0; slot < p.lines.size(); ++slot) {
        const int index = p.lines[slot];
        const gbn::core::Line& line = s.file.lines()[static_cast<size_t>(index)];
        // A slice yields up to two points besides breaks, so thinning only pays for more than 2 *
        // buckets samples, 3360 at full resolution. It is decided per line; a short line beside a
        // long one keeps its samples.
        const bool thin = line.rows * p.hits > buckets * 2;
        // This line's curves follow those of the lines before, so value slot v of this line is
        // series[first + v].
        const size_t first = series.size();
        std::vector<Bucket> slices(thin ? static_cast<size_t>(buckets) * p.values.size() : 0);
        for (int v : p.values) series.push_back(Series{SeriesName(s, p, index, v), {}});
        for (int64_t from = line.startFid; from <= line.endFid; from += pieceFids) {
            const int64_t to = std::min<int64_t>(line.endFid, from + pieceFids - 1);
            if (int status = LoadRows(s, index, one, from, to, loaded)) return status;
            const unsigned char* row = loaded[0].data();
            for (int64_t fid = from; fid <= to; ++fid, row += p.field.rowBytes())
                for (int h = 0; h < p.hits; ++h) {
                    const double x = p.distance ? AxisAt(p, slot, fid - line.startFid, h)
                                                : static_cast<double>(fid) + static_cast<double>(h) / p.hits;
                    for (size_t v = 0; v < p.values.size(); ++v) {
                        // A picked element counts through all hits of a fid, so the next line lets
                        // it through only at the hit it belongs to: with width 3, element 4 passes
                        // at hit 4 / 3 = 1. Without a pick, hit 2 and value 1 read place 2 * 3 + 1
                        // = 7.
                        const int k = p.field.element >= 0 ? p.field.element : h * p.width + p.values[v];
                        if (p.field.element >= 0 && k / p.width != h) continue;
                        const double y = missing.Value(row + static_cast<int64_t>(k) * p.field.typeBytes, p.field.hostType);
                        const bool finite = std::isfinite(y);
                        // Taken from each finite value before thinning, so the value axis doesn't
                        // depend on how the curves are thinned.
                        if (finite) p.yRange.Add(y);
                        if (!thin) {
                            std::vector<Point>& pts = series[first + v].points;
                            if (finite) pts.push_back({x, y});
                            else if (!pts.empty() && !std::isnan(pts.back().y)) pts.push_back({x, NaN});
                            continue;
                        }
                        // The slice x falls in, counted over the shared axis. From 0 to 1000 with
                        // 1680 slices, 500 lands in 840. An axis without length, as when no
                        // distance was covered, puts everything in slice 0 instead of dividing by
                        // zero.
                        int64_t b = xHi > xLo ? static_cast<int64_t>((x - xLo) / (xHi - xLo) * static_cast<double>(buckets)) : 0;
                        // The right end of the axis computes to buckets itself, one past the last
                        // slice, and is brought back into it.
                        b = std::min(std::max<int64_t>(b, 0), buckets - 1);
                        Bucket& cell = slices[static_cast<size_t>(b) * p.values.size() + v];
                        if (!finite) {
                            cell.gap = true;
                            continue;
                        }
                        cell.used = true;
                        if (y < cell.low.y) cell.low = {x, y};
                        if (y > cell.high.y) cell.high = {x, y};
                    }
                }
        }
        if (!thin) continue;
        for (size_t v = 0; v < p.values.size(); ++v) {
            std::vector<Point>& out = series[first + v].points;
            for (int64_t b = 0; b < buckets; ++b) {
                const Bucket& cell = slices[static_cast<size_t>(b) * p.values.size() + v];
                if (cell.used) {
                    // The two extremes go out in axis order, so the polyline doesn't run
                    // backwards; a slice whose low and high are the same point gives just one.
                    const bool lowFirst = cell.low.x <= cell.high.x;
                    out.push_back(lowFirst ? cell.low : cell.high);
                    if (cell.low.x != cell.high.x || cell.low.y != cell.high.y) out.push_back(lowFirst ? cell.high : cell.low);
                }
                // Where in the slice the value was missing isn't kept, so the break follows the
                // slice's points. Leading and repeated breaks are dropped. The x of 0 is a filler
                // that the drawing doesn't read. A slice without samples sets no gap, so the curve
                // runs on across it.
                if (cell.gap && !out.empty() && !std::isnan(out.back().y)) out.push_back({0, NaN});
            }
        }
    }
    return 0;
}

// Pixels of the plot area.
struct Scale {
    // Maps values to pixels; xMin < xMax and yLo < yHi are needed, or the divisions fail. On an
    // axis from 100 to 200, x = 150 gives 90 + 0.5 * 840 = 510. SVG counts y downwards, so yHi
    // lands at the top, 56, and yLo at 476.
    double xMin, xMax, yLo, yHi, left, width, top, height;
    double Px(double x) const { return left + (x - xMin) / (xMax - xMin) * width; }
    double Py(double y) const { return top + (yHi - y) / (yHi - yLo) * height; }
};

std::string PlotAxes(const Plot& p, const Scale& sc) {
    using svg::Coord;
    // Labels are gathered apart from the tick lines, because the group's black stroke would be
    // inherited by text inside it and thicken the letters.
    std::string out = "<g class=\"fid-axis\" stroke=\"black\">\n", labels;
    const svg::Ticks xt = svg::NiceTicks(sc.xMin, sc.xMax, !p.distance);
    for (int i = 0; i < xt.count; ++i) {
        // Computed from the first tick each time; adding the step up would gather rounding errors.
        const double v = xt.first + i * xt.step;
        const std::string x = Coord(sc.Px(v));
        out += "<line x1=\"" + x + "\" y1=\"" + Coord(sc.top + sc.height) + "\" x2=\"" + x + "\" y2=\"" +
               Coord(sc.top + sc.height + 6) + "\"/>\n";
        labels += "<text x=\"" + x + "\" y=\"" + Coord(sc.top + sc.height + 20) + "\" text-anchor=\"middle\">" +
                  svg::TickLabel(v, xt) + "</text>\n";
    }
    out += "</g>\n<g class=\"fid-labels\">\n" + labels + "</g>\n";
    const std::string axisName = !p.distance ? "fid"
                                 : p.geographic ? "distance along the line (m)"
                                                : "distance along the line (" + p.x.name + ", " + p.y.name + " units)";
    out += "<text x=\"" + Coord(sc.left + sc.width / 2) + "\" y=\"" + Coord(HEIGHT - 14) + "\" text-anchor=\"middle\">" +
           XmlEscape(axisName) + "</text>\n";
    out += "<g class=\"value-axis\" stroke=\"black\">\n";
    const svg::Ticks yt = svg::NiceTicks(sc.yLo, sc.yHi, false);
    labels.clear();
    for (int i = 0; i < yt.count; ++i) {
        const double v = yt.first + i * yt.step;
        const std::string y = Coord(sc.Py(v));
        out += "<line x1=\"" + Coord(sc.left - 6) + "\" y1=\"" + y + "\" x2=\"" + Coord(sc.left) + "\" y2=\"" + y + "\"/>\n";
        labels += "<text x=\"" + Coord(sc.left - 9) + "\" y=\"" + y + "\" text-anchor=\"end\" dominant-baseline=\"middle\">" +
                  svg::TickLabel(v, yt) + "</text>\n";
    }
    out += "</g>\n<g class=\"value-labels\">\n" + labels + "</g>\n";
    // The rotation turns the text about its own anchor point, so the name stays centred on the
    // height of the plot.
    out += "<text x=\"18\" y=\"" + Coord(sc.top + sc.height / 2) + "\" text-anchor=\"middle\" transform=\"rotate(-90 18 " +
           Coord(sc.top + sc.height / 2) + ")\">" + XmlEscape(p.field.name) + "</text>\n";
    return out;
}

// An empty dash means a solid line, which needs no attribute. Curves and legend both use this, so
// a curve and its sample look alike.
std::string DashOf(int k) {
    const std::string dash = svg::SeriesDash(k);
    return dash.empty() ? std::string() : " stroke-dasharray=\"" + dash + "\"";
}

std::string Curves(const std::vector<Series>& series, const Scale& sc) {
    using svg::Coord;
    std::string out = "<clipPath id=\"plot-area\"><rect x=\"" + Coord(sc.left) + "\" y=\"" + Coord(sc.top) + "\" width=\"" +
                      Coord(sc.width) + "\" height=\"" + Coord(sc.height) + "\"/></clipPath>\n";
    out += "<g clip-path=\"url(#plot-area)\" fill=\"none\" stroke-width=\"1.2\" stroke-linejoin=\"round\">\n";
    for (size_t k = 0; k < series.size(); ++k) {
        const std::string colour = svg::SeriesColour(static_cast<int>(k));
        const std::vector<Point>& pts = series[k].points;
        // a run of points between breaks is one polyline; a lone point a marker
        for (size_t start = 0; start < pts.size();) {
            // Finds the end of the run, the next break or the end of the points. A polyline of one
            // point would show nothing, hence the marker.
            size_t end = start;
            while (end < pts.size() && !std::isnan(pts[end].y)) ++end;
            if (end - start == 1) {
                out += "<circle cx=\"" + Coord(sc.Px(pts[start].x)) + "\" cy=\"" + Coord(sc.Py(pts[start].y)) +
                       "\" r=\"3\" fill=\"" + colour + "\" stroke=\"none\"/>\n";
            } else if (end > start) {
                out += "<polyline stroke=\"" + colour + "\"" + DashOf(static_cast<int>(k)) + " points=\"";
                for (size_t i = start; i < end; ++i) {
                    if (i > start) out += ' ';
                    out += Coord(sc.Px(pts[i].x)) + "," + Coord(sc.Py(pts[i].y));
                }
                out += "\"/>\n";
            }
            // Steps over the break. After the last run this is one past the size, which the loop's
            // < also takes as the end.
            start = end + 1;
        }
    }
    return out + "</g>\n";
}

// The legend's box: in the corner that hides no point of the curves, else
// beside the plot, where it hides nothing.
struct LegendBox {
    double x, y, w, h;
    bool outside;
};

LegendBox PlaceLegend(const std::vector<Series>& series, const Scale& sc, size_t shown, bool more) {
    size_t longest = 0;
    for (size_t k = 0; k < shown; ++k) longest = std::max(longest, DisplayWidth(series[k].name));
    // The width is an estimate, 7 pixels per column of the longest name plus 40 for the line
    // sample and margins; the height is 16 per row, so 3 names make a box 58 high.
    LegendBox box{0, 0, 40 + 7.0 * static_cast<double>(longest), 10 + 16.0 * static_cast<double>(shown + (more ? 1 : 0)), false};
    // Corners are tried in the order top right, top left, bottom right, bottom left, and the first
    // that covers no point wins.
    for (int corner = 0; corner < 4; ++corner) {
        const double cx = corner % 2 == 0 ? sc.left + sc.width - box.w - 8 : sc.left + 8;
        const double cy = corner < 2 ? sc.top + 8 : sc.top + sc.height - box.h - 8;
        bool hides = false;
        for (const Series& one : series)
            for (const Point& pt : one.points)
                if (!std::isnan(pt.y)) {
                    const double x = sc.Px(pt.x), y = sc.Py(pt.y);
                    hides = hides || (x >= cx && x <= cx + box.w && y >= cy && y <= cy + box.h);
                }
        if (!hides) return box.x = cx, box.y = cy, box;
    }
    box.outside = true;
    box.x = sc.left + sc.width + 14;
    box.y = sc.top;
    box.w = std::min(box.w, static_cast<double>(LEGEND_SIDE) - 20);
    return box;
}

// Rows are 16 pixels apart, as in PlaceLegend, and shown must be the number given there, or the
// rows won't fit the box.
std::string Legend(const std::vector<Series>& series, const LegendBox& box, size_t shown) {
    using svg::Coord;
    std::string out = "<g class=\"legend\">\n<rect x=\"" + Coord(box.x) + "\" y=\"" + Coord(box.y) + "\" width=\"" +
                      Coord(box.w) + "\" height=\"" + Coord(box.h) +
                      "\" fill=\"white\" fill-opacity=\"0.9\" stroke=\"#999999\"/>\n";
    for (size_t k = 0; k < shown; ++k) {
        const double y = box.y + 13 + 16.0 * static_cast<double>(k);
        out += "<line x1=\"" + Coord(box.x + 8) + "\" y1=\"" + Coord(y) + "\" x2=\"" + Coord(box.x + 28) + "\" y2=\"" +
               Coord(y) + "\" stroke=\"" + svg::SeriesColour(static_cast<int>(k)) + "\" stroke-width=\"2\"" +
               DashOf(static_cast<int>(k)) + "/>\n";
        out += "<text x=\"" + Coord(box.x + 34) + "\" y=\"" + Coord(y) + "\" dominant-baseline=\"middle\">" +
               XmlEscape(series[k].name) + "</text>\n";
    }
    if (series.size() > shown)
        out += "<text x=\"" + Coord(box.x + 34) + "\" y=\"" + Coord(box.y + 13 + 16.0 * static_cast<double>(shown)) +
               "\" dominant-baseline=\"middle\">and " + std::to_string(series.size() - shown) + " more</text>\n";
    return out + "</g>\n";
}

}  // namespace

// The whole command: the arguments are checked before the file is opened, Prepare settles the
// field, lines and x axis, and CollectSeries reads the values into curves and finds the y range.
// Only then can the scale be fixed, the legend placed by the scaled points, and the picture
// written. Each step returns 0 or the status to exit with.
int RunPlot(const Args& args) {
    if (!args.Has("--field")) return UsageError("plot: --field NAME is needed");
    if (!args.Has("--line")) return UsageError("plot: --line N is needed");
    Missing missing;
    if (int status = missing.Parse(args, "plot")) return status;
    Survey s;
    if (int status = OpenSurvey(args.positional[0], s)) return status;
    Plot p;
    if (int status = Prepare(args, s, p, missing)) return status;
    std::vector<Series> series;
    if (int status = CollectSeries(s, p, missing, series)) return status;

    std::string lineNames;
    for (int i : p.lines) lineNames += (lineNames.empty() ? "" : ", ") + LineName(s.file.lines()[static_cast<size_t>(i)]);
    if (p.yRange.empty())
        return Fail(p.file, "field " + p.field.name + " has no finite value on line" + (p.lines.size() > 1 ? "s " : " ") +
                                lineNames + "; nothing to draw");
    missing.Say(p.file, "plot");
    // a little room above and below, so no curve runs along the frame
    // values beyond a quarter of the largest double are drawn at it, so no span overflows
    const double most = std::numeric_limits<double>::max() / 4;
    double yLo = std::max(-most, std::min(most, p.yRange.lo)), yHi = std::max(-most, std::min(most, p.yRange.hi));
    // A flat curve has no span, so its room comes from the value: 200 is drawn between 190 and
    // 210, and 0 between -1 and 1. Without it Scale::Py would divide by zero. Otherwise each side
    // gets 4% of the span.
    const double pad = yLo == yHi ? (yLo == 0 ? 1 : std::fabs(yLo) * 0.05) : (yHi - yLo) * 0.04;
    double xMin = p.xRange.lo, xMax = p.xRange.hi;
    // One fid with one hit, or a line that covers no distance, leaves the axis without length;
    // half a unit each way puts it in the middle and keeps Scale::Px from dividing by zero.
    if (xMin == xMax) xMin -= 0.5, xMax += 0.5;
    Scale sc{xMin, xMax, yLo - pad, yHi + pad, LEFT, WIDTH - LEFT - RIGHT, TOP, HEIGHT - TOP - BOTTOM};
    const size_t shown = std::min<size_t>(series.size(), LEGEND_ROWS);
    LegendBox box{0, 0, 0, 0, false};
    int width = WIDTH;
    if (series.size() > 1) {
        box = PlaceLegend(series, sc, shown, series.size() > shown);
        // The plot keeps its size and the picture grows to 960 + 190 = 1150 pixels, so the scale
        // already made stays right.
        if (box.outside) width += LEGEND_SIDE;
    }

    using svg::Coord;
    const std::string title = p.file + ": line" + (p.lines.size() > 1 ? "s " : " ") + lineNames + ", " + p.field.name;
    std::string out = svg::Begin(width, HEIGHT, title);
    out += "<text x=\"" + Coord(sc.left + sc.width / 2) + "\" y=\"28\" text-anchor=\"middle\" font-size=\"16\">" +
           XmlEscape(title) + "</text>\n";
    out += "<rect x=\"" + Coord(sc.left) + "\" y=\"" + Coord(sc.top) + "\" width=\"" + Coord(sc.width) + "\" height=\"" +
           Coord(sc.height) + "\" fill=\"none\" stroke=\"black\"/>\n";
    out += PlotAxes(p, sc);
    out += Curves(series, sc);
    if (series.size() > 1) out += Legend(series, box, shown);
    // Not said for a picked element, since that belongs to a single hit of each fid.
    if (p.hits > 1 && p.field.element < 0)
        out += "<text x=\"" + Coord(sc.left + 4) + "\" y=\"" + Coord(sc.top - 6) + "\" font-size=\"11\">" +
               std::to_string(p.hits) + " samples a fid, spread along the " + (p.distance ? "distance" : "fid") +
               " axis</text>\n";
    out += svg::End();
    return WritePicture(p.outPath, p.file, out);
}
