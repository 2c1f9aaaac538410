// What the plot and the map draw with: numbers for SVG, axis ticks, colours,
// and writing the picture where the user asked.
#pragma once

#include <string>

namespace svg {

// A coordinate with two decimals; never "nan" or "inf", and never wider
// than the page could use.
std::string Coord(double v);
// A tick label with `decimals` digits after the point; never "-0".
std::string Number(double v, int decimals);

struct Ticks {
    double first = 0, step = 1;
    int count = 0, decimals = 0;
    bool exponent = false;  // outside 1e-4..1e6 labels read 1.5e7
};
// About six round steps over [lo, hi]; whole steps when `integral`.
Ticks NiceTicks(double lo, double hi, bool integral, int wanted = 6);
// The label of a tick value, in the notation the ticks call for.
std::string Label(const Ticks& ticks, double v);

// The k-th of a set of colours told apart easily (twenty), and its dash
// pattern ("" solid), so that curves past twenty differ in their lines.
const char* SeriesColour(int k);
const char* SeriesDashes(int k);
// A colour of a perceptually even scale, t from 0 to 1, as "#rrggbb".
std::string ScaleColour(double t);

// The document's start: the root element with its size, a title, a white page.
std::string Begin(int width, int height, const std::string& title);
std::string End();

}  // namespace svg

// Writes a finished picture to `path`, or to standard output for "-"; the
// file named is replaced only once it is whole. A path ending in .png (in
// any case) gets the picture rendered to PNG. `input` is the file the
// picture was made from, which must not be overwritten. The exit status.
int WritePicture(const std::string& path, const std::string& input, const std::string& picture);
