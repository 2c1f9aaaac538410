/*
 * Turns raw stored values into what a picture can draw. Missing::Parse has to run before Value,
 * because it fills the list of dummies Value compares against; Value counts what it rejects, and
 * Say reports those counts afterwards. ValueSample thins its input to a bounded set, from which
 * Stretch::Fit takes the colour range unless Stretch::Parse fixed one, and Bin then maps values
 * into that range. LabelPlacer stands apart and remembers the boxes it accepted.
 */
#include "cli/picture.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "cli/number_format.h"
#include "cli/report.h"
#include "cli/svg.h"
#include "cli/text.h"
#include "host/records.h"

namespace {

bool ParseReal(const std::string& text, double& out) {
    const char* end = text.data() + text.size();
    const std::from_chars_result r = std::from_chars(text.data(), end, out);
    // The whole text must be one finite number: "2.5x" stops short of the end, and "inf" or "nan",
    // which from_chars accepts, fail the last test.
    return r.ec == std::errc() && r.ptr == end && std::isfinite(out);
}

const double SURVEY_DUMMY = -1e32;

}  // namespace

int Missing::Parse(const Args& args, const char* command) {
    for (const std::string& text : args.All("--null")) {
        double v;
        if (!ParseReal(text, v))
            return UsageError(std::string(command) + ": --null needs a number, got '" + text + "'");
        m_nulls.push_back(v);
    }
    m_given = !m_nulls.empty();
    // The default joins the list only when no --null was given, so the user's values replace it.
    if (!m_given) m_nulls.push_back(SURVEY_DUMMY);
    return 0;
}

double Missing::Value(const unsigned char* p, int hostType) const {
    const double v = ValueAsDouble(p, hostType);
    if (!std::isfinite(v)) {
        ++m_notFinite;
        return std::numeric_limits<double>::quiet_NaN();
    }
    const bool real = hostType == HT_FLOAT32 || hostType == HT_FLOAT64;
    // the default dummy is a real's; a float32 holds it rounded
    if (m_given || real)
        for (double null : m_nulls)
            if (v == null || (hostType == HT_FLOAT32 && v == static_cast<double>(static_cast<float>(null)))) {
                ++m_dummies;
                return std::numeric_limits<double>::quiet_NaN();
            }
    return v;
}

void Missing::Say(const std::string& file, const char* command) const {
    if (m_notFinite + m_dummies == 0) return;
    std::string parts;
    if (m_notFinite > 0) parts = std::to_string(m_notFinite) + " NaN or infinite";
    if (m_dummies > 0) {
        std::string nulls;
        for (double v : m_nulls) {
            char text[NUMBER_CHARS];
            nulls += (nulls.empty() ? "" : " or ") + std::string(text, FormatNumber(text, v));
        }
        parts += (parts.empty() ? "" : ", ") + std::to_string(m_dummies) + " the dummy " + nulls;
    }
    std::fprintf(stderr, "gbn: %s: %s: %lld values not drawn (%s)\n", Printable(file).c_str(), command,
                 static_cast<long long>(m_notFinite + m_dummies), parts.c_str());
}

void ValueSample::Add(double v) {
    if (m_seen++ % m_stride != 0) return;
    m_values.push_back(v);
    if (m_values.size() < (size_t(1) << 20)) return;
    // keep every other one, and take every other one from now on
    size_t kept = 0;
    // Positions 0, 2, 4 and so on hold the values whose running count is a multiple of the doubled
    // stride, so old and new picks stay evenly spaced.
    for (size_t i = 0; i < m_values.size(); i += 2) m_values[kept++] = m_values[i];
    m_values.resize(kept);
    m_stride *= 2;
}

double ValueSample::Quantile(double fraction) const {
    if (m_values.empty()) return std::numeric_limits<double>::quiet_NaN();
    std::vector<double> v = m_values;
    // Nearest rank: with 101 values and fraction 0.02, 2.0 + 0.5 is cut to index 2.
    const size_t k = std::min(v.size() - 1, static_cast<size_t>(fraction * static_cast<double>(v.size() - 1) + 0.5));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k];
}

int Stretch::Parse(const Args& args, const char* command) {
    if (!args.Has("--range")) return 0;
    const std::string text = args.Get("--range");
    const size_t comma = text.find(',');
    if (comma == std::string::npos || !ParseReal(text.substr(0, comma), lo) || !ParseReal(text.substr(comma + 1), hi) ||
        !(lo < hi))
        return UsageError(std::string(command) + ": --range needs MIN,MAX with MIN below MAX, got '" + text + "'");
    fixed = true;
    char a[NUMBER_CHARS], b[NUMBER_CHARS];
    how = "--range " + std::string(a, FormatNumber(a, lo)) + "," + std::string(b, FormatNumber(b, hi));
    return 0;
}

void Stretch::Fit(const ValueSample& sample) {
    if (fixed) return;
    lo = sample.Quantile(0.02);
    hi = sample.Quantile(0.98);
    // An empty sample gives NaN for both, which fails this test; lo above hi then makes valid()
    // false.
    if (!(lo <= hi)) {
        lo = 1, hi = 0;  // nothing to stretch over
        return;
    }
    how = "2 to 98 % stretch";
}

double Stretch::Bin(double v, int bins) const {
    if (!(hi > lo)) return 0.5;
    const double t = (v - lo) / (hi - lo);
    // The top of the range falls one bin too far and is pulled back: 10 on 0 to 10 in 5 bins gives
    // 5, clamped to 4, so 0.9.
    const int bin = std::min(bins - 1, std::max(0, static_cast<int>(std::floor(t * bins))));
    return (bin + 0.5) / bins;
}

bool LabelPlacer::Place(double x, double y, double w, double h) {
    if (x < m_left || y < m_top || x + w > m_right || y + h > m_bottom) return false;
    // Strict comparisons let boxes that only share an edge stand side by side.
    for (const Box& b : m_boxes)
        if (x < b.x + b.w && b.x < x + w && y < b.y + b.h && b.y < y + h) return false;
    m_boxes.push_back({x, y, w, h});
    return true;
}
