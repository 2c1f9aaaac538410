// What the plot and the map share beyond SVG itself: which values are
// missing (NaN, infinities and the dummies survey software writes), the
// extent and a sample of what is drawn, the colour stretch, and labels
// that never overlap.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "cli/commands.h"

// Values not drawn: not finite, or a dummy (-1e32 in a real field unless
// --null gives others). Counted, so that the user is told.
class Missing {
public:
    // --null VALUE..., refused when not a number; 0 or the usage status.
    int Parse(const Args& args, const char* command);
    // One stored value of a host type as a double, NaN when it is missing.
    double Value(const unsigned char* value, int hostType) const;
    // "N values not drawn ..." on standard error, when there were any.
    void Say(const std::string& file, const char* command) const;

private:
    std::vector<double> m_nulls;
    bool m_given = false;
    mutable int64_t m_notFinite = 0, m_dummies = 0;
};

struct Extent {
    double lo = std::numeric_limits<double>::infinity(), hi = -std::numeric_limits<double>::infinity();
    void Add(double v) {
        if (!(v >= lo)) lo = v;
        if (!(v <= hi)) hi = v;
    }
    bool empty() const { return !(lo <= hi); }
};

// Up to about a million values spread evenly over all that were added, for
// percentiles of any number of values in bounded memory.
class ValueSample {
public:
    void Add(double v);
    // The value below which `fraction` of the sample lies; NaN when empty.
    double Quantile(double fraction) const;

private:
    std::vector<double> m_values;
    uint64_t m_stride = 1, m_seen = 0;
};

// The colour scale's range: --range MIN,MAX, else 2 to 98 % of the values,
// so that one outlier does not paint everything one colour.
struct Stretch {
    double lo = 0, hi = 1;
    bool fixed = false;
    std::string how;
    int Parse(const Args& args, const char* command);
    void Fit(const ValueSample& sample);
    bool valid() const { return lo <= hi; }
    // Where `v` lies on the scale, 0 to 1, in `bins` steps (a bin's middle).
    double Bin(double v, int bins) const;
};

// Boxes of labels placed so far; a new one is placed only where it overlaps
// none and lies within the bounds.
class LabelPlacer {
public:
    LabelPlacer(double left, double top, double right, double bottom) : m_left(left), m_top(top), m_right(right), m_bottom(bottom) {}
    bool Place(double x, double y, double w, double h);

private:
    struct Box {
        double x, y, w, h;
    };
    double m_left, m_top, m_right, m_bottom;
    std::vector<Box> m_boxes;
};
