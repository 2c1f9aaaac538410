// Fewer points that draw the same picture: tracks for a map, profiles for
// a plot. Both give indices into the caller's arrays, in order, so the
// caller sends the values it already has.
#pragma once

#include <cstddef>
#include <vector>

namespace gbnview {

// Indices of a profile y[0..n) worth drawing in `buckets` columns over x
// (rising): all of them when there are few, else each bucket's first, last,
// lowest and highest, and its first NaN so that a gap stays a gap. For
// several curves over one x, the union of each curve's choice.
std::vector<size_t> ProfileIndices(const double* x, const std::vector<const double*>& ys, size_t n, size_t buckets);

// Indices of a track (x, y) that keep its shape to within `tolerance`
// (Douglas-Peucker), its first and last point, the points either side of a
// non-finite one, and the lowest and highest of `colour` (when given) in
// each stretch of `colourStep` along the track between kept points, so
// that a colour change is not smoothed away.
std::vector<size_t> TrackIndices(const double* x, const double* y, const double* colour, size_t n, double tolerance,
                                 double colourStep);

}  // namespace gbnview
