#include "cli/svg.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/commands.h"
#include "cli/png.h"
#include "client/output_file.h"
#include "cli/report.h"
#include "cli/text.h"

namespace svg {

std::string Coord(double v) {
    if (std::isnan(v)) v = 0;
    v = std::min(1e6, std::max(-1e6, v));
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", v);
    return text;
}

std::string Number(double v, int decimals) {
    if (!std::isfinite(v)) return std::string();
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    std::string s = text;
    if (s[0] == '-' && s.find_first_not_of("-0.") == std::string::npos) s.erase(0, 1);
    return s;
}

Ticks NiceTicks(double lo, double hi, bool integral, int wanted) {
    Ticks t;
    if (!std::isfinite(lo) || !std::isfinite(hi)) return t;  // no ticks
    const double span = hi - lo;
    if (!(span > 0) || !std::isfinite(span)) {
        t.first = lo;
        t.count = 1;
        return t;
    }
    const double raw = span / wanted;
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    const double scaled = raw / magnitude;
    t.step = (scaled < 1.5 ? 1 : scaled < 3.5 ? 2 : scaled < 7.5 ? 5 : 10) * magnitude;
    if (integral && t.step < 1) t.step = 1;
    t.first = std::ceil(lo / t.step - 1e-9) * t.step;
    t.count = std::max(0, static_cast<int>(std::floor((hi - t.first) / t.step + 1e-9)) + 1);
    t.decimals = std::max(0, -static_cast<int>(std::floor(std::log10(t.step) + 1e-9)));
    const double largest = std::max(std::fabs(t.first), std::fabs(t.first + (t.count - 1) * t.step));
    t.exponent = largest >= 1e6 || (largest > 0 && largest < 1e-4);
    return t;
}

std::string Label(const Ticks& t, double v) {
    if (!std::isfinite(v)) return std::string();
    if (!t.exponent) return Number(v, t.decimals);
    if (std::fabs(v) < t.step * 1e-6) return "0";
    // as many digits of the mantissa as the step needs: "1.5e7", not "1.500000e+07"
    int exponent = static_cast<int>(std::floor(std::log10(std::fabs(v))));
    const int step = static_cast<int>(std::floor(std::log10(t.step) + 1e-9));
    const int digits = std::max(0, std::min(15, exponent - step));
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, v / std::pow(10.0, exponent));
    if (std::fabs(std::strtod(text, nullptr)) >= 10) {
        ++exponent;
        std::snprintf(text, sizeof text, "%.*f", std::max(0, digits - 1), v / std::pow(10.0, exponent));
    }
    return std::string(text) + "e" + std::to_string(exponent);
}

const char* SeriesColour(int k) {
    // twenty told apart on white: ten strong colours, then ten of other hues
    static const char* const colours[] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b", "#e377c2",
                                          "#7f7f7f", "#bcbd22", "#17becf", "#000080", "#808000", "#00b3b3", "#b30059",
                                          "#5c3c00", "#4daf4a", "#f781bf", "#003c30", "#e6ab02", "#6a3d9a"};
    return colours[static_cast<unsigned>(k) % 20];
}

const char* SeriesDashes(int k) {
    static const char* const dashes[] = {"", "7 3", "2 2", "9 3 2 3"};
    return dashes[(static_cast<unsigned>(k) / 20) % 4];
}

std::string ScaleColour(double t) {
    // stops of a viridis-like scale: dark blue through green to yellow
    static const double stops[][3] = {{68, 1, 84},    {72, 40, 120},  {62, 74, 137},  {49, 104, 142}, {38, 130, 142},
                                      {31, 158, 137}, {53, 183, 121}, {110, 206, 88}, {181, 222, 43}, {253, 231, 37}};
    const int n = sizeof stops / sizeof stops[0];
    if (!(t >= 0)) t = 0;
    if (t > 1) t = 1;
    const double at = t * (n - 1);
    const int i = std::min(n - 2, static_cast<int>(at));
    const double f = at - i;
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", static_cast<int>(stops[i][0] + f * (stops[i + 1][0] - stops[i][0]) + 0.5),
                  static_cast<int>(stops[i][1] + f * (stops[i + 1][1] - stops[i][1]) + 0.5),
                  static_cast<int>(stops[i][2] + f * (stops[i + 1][2] - stops[i][2]) + 0.5));
    return text;
}

std::string Begin(int width, int height, const std::string& title) {
    const std::string w = std::to_string(width), h = std::to_string(height);
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + w + "\" height=\"" + h + "\" viewBox=\"0 0 " + w +
           " " + h + "\" font-family=\"sans-serif\" font-size=\"12\">\n<title>" + XmlEscape(title) +
           "</title>\n<rect x=\"0\" y=\"0\" width=\"" + w + "\" height=\"" + h + "\" fill=\"white\"/>\n";
}

std::string End() { return "</svg>\n"; }

}  // namespace svg

namespace {

bool EndsWithPng(const std::string& path) {
    if (path.size() < 4) return false;
    std::string suffix = path.substr(path.size() - 4);
    for (char& c : suffix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return suffix == ".png";
}

}  // namespace

int WritePicture(const std::string& path, const std::string& input, const std::string& svgText) {
    std::string rendered;
    if (EndsWithPng(path)) {
        std::string why;
        if (!RenderPng(svgText, rendered, why)) return Fail(path, why);
    }
    const std::string& picture = EndsWithPng(path) ? rendered : svgText;
    if (path == "-") {
        BinaryStdout();
        std::fwrite(picture.data(), 1, picture.size(), stdout);
        return FinishStdout() ? 0 : Fail("standard output", StdoutProblem());
    }
    gbnclient::OutputFile out;
    std::string why;
    if (!out.Begin(path, {input}, why)) return Fail(path, why);
    std::FILE* stream = out.stream(why);
    if (stream == nullptr) return Fail(path, why);
    if (std::fwrite(picture.data(), 1, picture.size(), stream) != picture.size())
        return Fail(path, std::string("cannot be written: ") + std::strerror(errno));
    if (!out.Commit(why)) return Fail(path, why);
    return 0;
}
