// plot: the profile of one field along one line, as an SVG picture.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/selection.h"
#include "cli/report.h"
#include "cli/text.h"

namespace {

const int WIDTH = 960, HEIGHT = 540;
const int LEFT = 90, RIGHT = 30, TOP = 56, BOTTOM = 64;
const int64_t CHUNK_BYTES = 8 << 20;
// Bounds the memory of the thinning below whatever the field's shape.
const int64_t MAX_BUCKET_CELLS = 2 << 20;
const char* const COLOURS[] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd",
                               "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf"};

struct Point {
    double x, y;
};

// Long lines are thinned to the smallest and largest value of each narrow
// slice of the fid axis, which keeps every peak the eye would see.
struct Bucket {
    Point low{0, std::numeric_limits<double>::infinity()};
    Point high{0, -std::numeric_limits<double>::infinity()};
    bool used = false;
};

struct Ticks {
    double first, step;
    int count, decimals;
};

Ticks NiceTicks(double lo, double hi, bool integral) {
    Ticks t;
    const double span = hi - lo;
    const double raw = span / 6;
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    const double scaled = raw / magnitude;
    t.step = (scaled < 1.5 ? 1 : scaled < 3.5 ? 2 : scaled < 7.5 ? 5 : 10) * magnitude;
    if (integral && t.step < 1) t.step = 1;
    t.first = std::ceil(lo / t.step - 1e-9) * t.step;
    t.count = static_cast<int>(std::floor((hi - t.first) / t.step + 1e-9)) + 1;
    t.decimals = std::max(0, -static_cast<int>(std::floor(std::log10(t.step) + 1e-9)));
    return t;
}

std::string Number(double v, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    std::string s = text;
    if (s == "-0" || (s.compare(0, 2, "-0") == 0 && s.find_first_not_of("-0.") == std::string::npos)) s.erase(0, 1);
    return s;
}

std::string Coord(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", v);
    return text;
}

}  // namespace

