// What the plot and the map draw with: numbers for SVG, axis ticks, colours,
// and writing the picture where the user asked.
#pragma once

#include <string>

namespace svg {

// A coordinate with at most `decimals` decimals; never "nan" or "inf".
std::string Coord(double v, int decimals = 2);
// A tick label with `decimals` digits after the point; never "-0".
std::string Number(double v, int decimals);

struct Ticks {
    double first = 0, step = 1;
    int count = 0, decimals = 0;
};
// About six round steps over [lo, hi]; whole steps when `integral`.
Ticks NiceTicks(double lo, double hi, bool integral, int wanted = 6);
// A tick's label that fits: plain between 1e-4 and 1e6, else with an
// exponent ("2.5e+07"), with the digits the steps need.
std::string TickLabel(double v, const Ticks& ticks);

// The k-th of a set of colours told apart easily: ten chosen, then hues
// spread by the golden angle, so that no two near in order look alike.
std::string SeriesColour(int k);
// The k-th line style: solid for the first twenty, then dashes that differ.
std::string SeriesDash(int k);
// A colour of a perceptually even scale, t from 0 to 1, as "#rrggbb".
std::string ScaleColour(double t);

// The document's start: the root element with its size, a title, a white page.
std::string Begin(int width, int height, const std::string& title);
std::string End();

}  // namespace svg

// Writes a finished picture to `path`, or to standard output for "-"; the
// file named is replaced only once it is whole. `input` is the file the
// picture was made from, which must not be overwritten. The exit status.
int WritePicture(const std::string& path, const std::string& input, const std::string& picture);
