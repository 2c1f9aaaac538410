/*
 * Picks which samples of long curves to keep and hands back their indices, never the values.
 * ProfileIndices cuts x into equal buckets and takes BucketPicks' choice for each curve in each
 * bucket. TrackIndices splits a track at its non-finite points, runs Simplify on each finite run,
 * then adds colour extremes between the kept points. Picks pile up unordered and repeated, so both
 * finish with SortUnique.
 */
#include "cli/view/decimate.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace gbnview {

namespace {

// A curve's first, last, lowest, highest and first NaN in [from, to).
void BucketPicks(const double* y, size_t from, size_t to, std::vector<size_t>& out) {
    // `to` stands for "none found", since it lies outside the half-open range; a bucket of NaN
    // alone leaves lo and hi there.
    size_t lo = to, hi = to, nan = to;
    for (size_t i = from; i < to; ++i) {
        const double v = y[i];
        if (std::isnan(v)) {
            if (nan == to) nan = i;
            continue;
        }
        if (lo == to || v < y[lo]) lo = i;
        if (hi == to || v > y[hi]) hi = i;
    }
    // Needs a non-empty range, which the caller grants by starting `to` at from + 1.
    out.push_back(from);
    out.push_back(to - 1);
    for (size_t i : {lo, hi, nan})
        if (i != to) out.push_back(i);
}

void SortUnique(std::vector<size_t>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

std::vector<size_t> ProfileIndices(const double* x, const std::vector<const double*>& ys, size_t n, size_t buckets) {
    std::vector<size_t> out;
    if (buckets == 0) buckets = 1;
    // Also catches n = 0, so x[0] below is read only with at least five points.
    if (n <= 4 * buckets) {
        out.resize(n);
        for (size_t i = 0; i < n; ++i) out[i] = i;
        return out;
    }
    const double x0 = x[0], span = x[n - 1] - x[0];
    out.reserve(buckets * 5 * ys.size());
    size_t from = 0;
    while (from < n) {
        // the bucket of x[from], and every point that falls in it
        size_t b = span > 0 ? static_cast<size_t>((x[from] - x0) / span * static_cast<double>(buckets)) : 0;
        // The last x gives exactly `buckets`: over 0 to 100 in 10 buckets, x = 100 gives 10 and is
        // clamped to 9.
        if (b >= buckets) b = buckets - 1;
        const double end = x0 + span * static_cast<double>(b + 1) / static_cast<double>(buckets);
        // At least one point is consumed per pass, so the loop ends even if rounding puts x[from]
        // at its bucket's end.
        size_t to = from + 1;
        while (to < n && (x[to] < end || b + 1 == buckets)) ++to;
        for (const double* y : ys) BucketPicks(y, from, to, out);
        from = to;
    }
    SortUnique(out);
    return out;
}

namespace {

// Cross product over length: a = (0,0), b = (4,0), p = (2,3) gives 12 / 4 = 3. When a and b
// coincide, as on a closed loop, it measures from a instead.
double Distance(const double* x, const double* y, size_t a, size_t b, size_t p) {
    const double dx = x[b] - x[a], dy = y[b] - y[a];
    const double len = std::hypot(dx, dy);
    if (len == 0) return std::hypot(x[p] - x[a], y[p] - y[a]);
    return std::fabs(dy * (x[p] - x[a]) - dx * (y[p] - y[a])) / len;
}

// Douglas-Peucker over [first, last], all points finite, on a stack so
// that a million-point line cannot overflow the call stack.
void Simplify(const double* x, const double* y, size_t first, size_t last, double tolerance, std::vector<size_t>& out) {
    out.push_back(first);
    out.push_back(last);
    std::vector<std::pair<size_t, size_t>> work{{first, last}};
    while (!work.empty()) {
        const auto [a, b] = work.back();
        work.pop_back();
        size_t far = a;
        // Below any distance, so `far` stays at a when no point lies between a and b.
        double farthest = -1;
        for (size_t p = a + 1; p < b; ++p) {
            const double d = Distance(x, y, a, b, p);
            if (d > farthest) {
                farthest = d;
                far = p;
            }
        }
        if (far == a || farthest <= tolerance) continue;
        out.push_back(far);
        work.push_back({a, far});
        work.push_back({far, b});
    }
}

bool Finite(const double* x, const double* y, size_t i) { return std::isfinite(x[i]) && std::isfinite(y[i]); }

}  // namespace

std::vector<size_t> TrackIndices(const double* x, const double* y, const double* colour, size_t n, double tolerance,
                                 double colourStep) {
    std::vector<size_t> out;
    size_t i = 0;
    while (i < n) {
        while (i < n && !Finite(x, y, i)) ++i;
        if (i == n) break;
        size_t j = i;
        while (j + 1 < n && Finite(x, y, j + 1)) ++j;
        Simplify(x, y, i, j, tolerance, out);
        i = j + 1;
    }
    SortUnique(out);
    if (colour == nullptr || out.size() < 2) return out;
    // the colour's lowest and highest in each stretch of `colourStep` along the track
    std::vector<size_t> picks;
    // Reads `out` by position, so the picks are kept apart and appended only after the loop.
    for (size_t k = 0; k + 1 < out.size(); ++k) {
        size_t lo = 0, hi = 0;
        bool any = false;
        double run = 0;
        for (size_t p = out[k] + 1; p < out[k + 1]; ++p) {
            if (!Finite(x, y, p)) continue;
            // Steps next to a non-finite point add no length.
            if (Finite(x, y, p - 1)) run += std::hypot(x[p] - x[p - 1], y[p] - y[p - 1]);
            if (!std::isnan(colour[p])) {
                if (!any || colour[p] < colour[lo]) lo = p;
                if (!any || colour[p] > colour[hi]) hi = p;
                any = true;
            }
            if (run >= colourStep && any) {
                picks.push_back(lo);
                picks.push_back(hi);
                any = false;
                run = 0;
            }
        }
        if (any) {
            picks.push_back(lo);
            picks.push_back(hi);
        }
    }
    out.insert(out.end(), picks.begin(), picks.end());
    SortUnique(out);
    return out;
}

}  // namespace gbnview
