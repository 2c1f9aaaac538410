/*
 * Picks the channels that serve as a survey's x and y. The first coordinate class with at least
 * two single-value channels wins; only when no class has them does the list of name pairs decide.
 * The output is written only on success.
 */
#include "cli/axes.h"

#include <cctype>
#include <vector>

#include "gbn/core/class_table.h"

namespace {

// Coordinate classes, in the order a pair is taken from them.
const int COORDINATE_CLASSES[] = {0x23, 0x22, 0x21, 0x20};  // PCS, GCS, ECS, CS
const char* const NAME_PAIRS[][2] = {{"X", "Y"},     {"EASTING", "NORTHING"},  {"EAST", "NORTH"},
                                     {"LON", "LAT"}, {"LONGITUDE", "LATITUDE"}, {"LONG", "LAT"}};

std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

bool ByClass(const Survey& s, Axes& out) {
    const auto& channels = s.file.channels();
    for (int cls : COORDINATE_CLASSES) {
        std::vector<int> found;
        for (size_t i = 0; i < channels.size(); ++i)
            if (GbnClassCode(channels[i].Class().c_str()) == cls && channels[i].ValuesPerFid() == 1)
                found.push_back(static_cast<int>(i));
        // A lone channel makes no pair, so one PCS channel gives way to two GCS channels.
        if (found.size() < 2) continue;
        // of two, the one named like a northing is y; else file order
        int x = found[0], y = found[1];
        // For found {2, 5, 7} with 7 named NORTHING, y is 7 and x is 2; if 2 has that name, y is 2
        // and x is 5.
        for (int i : found)
            if (LooksNorthward(s.names[static_cast<size_t>(i)])) {
                y = i;
                x = i == found[0] ? found[1] : found[0];
                break;
            }
        out.x = x;
        out.y = y;
        out.how = std::string("by their CLASS ") + GbnClassName(cls);
        return true;
    }
    return false;
}

}  // namespace

bool NamesGeographic(const std::string& x, const std::string& y) {
    const std::string nx = Upper(x), ny = Upper(y);
    return (nx == "LON" || nx == "LONG" || nx == "LONGITUDE") && (ny == "LAT" || ny == "LATITUDE");
}

bool LooksNorthward(const std::string& name) {
    const std::string n = Upper(name);
    for (const auto& pair : NAME_PAIRS)
        if (n == pair[1]) return true;
    return n.compare(0, 1, "Y") == 0 || n.compare(0, 5, "NORTH") == 0 || n.compare(0, 3, "LAT") == 0;
}

bool FindAxes(const Survey& s, Axes& out) {
    if (ByClass(s, out)) return true;
    // Both names must come from the same pair, and earlier pairs win: X and Y go before LON and
    // LAT. Of duplicate names the first counts.
    for (const auto& pair : NAME_PAIRS) {
        int x = -1, y = -1;
        for (size_t i = 0; i < s.names.size(); ++i) {
            const std::string n = Upper(s.names[i]);
            if (n == pair[0] && x < 0) x = static_cast<int>(i);
            if (n == pair[1] && y < 0) y = static_cast<int>(i);
        }
        if (x >= 0 && y >= 0) {
            out.x = x;
            out.y = y;
            out.how = "by their names";
            return true;
        }
    }
    return false;
}
