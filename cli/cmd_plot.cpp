// plot: the profile of one field along one or more lines, as an SVG picture.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/report.h"
#include "cli/selection.h"
#include "cli/svg.h"
#include "cli/text.h"

namespace {

const int WIDTH = 960, HEIGHT = 540;
const int LEFT = 90, RIGHT = 30, TOP = 56, BOTTOM = 64;
const int64_t CHUNK_BYTES = 8 << 20;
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

}  // namespace

int RunPlot(const Args& args) {
    const std::string& file = args.positional[0];
    if (!args.Has("--field")) return UsageError("plot: --field NAME is needed");
    if (!args.Has("--line")) return UsageError("plot: --line N is needed");
    std::vector<LineChoice> choices;
    for (const std::string& text : args.All("--line")) {
        LineChoice choice;
        if (!ParseLineChoice(text, choice)) return UsageError("plot: --line needs N or N:TYPE, got '" + text + "'");
        choices.push_back(choice);
    }
    const std::string fieldName = args.Get("--field");
    const std::string outPath = args.Get("-o", "-");

    Survey s;
    if (int status = OpenSurvey(file, s)) return status;
    std::vector<Pick> picks;
    if (int status = PickFields(s, "plot", true, fieldName, true, picks)) return status;
    if (picks.size() != 1) return UsageError("plot: --field takes one name");
    const Pick field = picks[0];

    std::vector<int> lines;
    for (const LineChoice& choice : choices) {
        std::vector<int> found;
        if (int status = ChooseLines(s, choice, found)) return status;
        if (found.size() > 1) {
            std::string types;
            for (int i : found) types += " " + LineName(s.file.lines()[static_cast<size_t>(i)]);
            return Fail(file, "line " + choice.text + " is not one line; give N:TYPE, one of" + types);
        }
        if (std::find(lines.begin(), lines.end(), found[0]) != lines.end())
            return UsageError("plot: line " + choice.text + " is given twice");
        lines.push_back(found[0]);
    }

    const int hits = std::max(1, field.hits);
    const int width = std::max(1, field.width);
    // one curve per value of a sample; the hits of a fid spread along it
    std::vector<int> values;
    if (field.element >= 0) values.push_back(field.element);
    else
        for (int c = 0; c < width; ++c) values.push_back(c);

    double xLo = std::numeric_limits<double>::infinity(), xHi = -xLo;
    for (int i : lines) {
        const gbn::core::Line& l = s.file.lines()[static_cast<size_t>(i)];
        xLo = std::min(xLo, static_cast<double>(l.startFid));
        xHi = std::max(xHi, l.endFid + static_cast<double>(hits - 1) / hits);
    }
    const double plotWidth = WIDTH - LEFT - RIGHT, plotHeight = HEIGHT - TOP - BOTTOM;
    const int64_t seriesCount = static_cast<int64_t>(lines.size() * values.size());
    int64_t buckets = std::min<int64_t>(static_cast<int64_t>(plotWidth) * 2, MAX_BUCKET_CELLS / seriesCount);
    buckets = std::max<int64_t>(buckets, 16);

    std::vector<Series> series;
    double yLo = std::numeric_limits<double>::infinity(), yHi = -yLo;
    const std::vector<Pick> one = {field};
    const int64_t pieceFids = FidsPerPiece(one, CHUNK_BYTES);
    std::vector<std::vector<unsigned char>> loaded;
    for (int index : lines) {
        const gbn::core::Line& line = s.file.lines()[static_cast<size_t>(index)];
        const bool thin = line.rows * hits > buckets * 2;
        const size_t first = series.size();
        std::vector<Bucket> slices(thin ? static_cast<size_t>(buckets) * values.size() : 0);
        for (size_t v = 0; v < values.size(); ++v) {
            Series one;
            one.line = index;
            one.value = values[v];
            const std::string element = field.element >= 0 ? field.name
                                        : width == 1       ? field.name
                                        : hits == 1        ? field.name + "[" + std::to_string(values[v]) + "]"
                                                           : field.name + " value " + std::to_string(values[v]);
            one.name = lines.size() > 1 ? "line " + LineName(line) + ": " + element : element;
            series.push_back(one);
        }
        for (int64_t from = line.startFid; from <= line.endFid; from += pieceFids) {
            const int64_t to = std::min<int64_t>(line.endFid, from + pieceFids - 1);
            if (int status = LoadRows(s, index, one, from, to, loaded)) return status;
            const unsigned char* row = loaded[0].data();
            for (int64_t fid = from; fid <= to; ++fid, row += field.rowBytes())
                for (int h = 0; h < hits; ++h) {
                    const double x = static_cast<double>(fid) + static_cast<double>(h) / hits;
                    for (size_t v = 0; v < values.size(); ++v) {
                        const int k = field.element >= 0 ? field.element : h * width + values[v];
                        if (field.element >= 0 && k / width != h) continue;
                        const double y = ValueAsDouble(row + static_cast<int64_t>(k) * field.typeBytes, field.hostType);
                        const bool finite = std::isfinite(y);
                        if (finite) {
                            yLo = std::min(yLo, y);
                            yHi = std::max(yHi, y);
                        }
                        if (!thin) {
                            std::vector<Point>& pts = series[first + v].points;
                            if (finite) pts.push_back({x, y});
                            else if (!pts.empty() && !std::isnan(pts.back().y)) pts.push_back({x, NaN});
                            continue;
                        }
                        int64_t b = xHi > xLo ? static_cast<int64_t>((x - xLo) / (xHi - xLo) * static_cast<double>(buckets)) : 0;
                        b = std::min(std::max<int64_t>(b, 0), buckets - 1);
                        Bucket& slot = slices[static_cast<size_t>(b) * values.size() + v];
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
            for (size_t v = 0; v < values.size(); ++v) {
                std::vector<Point>& out = series[first + v].points;
                for (int64_t b = 0; b < buckets; ++b) {
                    const Bucket& slot = slices[static_cast<size_t>(b) * values.size() + v];
                    if (slot.used) {
                        const bool lowFirst = slot.low.x <= slot.high.x;
                        out.push_back(lowFirst ? slot.low : slot.high);
                        if (slot.low.x != slot.high.x || slot.low.y != slot.high.y)
                            out.push_back(lowFirst ? slot.high : slot.low);
                    }
                    if (slot.gap && !out.empty() && !std::isnan(out.back().y)) out.push_back({0, NaN});
                }
            }
    }

    std::string lineNames;
    for (int i : lines) lineNames += (lineNames.empty() ? "" : ", ") + LineName(s.file.lines()[static_cast<size_t>(i)]);
    if (!(yLo <= yHi))
        return Fail(file, "field " + field.name + " has no finite value on line" + (lines.size() > 1 ? "s " : " ") +
                              lineNames + "; nothing to draw");

    // a little room above and below, so no curve runs along the frame
    const double pad = yLo == yHi ? (yLo == 0 ? 1 : std::fabs(yLo) * 0.05) : (yHi - yLo) * 0.04;
    yLo -= pad;
    yHi += pad;
    double xMin = xLo, xMax = xHi;
    if (xMin == xMax) xMin -= 0.5, xMax += 0.5;
    auto px = [&](double x) { return LEFT + (x - xMin) / (xMax - xMin) * plotWidth; };
    auto py = [&](double y) { return TOP + (yHi - y) / (yHi - yLo) * plotHeight; };
    using svg::Coord;

    const std::string title =
        file + ": line" + (lines.size() > 1 ? "s " : " ") + lineNames + ", " + field.name;
    std::string out = svg::Begin(WIDTH, HEIGHT, title);
    out += "<text x=\"" + Coord(LEFT + plotWidth / 2) + "\" y=\"28\" text-anchor=\"middle\" font-size=\"16\">" +
           XmlEscape(title) + "</text>\n";
    out += "<rect x=\"" + Coord(LEFT) + "\" y=\"" + Coord(TOP) + "\" width=\"" + Coord(plotWidth) + "\" height=\"" +
           Coord(plotHeight) + "\" fill=\"none\" stroke=\"black\"/>\n";

    out += "<g class=\"fid-axis\" stroke=\"black\">\n";
    const svg::Ticks xt = svg::NiceTicks(xMin, xMax, true);
    std::string labels;
    for (int i = 0; i < xt.count; ++i) {
        const double v = xt.first + i * xt.step;
        const std::string x = Coord(px(v));
        out += "<line x1=\"" + x + "\" y1=\"" + Coord(TOP + plotHeight) + "\" x2=\"" + x + "\" y2=\"" +
               Coord(TOP + plotHeight + 6) + "\"/>\n";
        labels += "<text x=\"" + x + "\" y=\"" + Coord(TOP + plotHeight + 20) + "\" text-anchor=\"middle\">" +
                  svg::Number(v, xt.decimals) + "</text>\n";
    }
    out += "</g>\n<g class=\"fid-labels\">\n" + labels + "</g>\n";
    out += "<text x=\"" + Coord(LEFT + plotWidth / 2) + "\" y=\"" + Coord(HEIGHT - 14) +
           "\" text-anchor=\"middle\">fid</text>\n";

    out += "<g class=\"value-axis\" stroke=\"black\">\n";
    const svg::Ticks yt = svg::NiceTicks(yLo, yHi, false);
    labels.clear();
    for (int i = 0; i < yt.count; ++i) {
        const double v = yt.first + i * yt.step;
        const std::string y = Coord(py(v));
        out += "<line x1=\"" + Coord(LEFT - 6) + "\" y1=\"" + y + "\" x2=\"" + Coord(LEFT) + "\" y2=\"" + y + "\"/>\n";
        labels += "<text x=\"" + Coord(LEFT - 9) + "\" y=\"" + y + "\" text-anchor=\"end\" dominant-baseline=\"middle\">" +
                  svg::Number(v, yt.decimals) + "</text>\n";
    }
    out += "</g>\n<g class=\"value-labels\">\n" + labels + "</g>\n";
    out += "<text x=\"18\" y=\"" + Coord(TOP + plotHeight / 2) + "\" text-anchor=\"middle\" transform=\"rotate(-90 18 " +
           Coord(TOP + plotHeight / 2) + ")\">" + XmlEscape(field.name) + "</text>\n";

    out += "<clipPath id=\"plot-area\"><rect x=\"" + Coord(LEFT) + "\" y=\"" + Coord(TOP) + "\" width=\"" +
           Coord(plotWidth) + "\" height=\"" + Coord(plotHeight) + "\"/></clipPath>\n";
    out += "<g clip-path=\"url(#plot-area)\" fill=\"none\" stroke-width=\"1.2\" stroke-linejoin=\"round\">\n";
    for (size_t k = 0; k < series.size(); ++k) {
        const std::string colour = svg::SeriesColour(static_cast<int>(k));
        const std::vector<Point>& pts = series[k].points;
        // a run of points between breaks is one polyline; a lone point a marker
        for (size_t start = 0; start < pts.size();) {
            size_t end = start;
            while (end < pts.size() && !std::isnan(pts[end].y)) ++end;
            if (end - start == 1) {
                out += "<circle cx=\"" + Coord(px(pts[start].x)) + "\" cy=\"" + Coord(py(pts[start].y)) +
                       "\" r=\"3\" fill=\"" + colour + "\" stroke=\"none\"/>\n";
            } else if (end > start) {
                out += "<polyline stroke=\"" + colour + "\" points=\"";
                for (size_t i = start; i < end; ++i) {
                    if (i > start) out += ' ';
                    out += Coord(px(pts[i].x)) + "," + Coord(py(pts[i].y));
                }
                out += "\"/>\n";
            }
            start = end + 1;
        }
    }
    out += "</g>\n";
    if (series.size() > 1) {
        const size_t shown = std::min<size_t>(series.size(), LEGEND_ROWS);
        const bool more = series.size() > shown;
        size_t longest = 0;
        for (size_t k = 0; k < shown; ++k) longest = std::max(longest, DisplayWidth(series[k].name));
        const double boxWidth = 40 + 7.0 * static_cast<double>(longest);
        const double boxHeight = 10 + 16.0 * static_cast<double>(shown + (more ? 1 : 0));
        // the corner that hides the fewest points of the curves
        double x0 = LEFT + plotWidth - boxWidth - 8, y0 = TOP + 8;
        int64_t fewest = -1;
        for (int corner = 0; corner < 4; ++corner) {
            const double cx = corner % 2 == 0 ? LEFT + plotWidth - boxWidth - 8 : LEFT + 8;
            const double cy = corner < 2 ? TOP + 8 : TOP + plotHeight - boxHeight - 8;
            int64_t hidden = 0;
            for (const Series& one : series)
                for (const Point& p : one.points)
                    if (!std::isnan(p.y)) {
                        const double x = px(p.x), y = py(p.y);
                        hidden += x >= cx && x <= cx + boxWidth && y >= cy && y <= cy + boxHeight;
                    }
            if (fewest < 0 || hidden < fewest) fewest = hidden, x0 = cx, y0 = cy;
        }
        out += "<g class=\"legend\">\n<rect x=\"" + Coord(x0) + "\" y=\"" + Coord(y0) + "\" width=\"" + Coord(boxWidth) +
               "\" height=\"" + Coord(boxHeight) + "\" fill=\"white\" fill-opacity=\"0.9\" stroke=\"#999999\"/>\n";
        for (size_t k = 0; k < shown; ++k) {
            const double y = y0 + 13 + 16.0 * static_cast<double>(k);
            out += "<line x1=\"" + Coord(x0 + 8) + "\" y1=\"" + Coord(y) + "\" x2=\"" + Coord(x0 + 28) + "\" y2=\"" +
                   Coord(y) + "\" stroke=\"" + svg::SeriesColour(static_cast<int>(k)) + "\" stroke-width=\"2\"/>\n";
            out += "<text x=\"" + Coord(x0 + 34) + "\" y=\"" + Coord(y) + "\" dominant-baseline=\"middle\">" +
                   XmlEscape(series[k].name) + "</text>\n";
        }
        if (more)
            out += "<text x=\"" + Coord(x0 + 34) + "\" y=\"" + Coord(y0 + 13 + 16.0 * static_cast<double>(shown)) +
                   "\" dominant-baseline=\"middle\">and " + std::to_string(series.size() - shown) + " more</text>\n";
        out += "</g>\n";
    }
    if (hits > 1 && field.element < 0)
        out += "<text x=\"" + Coord(LEFT + 4) + "\" y=\"" + Coord(TOP - 6) + "\" font-size=\"11\">" +
               std::to_string(hits) + " samples a fid, spread along the fid axis</text>\n";
    out += svg::End();
    return WritePicture(outPath, file, out);
}