int RunPlot(gbnclient::Plugin& plugin, const Args& args) {
    const std::string& file = args.positional[0];
    if (!args.Has("--field")) return UsageError("plot: --field NAME is needed");
    if (!args.Has("--line")) return UsageError("plot: --line N is needed");
    LineChoice choice;
    if (!ParseLineChoice(args.Get("--line"), choice))
        return UsageError("plot: --line needs N or N:TYPE, got '" + args.Get("--line") + "'");
    const std::string fieldName = args.Get("--field");
    const std::string outPath = args.Get("-o", "-");

    std::unique_ptr<gbnclient::OpenedFile> opened;
    if (int status = OpenGbn(plugin, file, opened)) return status;
    gbnclient::OpenedFile& gbn = *opened;
    std::vector<gbnclient::Field> chosen;
    if (int status = SelectFields(gbn, fieldName, chosen)) return status;
    if (chosen.size() != 1) return UsageError("plot: --field takes one name");
    const gbnclient::Field field = chosen[0];

    const std::vector<const gbnclient::Line*> matches = gbn.FindLines(choice.number, choice.anyType, choice.type);
    if (matches.empty()) return Fail(file, "no line " + args.Get("--line"));
    if (matches.size() > 1) {
        std::string types;
        for (const gbnclient::Line* l : matches) types += " " + LineName(*l);
        return Fail(file, "line " + args.Get("--line") + " is not one line; give N:TYPE, one of" + types);
    }
    const gbnclient::Line line = *matches[0];

    const int hits = std::max<int>(1, field.attr.HitsPerFid);
    const int channels = std::max<int>(1, field.attr.Channels);
    const int64_t samples = line.fids() * hits;
    const double plotWidth = WIDTH - LEFT - RIGHT, plotHeight = HEIGHT - TOP - BOTTOM;
    const double xLo = line.startFid;
    double xHi = line.endFid + static_cast<double>(hits - 1) / hits;
    int64_t buckets = std::min<int64_t>(static_cast<int64_t>(plotWidth) * 2, MAX_BUCKET_CELLS / channels);
    buckets = std::max<int64_t>(buckets, 16);
    const bool thin = samples > buckets * 2;
    std::vector<std::vector<Point>> points(static_cast<size_t>(channels));
    std::vector<Bucket> slices(thin ? static_cast<size_t>(buckets * channels) : 0);
    double yLo = std::numeric_limits<double>::infinity(), yHi = -yLo;

    int status = 0;
    const int64_t chunkFids = std::max<int64_t>(1, CHUNK_BYTES / std::max<int64_t>(1, field.rowBytes));
    std::vector<unsigned char> values;
    {
        for (int64_t first = line.startFid; first <= line.endFid; first += chunkFids) {
            const int64_t last = std::min<int64_t>(line.endFid, first + chunkFids - 1);
            if (gbnclient::Error e = gbn.ReadStored(line, field, static_cast<int32_t>(first), static_cast<int32_t>(last),
                                                    values)) {
                if (e.messages.empty()) e.text = "cannot read field " + field.name + " of line " + LineName(line);
                status = Fail(file, e);
                break;
            }
            const unsigned char* p = values.data();
            for (int64_t fid = first; fid <= last; ++fid)
                for (int h = 0; h < hits; ++h) {
                    const double x = static_cast<double>(fid) + static_cast<double>(h) / hits;
                    for (int c = 0; c < channels; ++c, p += field.attr.TypeBytes) {
                        const double y = ValueAsDouble(p, field.attr.DataType);
                        if (!std::isfinite(y)) continue;
                        yLo = std::min(yLo, y);
                        yHi = std::max(yHi, y);
                        if (!thin) {
                            points[static_cast<size_t>(c)].push_back({x, y});
                            continue;
                        }
                        int64_t b = static_cast<int64_t>((x - xLo) / (xHi - xLo) * static_cast<double>(buckets));
                        b = std::min(std::max<int64_t>(b, 0), buckets - 1);
                        Bucket& slot = slices[static_cast<size_t>(b * channels + c)];
                        slot.used = true;
                        if (y < slot.low.y) slot.low = {x, y};
                        if (y > slot.high.y) slot.high = {x, y};
                    }
                }
        }
    }
    if (status != 0) return status;
    if (thin)
        for (int c = 0; c < channels; ++c)
            for (int64_t b = 0; b < buckets; ++b) {
                const Bucket& slot = slices[static_cast<size_t>(b * channels + c)];
                if (!slot.used) continue;
                std::vector<Point>& out = points[static_cast<size_t>(c)];
                const bool lowFirst = slot.low.x <= slot.high.x;
                out.push_back(lowFirst ? slot.low : slot.high);
                if (slot.low.x != slot.high.x || slot.low.y != slot.high.y) out.push_back(lowFirst ? slot.high : slot.low);
            }

    if (!(yLo <= yHi)) yLo = 0, yHi = 1;  // nothing finite to draw
    // a little room above and below, so no curve runs along the frame
    const double pad = yLo == yHi ? (yLo == 0 ? 1 : std::fabs(yLo) * 0.05) : (yHi - yLo) * 0.04;
    yLo -= pad;
    yHi += pad;
    double xMin = xLo, xMax = xHi;
    if (xMin == xMax) xMin -= 0.5, xMax += 0.5;
    auto px = [&](double x) { return LEFT + (x - xMin) / (xMax - xMin) * plotWidth; };
    auto py = [&](double y) { return TOP + (yHi - y) / (yHi - yLo) * plotHeight; };

    std::string title = file + ": line " + LineName(line) + ", " + field.name;
    std::string svg;
    svg += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(WIDTH) + "\" height=\"" +
           std::to_string(HEIGHT) + "\" viewBox=\"0 0 " + std::to_string(WIDTH) + " " + std::to_string(HEIGHT) +
           "\" font-family=\"sans-serif\" font-size=\"12\">\n";
    svg += "<title>" + XmlEscape(title) + "</title>\n";
    svg += "<rect x=\"0\" y=\"0\" width=\"" + std::to_string(WIDTH) + "\" height=\"" + std::to_string(HEIGHT) +
           "\" fill=\"white\"/>\n";
    svg += "<text x=\"" + Coord(LEFT + plotWidth / 2) + "\" y=\"28\" text-anchor=\"middle\" font-size=\"16\">" +
           XmlEscape(title) + "</text>\n";
    svg += "<rect x=\"" + Coord(LEFT) + "\" y=\"" + Coord(TOP) + "\" width=\"" + Coord(plotWidth) + "\" height=\"" +
           Coord(plotHeight) + "\" fill=\"none\" stroke=\"black\"/>\n";

    svg += "<g class=\"fid-axis\" stroke=\"black\">\n";
    const Ticks xt = NiceTicks(xMin, xMax, true);
    std::string labels;
    for (int i = 0; i < xt.count; ++i) {
        const double v = xt.first + i * xt.step;
        const std::string x = Coord(px(v));
        svg += "<line x1=\"" + x + "\" y1=\"" + Coord(TOP + plotHeight) + "\" x2=\"" + x + "\" y2=\"" +
               Coord(TOP + plotHeight + 6) + "\"/>\n";
        labels += "<text x=\"" + x + "\" y=\"" + Coord(TOP + plotHeight + 20) + "\" text-anchor=\"middle\">" +
                  Number(v, xt.decimals) + "</text>\n";
    }
    svg += "</g>\n<g class=\"fid-labels\">\n" + labels + "</g>\n";
    svg += "<text x=\"" + Coord(LEFT + plotWidth / 2) + "\" y=\"" + Coord(HEIGHT - 14) +
           "\" text-anchor=\"middle\">fid</text>\n";

    svg += "<g class=\"value-axis\" stroke=\"black\">\n";
    const Ticks yt = NiceTicks(yLo, yHi, false);
    labels.clear();
    for (int i = 0; i < yt.count; ++i) {
        const double v = yt.first + i * yt.step;
        const std::string y = Coord(py(v));
        svg += "<line x1=\"" + Coord(LEFT - 6) + "\" y1=\"" + y + "\" x2=\"" + Coord(LEFT) + "\" y2=\"" + y + "\"/>\n";
        labels += "<text x=\"" + Coord(LEFT - 9) + "\" y=\"" + y + "\" text-anchor=\"end\" dominant-baseline=\"middle\">" +
                  Number(v, yt.decimals) + "</text>\n";
    }
    svg += "</g>\n<g class=\"value-labels\">\n" + labels + "</g>\n";
    svg += "<text x=\"18\" y=\"" + Coord(TOP + plotHeight / 2) + "\" text-anchor=\"middle\" transform=\"rotate(-90 18 " +
           Coord(TOP + plotHeight / 2) + ")\">" + XmlEscape(field.name) + "</text>\n";

    svg += "<clipPath id=\"plot-area\"><rect x=\"" + Coord(LEFT) + "\" y=\"" + Coord(TOP) + "\" width=\"" +
           Coord(plotWidth) + "\" height=\"" + Coord(plotHeight) + "\"/></clipPath>\n";
    svg += "<g clip-path=\"url(#plot-area)\" fill=\"none\" stroke-width=\"1.2\" stroke-linejoin=\"round\">\n";
    for (int c = 0; c < channels; ++c) {
        const std::vector<Point>& line_points = points[static_cast<size_t>(c)];
        if (line_points.empty()) continue;
        svg += "<polyline stroke=\"" + std::string(COLOURS[c % 10]) + "\" points=\"";
        for (size_t i = 0; i < line_points.size(); ++i) {
            if (i) svg += ' ';
            svg += Coord(px(line_points[i].x)) + "," + Coord(py(line_points[i].y));
        }
        svg += "\"/>\n";
    }
    svg += "</g>\n";
    if (channels > 1) {
        svg += "<g class=\"legend\">\n";
        for (int c = 0; c < channels && c < 10; ++c) {
            const double y = TOP + 14 + c * 16;
            svg += "<line x1=\"" + Coord(LEFT + plotWidth - 110) + "\" y1=\"" + Coord(y) + "\" x2=\"" +
                   Coord(LEFT + plotWidth - 90) + "\" y2=\"" + Coord(y) + "\" stroke=\"" + COLOURS[c % 10] +
                   "\" stroke-width=\"2\"/>\n";
            svg += "<text x=\"" + Coord(LEFT + plotWidth - 84) + "\" y=\"" + Coord(y) +
                   "\" dominant-baseline=\"middle\">value " + std::to_string(c) + "</text>\n";
        }
        if (channels > 10)
            svg += "<text x=\"" + Coord(LEFT + plotWidth - 84) + "\" y=\"" + Coord(TOP + 14 + 10 * 16) +
                   "\" dominant-baseline=\"middle\">and " + std::to_string(channels - 10) + " more</text>\n";
        svg += "</g>\n";
    }
    svg += "</svg>\n";

    if (outPath == "-") {
        BinaryStdout();
        std::fwrite(svg.data(), 1, svg.size(), stdout);
        return FinishStdout() ? 0 : Fail("standard output", "cannot be written");
    }
    std::FILE* out = std::fopen(outPath.c_str(), "wb");
    if (out == nullptr) return Fail(outPath, "cannot be created");
    const bool written = std::fwrite(svg.data(), 1, svg.size(), out) == svg.size();
    if (std::fclose(out) != 0 || !written) return Fail(outPath, "cannot be written");
    return 0;
}
