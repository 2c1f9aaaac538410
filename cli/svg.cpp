/*
 * Supplies the text pieces of an SVG picture and writes the finished picture out. A drawing starts
 * with Begin, which leaves the root element open, and must be closed with End; coordinates, labels
 * and colours for the part between come as strings ready to insert. NiceTicks chooses the steps of
 * an axis, and TickLabel needs that same result to choose its digits. WritePicture takes the whole
 * document as one string and stores it as it is or as PNG.
 */
#include "cli/svg.h"

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/commands.h"
#include "cli/png.h"
#include "client/output_file.h"
#include "cli/report.h"
#include "cli/text.h"

namespace svg {

std::string Coord(double v, int decimals) {
    if (!std::isfinite(v)) v = 0;
    v = std::min(1e6, std::max(-1e6, v));  // far off the page is as good as a million pixels
    char text[48];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    std::string s = text;
    // "12.50" and "12.00" say no more than "12.5" and "12"
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    // A small negative such as -0.001 prints as "-0.00" and is trimmed to "-0", so the sign can
    // only be dropped here.
    return s == "-0" ? "0" : s;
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
    // An empty, reversed or overflowing span yields one tick at lo with the default step of 1; the
    // logarithm below needs a positive span.
    if (!(span > 0) || !std::isfinite(span)) {
        t.first = lo;
        t.count = 1;
        return t;
    }
    const double raw = span / wanted;
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    const double scaled = raw / magnitude;
    // For 0 to 97 with six wanted, raw is 16.17, magnitude 10 and scaled 1.617, so the step is 20
    // and the ticks are 0, 20, 40, 60 and 80.
    t.step = (scaled < 1.5 ? 1 : scaled < 3.5 ? 2 : scaled < 7.5 ? 5 : 10) * magnitude;
    if (integral && t.step < 1) t.step = 1;
    // The 1e-9 absorbs rounding in the division: 0.3 / 0.1 comes out just under 3, and a bare
    // floor would lose the last tick. The count can be 0, as for whole steps between 0.2 and 0.8.
    t.first = std::ceil(lo / t.step - 1e-9) * t.step;
    t.count = std::max(0, static_cast<int>(std::floor((hi - t.first) / t.step + 1e-9)) + 1);
    t.decimals = std::max(0, -static_cast<int>(std::floor(std::log10(t.step) + 1e-9)));
    return t;
}

std::string SeriesColour(int k) {
    static const char* const colours[] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd",
                                          "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf"};
    if (k >= 0 && k < 10) return colours[k];
    // hue by the golden angle, lightness in three steps
    const double h = std::fmod(static_cast<double>(k) * 137.50776, 360.0) / 60.0;
    // Lightness changes with each ten: 10 to 19 get 0.30, 20 to 29 get 0.55, 30 to 39 get 0.42.
    // The rest is the usual HSL to RGB conversion at a saturation of 0.75.
    const double l = (k / 10) % 3 == 0 ? 0.42 : (k / 10) % 3 == 1 ? 0.30 : 0.55, c = 0.75 * (1 - std::fabs(2 * l - 1));
    const double x = c * (1 - std::fabs(std::fmod(h, 2.0) - 1)), m = l - c / 2;
    double r = 0, g = 0, b = 0;
    const int sector = static_cast<int>(h) % 6;
    if (sector == 0) r = c, g = x;
    else if (sector == 1) r = x, g = c;
    else if (sector == 2) g = c, b = x;
    else if (sector == 3) g = x, b = c;
    else if (sector == 4) r = x, b = c;
    else r = c, b = x;
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", static_cast<int>((r + m) * 255 + 0.5), static_cast<int>((g + m) * 255 + 0.5),
                  static_cast<int>((b + m) * 255 + 0.5));
    return text;
}

std::string SeriesDash(int k) {
    static const char* const dashes[] = {"6 3", "2 3", "8 3 2 3", "12 4", "3 6"};
    return k < 20 ? std::string() : dashes[(k - 20) % 5];
}

std::string TickLabel(double v, const Ticks& t) {
    if (!std::isfinite(v)) return std::string();
    const double last = t.first + (t.count - 1) * t.step;
    // The outermost tick decides the notation for the whole axis, so that plain and exponent
    // labels do not mix. With steps of 5e6 up to 2.5e7 the exponents 7 and 6 differ by one, hence
    // one digit: "2.5e+07".
    const double widest = std::max(std::fabs(t.first), std::fabs(last));
    if (widest < 1e6 && (widest >= 1e-4 || widest == 0)) return Number(v, t.decimals);
    if (v == 0) return "0";
    // as many digits as tell one step from the next
    const int digits = std::min(12, std::max(0, static_cast<int>(std::floor(std::log10(widest))) -
                                                    static_cast<int>(std::floor(std::log10(t.step) + 1e-9))));
    char text[64];
    std::snprintf(text, sizeof text, "%.*e", digits, v);
    return text;
}

std::string ScaleColour(double t) {
    // stops of a viridis-like scale: dark blue through green to yellow
    static const double stops[][3] = {{68, 1, 84},    {72, 40, 120},  {62, 74, 137},  {49, 104, 142}, {38, 130, 142},
                                      {31, 158, 137}, {53, 183, 121}, {110, 206, 88}, {181, 222, 43}, {253, 231, 37}};
    const int n = sizeof stops / sizeof stops[0];
    // Negated so that NaN becomes 0 as well.
    if (!(t >= 0)) t = 0;
    if (t > 1) t = 1;
    const double at = t * (n - 1);
    // The cap keeps stop i + 1 inside the table when t is 1. For t 0.5, at is 4.5, i is 4 and f is
    // 0.5, which gives "#23908c".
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

int WritePicture(const std::string& path, const std::string& input, const std::string& picture) {
    const bool png = IsPngPath(path);
    if (path == "-") {
        BinaryStdout();
        std::fwrite(picture.data(), 1, picture.size(), stdout);
        return FinishStdout() ? 0 : Fail("standard output", StdoutProblem());
    }
    gbnclient::OutputFile out;
    std::string why;
    // Passing the input lets Begin refuse to overwrite it; a failure from here on returns before
    // Commit.
    if (!out.Begin(path, {input}, why)) return Fail(path, why);
    std::FILE* stream = out.stream(why);
    if (stream == nullptr) return Fail(path, why);
    if (png) {
        // The system's error text is added to the bare "cannot be written" alone; other reasons
        // stand as WritePng gave them.
        if (!WritePng(picture, stream, why))
            return Fail(path, why == "cannot be written" ? why + ": " + std::strerror(errno) : why);
    } else if (std::fwrite(picture.data(), 1, picture.size(), stream) != picture.size()) {
        return Fail(path, std::string("cannot be written: ") + std::strerror(errno));
    }
    if (!out.Commit(why)) return Fail(path, why);
    return 0;
}
