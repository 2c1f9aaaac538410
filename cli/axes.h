// The coordinate channels of a survey, as the map and the viewer find them.
#pragma once

#include <string>

#include "cli/selection.h"

struct Axes {
    int x = -1, y = -1;
    std::string how;  // "by their CLASS PCS", "by their names"
};

// Two scalar channels of one coordinate class (PCS, then GCS, ECS, CS),
// else a pair of usual names (X/Y, EASTING/NORTHING, LON/LAT, ...).
bool FindAxes(const Survey& s, Axes& out);
// Whether a name reads like a northing or a latitude.
bool LooksNorthward(const std::string& name);
// Whether two names, in any case, are a longitude and a latitude.
bool NamesGeographic(const std::string& x, const std::string& y);
