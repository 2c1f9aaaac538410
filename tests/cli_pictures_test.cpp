// The pictures of `gbn plot` and `gbn map` as a user makes them: surveys
// written as CSV and converted by `gbn convert`, the program run as a
// subprocess, every SVG parsed by xmllint and drawn by rsvg-convert.
#if defined(GBN_CLI_PATH) && !defined(_WIN32)

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "support/gbn_builder.h"
#include "support/run_program.h"

namespace {

using gbntest::ReadText;
using gbntest::TempDir;
using gbntest::WriteText;

struct Result {
    int status = -1;
    std::string out, err;
};

struct Point {
    double x, y;
};

class PicturesTest : public ::testing::Test {
protected:
    Result Exec(const std::string& program, const std::vector<std::string>& args) {
        const gbntest::RunResult r = gbntest::RunProgram(dir.dir(), program, args);
        return Result{r.status, r.out, r.err};
    }
    Result Gbn(const std::vector<std::string>& args) { return Exec(GBN_CLI_PATH, args); }

    // A GBN file made by `gbn convert` of the CSV, with a schema when given.
    std::string Survey(const std::string& name, const std::string& csv, const std::string& schema = "") {
        WriteText(dir.Path(name + ".csv"), csv);
        std::vector<std::string> args = {"convert", name + ".csv", name + ".gbn"};
        if (!schema.empty()) {
            WriteText(dir.Path(name + ".json"), schema);
            args.insert(args.end(), {"--schema", name + ".json"});
        }
        const Result r = Gbn(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return name + ".gbn";
    }

    // The picture parses as XML, draws without an error or a warning, and
    // holds no number that is not one. Returns its text.
    std::string ValidSvg(const std::string& name) {
        const std::string text = ReadText(dir.Path(name));
        EXPECT_FALSE(text.empty()) << name;
        const Result xml = Exec("/usr/bin/xmllint", {"--noout", name});
        EXPECT_EQ(xml.status, 0) << name << ": " << xml.err;
        EXPECT_EQ(xml.err, "") << name;
        const Result drawn = Exec("/usr/bin/rsvg-convert", {"--format=png", "-o", "drawn.png", name});
        EXPECT_EQ(drawn.status, 0) << name << ": " << drawn.err;
        EXPECT_EQ(drawn.err, "") << name;
        EXPECT_GT(ReadText(dir.Path("drawn.png")).size(), 1000u) << name;
        static const std::regex notANumber("(^|[^A-Za-z])(nan|inf)([^A-Za-z]|$)", std::regex::icase);
        EXPECT_FALSE(std::regex_search(text, notANumber)) << name;
        return text;
    }

    TempDir dir;
};

// The contents of every <text> element.
std::vector<std::string> Texts(const std::string& svg) {
    std::vector<std::string> out;
    for (size_t at = svg.find("<text"); at != std::string::npos; at = svg.find("<text", at + 1)) {
        const size_t from = svg.find('>', at) + 1;
        out.push_back(svg.substr(from, svg.find("</text>", from) - from));
    }
    return out;
}

bool AnyTextHas(const std::string& svg, const std::string& part) {
    for (const std::string& t : Texts(svg))
        if (t.find(part) != std::string::npos) return true;
    return false;
}

// The numbers among the texts of a group of labels (class="x-labels", ...).
std::vector<std::string> Labels(const std::string& svg, const std::string& group) {
    const size_t from = svg.find("<g class=\"" + group + "\"");
    if (from == std::string::npos) return {};
    return Texts(svg.substr(from, svg.find("</g>", from) - from));
}

std::string Joined(const std::vector<std::string>& texts) {
    std::string out;
    for (const std::string& t : texts) out += (out.empty() ? "" : " ") + t;
    return out;
}

// The value of attribute `name` in the first tag of `svg` from `at` on.
double Attribute(const std::string& svg, size_t at, const std::string& name) {
    const size_t p = svg.find(" " + name + "=\"", at);
    return p == std::string::npos ? -1 : std::atof(svg.c_str() + p + name.size() + 3);
}

// The points of the tracks' paths (absolute M and L), in the order drawn,
// with the stroke of each path.
struct Drawn {
    std::vector<Point> points;
    std::vector<std::string> strokes;  // of each point
};
Drawn TrackPoints(const std::string& svg) {
    Drawn out;
    const size_t group = svg.find("<g class=\"tracks\"");
    const size_t end = svg.find("</g>", group);
    for (size_t at = svg.find("<path ", group); at < end; at = svg.find("<path ", at + 1)) {
        const std::string tag = svg.substr(at, svg.find('>', at) - at);
        const size_t s = tag.find("stroke=\"");
        const std::string stroke = tag.substr(s + 8, tag.find('"', s + 8) - s - 8);
        const std::string d = tag.substr(tag.find(" d=\"") + 4);
        for (size_t i = 0; i < d.size() && d[i] != '"'; ++i) {
            if (d[i] != 'M' && d[i] != 'L') continue;
            Point p{0, 0};
            if (std::sscanf(d.c_str() + i + 1, "%lf,%lf", &p.x, &p.y) != 2) continue;
            out.points.push_back(p);
            out.strokes.push_back(stroke);
        }
    }
    return out;
}

double Ratio(const std::vector<Point>& pts) {
    double xLo = 1e9, xHi = -1e9, yLo = 1e9, yHi = -1e9;
    for (const Point& p : pts) xLo = std::min(xLo, p.x), xHi = std::max(xHi, p.x), yLo = std::min(yLo, p.y), yHi = std::max(yHi, p.y);
    return yHi > yLo ? (xHi - xLo) / (yHi - yLo) : 0;
}

// ---- on the Earth ----

// A box 0.2 degrees of longitude wide across the antimeridian and 0.1 of
// latitude high at 60 S: on the ground about as wide as it is high.
std::string AntimeridianCsv(const char* x, const char* y) {
    std::string csv = std::string("line,fid,") + x + "," + y + ",MAG\n";
    const double lons[] = {179.9, 179.95, 180.0, -179.95, -179.9};
    char row[128];
    for (int i = 0; i < 5; ++i) {
        std::snprintf(row, sizeof row, "1,%d,%.2f,-60,%d\n", i, lons[i], i);
        csv += row;
    }
    for (int i = 0; i < 5; ++i) {
        std::snprintf(row, sizeof row, "2,%d,179.9,%.3f,%d\n", 10 + i, -60 + 0.025 * i, i);
        csv += row;
    }
    return csv;
}

TEST_F(PicturesTest, GeographicMapsAreScaledByLatitudeUnwrappedAndNameTheirCrs) {
    struct Case {
        const char* name;
        const char* x;
        const char* y;
        std::string schema;
        const char* crs;  // in the caption, or none
    };
    const std::vector<Case> cases = {
        {"names", "LON", "LAT", "", nullptr},
        {"class", "E", "N",
         "{\"fields\":[{\"name\":\"E\",\"type\":18,\"attributes\":{\"CLASS\":\"GCS\",\"_PJ_NAME\":\"WGS 84\"}},"
         "{\"name\":\"N\",\"type\":18,\"attributes\":{\"CLASS\":\"GCS\",\"_PJ_NAME\":\"WGS 84\"}}]}",
         "WGS 84"},
    };
    for (const Case& c : cases) {
        const std::string gbn = Survey(c.name, AntimeridianCsv(c.x, c.y), c.schema);
        const Result r = Gbn({"map", gbn, "--field", "MAG", "-o", "map.svg"});
        ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
        const std::string svg = ValidSvg("map.svg");
        EXPECT_NEAR(Ratio(TrackPoints(svg).points), 2 * std::cos(59.95 * M_PI / 180), 0.03) << c.name;
        EXPECT_TRUE(AnyTextHas(svg, "cos")) << c.name << ": the caption says how x was scaled";
        if (c.crs) {
            EXPECT_TRUE(AnyTextHas(svg, "CRS") && AnyTextHas(svg, c.crs)) << c.name;
        }
        // the labels are longitudes, not 180.05
        const std::vector<std::string> labels = Labels(svg, "x-labels");
        EXPECT_GE(labels.size(), 2u);
        for (const std::string& l : labels) EXPECT_LE(std::fabs(std::atof(l.c_str())), 180.0) << l;
    }

    // projected coordinates are drawn as they are, and the caption says no scaling
    const std::string flat = Survey("flat", "line,fid,X,Y\n1,0,0,0\n1,1,200,0\n2,5,0,0\n2,6,0,100\n");
    ASSERT_EQ(Gbn({"map", flat, "-o", "flat.svg"}).status, 0);
    const std::string svg = ValidSvg("flat.svg");
    EXPECT_NEAR(Ratio(TrackPoints(svg).points), 2.0, 0.02);
    EXPECT_FALSE(AnyTextHas(svg, "cos"));
}

// ---- colours ----

double Max(const std::vector<std::string>& labels) {
    double m = -1e300;
    for (const std::string& l : labels) m = std::max(m, std::atof(l.c_str()));
    return m;
}

TEST_F(PicturesTest, TracksAreDrawnInFileOrderAndColouredByPercentilesOrTheRangeGiven) {
    // line 1 runs east, line 2 north across it; 200 values of 0..99, one of 1e6
    std::string csv = "line,fid,X,Y,V\n";
    for (int i = 0; i < 100; ++i) csv += "1," + std::to_string(i) + "," + std::to_string(i * 10) + ",500," + std::to_string(i) + "\n";
    for (int i = 0; i < 100; ++i)
        csv += "2," + std::to_string(200 + i) + ",500," + std::to_string(i * 10) + "," + (i == 50 ? "1000000" : std::to_string(99 - i)) + "\n";
    const std::string gbn = Survey("cross", csv);

    ASSERT_EQ(Gbn({"map", gbn, "--field", "V", "-o", "map.svg"}).status, 0);
    const std::string svg = ValidSvg("map.svg");
    const Drawn drawn = TrackPoints(svg);
    ASSERT_GT(drawn.points.size(), 20u);
    // every point of line 1 (one y) before every point of line 2 (one x), each in its order
    size_t firstOfTwo = 0;
    while (firstOfTwo < drawn.points.size() && std::fabs(drawn.points[firstOfTwo].y - drawn.points[0].y) < 0.01) ++firstOfTwo;
    ASSERT_GT(firstOfTwo, 2u);
    for (size_t i = 1; i < firstOfTwo; ++i) EXPECT_GE(drawn.points[i].x, drawn.points[i - 1].x);
    // and line 2's runs in its order, though the outlier half way along takes the colour of its start
    for (size_t i = firstOfTwo; i < drawn.points.size(); ++i) {
        EXPECT_NEAR(drawn.points[i].x, drawn.points[firstOfTwo].x, 0.01) << i;
        if (i > firstOfTwo) {
            EXPECT_LE(drawn.points[i].y, drawn.points[i - 1].y) << i;
        }
    }
    // the outlier does not take the scale: many colours, a bar up to about 98
    std::vector<std::string> colours = drawn.strokes;
    std::sort(colours.begin(), colours.end());
    EXPECT_GT(std::unique(colours.begin(), colours.end()) - colours.begin(), 20);
    EXPECT_LE(Max(Labels(svg, "colour-bar")), 100);
    EXPECT_NE(Joined(Labels(svg, "colour-bar")).find("2 to 98 %"), std::string::npos);
    EXPECT_FALSE(AnyTextHas(svg, "--range"));
    // and what it says fits the page: 10 px sans is under 6 px a character
    auto fits = [](const std::string& picture) {
        const double page = Attribute(picture, picture.find("<svg"), "width");
        const size_t bar = picture.find("<g class=\"colour-bar\">");
        const std::string barText = picture.substr(bar, picture.find("</g>", bar) - bar);
        for (size_t at = barText.find("<text"); at != std::string::npos; at = barText.find("<text", at + 1)) {
            const size_t from = barText.find('>', at) + 1;
            const double chars = static_cast<double>(barText.find('<', from) - from);
            EXPECT_LE(Attribute(barText, at, "x") + chars * 6, page) << barText.substr(from, barText.find('<', from) - from);
        }
    };
    fits(svg);
    ASSERT_EQ(Gbn({"map", gbn, "--field", "V", "--range", "-0.000123456,123456.789", "-o", "long.svg"}).status, 0);
    fits(ValidSvg("long.svg"));

    ASSERT_EQ(Gbn({"map", gbn, "--field", "V", "--range", "0,50", "-o", "range.svg"}).status, 0);
    const std::string ranged = ValidSvg("range.svg");
    EXPECT_EQ(Max(Labels(ranged, "colour-bar")), 50);
    EXPECT_NE(Joined(Labels(ranged, "colour-bar")).find("--range 0,50"), std::string::npos);
    for (const char* bad : {"50", "50,0", "a,b", "0,inf", "1,2,3"}) {
        const Result r = Gbn({"map", gbn, "--field", "V", "--range", bad});
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_NE(r.err.find("--range needs MIN,MAX"), std::string::npos) << r.err;
    }
    // a range of no colours is refused, not ignored
    const Result uncoloured = Gbn({"map", gbn, "--range", "0,1"});
    EXPECT_EQ(uncoloured.status, 2);
    EXPECT_NE(uncoloured.err.find("give --field"), std::string::npos) << uncoloured.err;
}

// ---- numbers ----

// A profile of 20 fids: `value(i)` at fid i.
template <class F>
std::string ProfileCsv(F value) {
    std::string csv = "line,fid,X,Y,V\n";
    for (int i = 0; i < 20; ++i)
        csv += "7," + std::to_string(i) + "," + std::to_string(i * 10) + "," + std::to_string(i % 3) + "," + value(i) + "\n";
    return csv;
}

TEST_F(PicturesTest, AxesAreLabelledOnTheValuesLeftAfterDummiesInTheNotationThatFits) {
    auto number = [](double v) {
        char text[40];
        std::snprintf(text, sizeof text, "%.17g", v);
        return std::string(text);
    };
    struct Case {
        const char* name;
        std::string csv;
        std::vector<std::string> extra;  // options
        double lo, hi;                   // every value label within
        const char* notation;            // "e" or "fixed"
        const char* said;                // on standard error
    };
    const std::vector<Case> cases = {
        {"dummies", ProfileCsv([&](int i) {
             return i == 3 || i == 9 ? "-1e32" : i == 5 ? "" : i == 11 ? "-99999" : number(100 + i);
         }),
         {"--null", "-99999", "--null", "-1e32"}, 95, 125, "fixed", "plot: 4 values not drawn"},
        {"float32", ProfileCsv([&](int i) { return i == 4 ? "-1e32" : number(100 + i); }), {}, 95, 125, "fixed",
         "plot: 1 values not drawn"},
        {"large", ProfileCsv([&](int i) { return number(1.5e9 + 5e7 * i); }), {}, 1.4e9, 2.5e9, "e", nullptr},
        {"small", ProfileCsv([&](int i) { return number(1e-6 + 2e-7 * i); }), {}, 0, 5.1e-6, "e", nullptr},
    };
    const std::regex exponent("-?[0-9](\\.[0-9]+)?e[-+]?[0-9]+|0"), fixed("-?[0-9]+(\\.[0-9]+)?");
    for (const Case& c : cases) {
        WriteText(dir.Path(std::string(c.name) + ".csv"), c.csv);
        std::vector<std::string> convert = {"convert", std::string(c.name) + ".csv", std::string(c.name) + ".gbn"};
        convert.insert(convert.end(), {"--type", std::string(c.name) == "float32" ? "V=float32" : "V=float64"});
        const Result made = Gbn(convert);
        ASSERT_EQ(made.status, 0) << c.name << ": " << made.err;
        std::vector<std::string> args = {"plot", std::string(c.name) + ".gbn", "--field", "V", "--line", "7", "-o", "p.svg"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const Result r = Gbn(args);
        ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
        if (c.said) {
            EXPECT_NE(r.err.find(c.said), std::string::npos) << c.name << ": " << r.err;
        } else {
            EXPECT_EQ(r.err, "") << c.name;
        }
        const std::string svg = ValidSvg("p.svg");
        const std::vector<std::string> labels = Labels(svg, "value-labels");
        EXPECT_GE(labels.size(), 3u) << c.name;
        for (const std::string& l : labels) {
            EXPECT_TRUE(std::regex_match(l, std::string(c.notation) == "e" ? exponent : fixed)) << c.name << ": " << l;
            EXPECT_LE(l.size(), 8u) << c.name << ": " << l;
            const double v = std::atof(l.c_str());
            EXPECT_GE(v, c.lo) << c.name << ": " << l;
            EXPECT_LE(v, c.hi) << c.name << ": " << l;
        }
    }

    // a dummy coordinate is left out of the map, not drawn at -1e32
    const std::string gbn = Survey("coords", ProfileCsv([&](int i) { return number(i); }) + "8,50,-1e32,1,0\n8,51,100,1,0\n");
    const Result r = Gbn({"map", gbn, "-o", "m.svg"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("map: 1 values not drawn"), std::string::npos) << r.err;
    const std::string svg = ValidSvg("m.svg");
    for (const std::string& l : Labels(svg, "x-labels")) EXPECT_LE(std::fabs(std::atof(l.c_str())), 1000) << l;
    EXPECT_EQ(Gbn({"plot", gbn, "--field", "V", "--line", "7", "--null", "x"}).status, 2);

    // values at the ends of the doubles, and a survey of one point, still make pictures
    const std::vector<std::string> extremes = {"line,fid,X,Y,V\n1,0,1e308,0,1e308\n1,1,-1e308,1,-1e308\n1,2,0,2,5\n",
                                               "line,fid,X,Y,V\n1,0,1e-300,0,1e-310\n1,1,2e-300,1e-300,2e-310\n",
                                               "line,fid,X,Y,V\n1,0,5,5,7.5\n"};
    for (size_t i = 0; i < extremes.size(); ++i) {
        const std::string path = Survey("extreme" + std::to_string(i), extremes[i]);
        for (const std::vector<std::string>& args : {std::vector<std::string>{"map", path, "--field", "V", "-o", "x.svg"},
                                                     {"plot", path, "--field", "V", "--line", "1", "-o", "x.svg"},
                                                     {"plot", path, "--field", "V", "--line", "1", "--distance", "-o", "x.svg"}}) {
            const Result made = Gbn(args);
            ASSERT_EQ(made.status, 0) << extremes[i] << args[0] << ": " << made.err;
            ValidSvg("x.svg");
        }
    }
}

// ---- labels ----

TEST_F(PicturesTest, LineLabelsNeverOverlap) {
    // forty lines 1 m apart and 100 m long: their ends lie closer than a label is high
    std::string csv = "line,fid,X,Y\n";
    for (int l = 0; l < 40; ++l)
        for (int i = 0; i < 3; ++i)
            csv += std::to_string(100 + l) + "," + std::to_string(l * 10 + i) + "," + std::to_string(i * 50) + "," + std::to_string(l) + "\n";
    ASSERT_EQ(Gbn({"map", Survey("dense", csv), "-o", "m.svg"}).status, 0);
    const std::string svg = ValidSvg("m.svg");
    const size_t group = svg.find("<g class=\"line-labels\"");
    const std::string labels = svg.substr(group, svg.find("</g>", group) - group);
    struct Box {
        double x0, y0, x1, y1;
    };
    std::vector<Box> boxes;
    for (size_t at = labels.find("<text"); at != std::string::npos; at = labels.find("<text", at + 1)) {
        const double x = Attribute(labels, at, "x"), y = Attribute(labels, at, "y");
        // digits of 10 px sans are 5.6 px wide, and 10 px high at most
        boxes.push_back({x - 1.5 * 5.6, y - 5, x + 1.5 * 5.6, y + 5});
    }
    EXPECT_GE(boxes.size(), 6u);
    EXPECT_LT(boxes.size(), 80u) << "some labels are left out";
    for (size_t i = 0; i < boxes.size(); ++i)
        for (size_t j = i + 1; j < boxes.size(); ++j)
            EXPECT_FALSE(boxes[i].x0 < boxes[j].x1 && boxes[j].x0 < boxes[i].x1 && boxes[i].y0 < boxes[j].y1 &&
                         boxes[j].y0 < boxes[i].y1)
                << i << " and " << j;
}

TEST_F(PicturesTest, OverlaysStayDistinctAndTheLegendKeepsOffTheData) {
    // 25 lines; A zigzags over the whole frame, B rises from one corner to the other
    std::string csv = "line,fid,X,Y,A,B\n";
    for (int l = 0; l < 25; ++l)
        for (int i = 0; i < 200; ++i)
            csv += std::to_string(l + 1) + "," + std::to_string(l * 1000 + i) + "," + std::to_string(i * 30) + "," +
                   std::to_string(i * 40) + "," + std::to_string((i + l) % 2) + "," + std::to_string(i) + "\n";
    const std::string gbn = Survey("many", csv);
    std::vector<std::string> args = {"plot", gbn, "--field", "A", "-o", "all.svg"};
    for (int l = 0; l < 25; ++l) args.insert(args.end(), {"--line", std::to_string(l + 1)});
    ASSERT_EQ(Gbn(args).status, 0);
    const std::string all = ValidSvg("all.svg");
    std::vector<std::string> styles;
    for (size_t at = all.find("<polyline"); at != std::string::npos; at = all.find("<polyline", at + 1)) {
        const std::string tag = all.substr(at, all.find("points", at) - at);
        const size_t stroke = tag.find("stroke=\"") + 8, dash = tag.find("stroke-dasharray=\"");
        styles.push_back(tag.substr(stroke, 7) + (dash == std::string::npos ? "" : tag.substr(dash)));
    }
    ASSERT_EQ(styles.size(), 25u);
    std::sort(styles.begin(), styles.end());
    EXPECT_EQ(std::unique(styles.begin(), styles.end()), styles.end()) << "two curves drawn alike";

    struct Case {
        const char* field;
        bool outside;
    };
    for (const Case& c : {Case{"A", true}, Case{"B", false}}) {
        ASSERT_EQ(Gbn({"plot", gbn, "--field", c.field, "--line", "1", "--line", "2", "-o", "two.svg"}).status, 0);
        const std::string svg = ValidSvg("two.svg");
        const size_t frame = svg.find("<rect", svg.find("<rect") + 1);  // after the page's
        const double right = Attribute(svg, frame, "x") + Attribute(svg, frame, "width");
        const double legend = Attribute(svg, svg.find("<g class=\"legend\">"), "x");
        EXPECT_EQ(legend >= right, c.outside) << c.field << ": legend at " << legend << ", frame to " << right;
        EXPECT_EQ(Attribute(svg, svg.find("<svg"), "width") > 960, c.outside) << c.field;
    }
}

TEST_F(PicturesTest, ProfilesAlongTheDistanceFromTheCoordinates) {
    struct Case {
        const char* name;
        std::string csv;
        double lo, hi;  // the largest label
    };
    const std::vector<Case> cases = {
        // steps of 50 m (30 across, 40 up)
        {"steps", "line,fid,X,Y,V\n1,10,0,0,1\n1,11,30,40,2\n1,12,60,80,3\n1,13,90,120,2\n", 140, 150},
        // a degree of latitude is 111.2 km
        {"degrees", "line,fid,LON,LAT,V\n1,0,0,0,1\n1,1,0,0.5,2\n1,2,0,1,3\n", 100000, 111200},
        // named in another case, as the map takes them
        {"lower", "line,fid,longitude,latitude,V\n1,0,0,0,1\n1,1,0,0.5,2\n1,2,0,1,3\n", 100000, 111200},
    };
    for (const Case& c : cases) {
        const Result r = Gbn({"plot", Survey(c.name, c.csv), "--field", "V", "--line", "1", "--distance", "-o", "d.svg"});
        ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
        const std::string svg = ValidSvg("d.svg");
        const std::vector<std::string> labels = Labels(svg, "fid-labels");
        ASSERT_GE(labels.size(), 3u) << c.name;
        EXPECT_GE(Max(labels), c.lo) << c.name;
        EXPECT_LE(Max(labels), c.hi) << c.name;
        EXPECT_TRUE(AnyTextHas(svg, "distance along the line")) << c.name;
    }
    const Result none = Gbn({"plot", Survey("bare", "line,fid,V\n1,0,1\n1,1,2\n"), "--field", "V", "--line", "1", "--distance"});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("--distance needs coordinates"), std::string::npos) << none.err;
}

// ---- any size ----

TEST_F(PicturesTest, TracksAreDrawnToThePicturesResolutionKeepingTurnsAndColourChanges) {
    // 300 lines of 700 fids across the map, each value a new colour, positions with a jitter far below a pixel
    std::string csv = "line,fid,X,Y,V\n";
    uint32_t seed = 12345;
    auto next = [&]() { return (seed = seed * 1664525u + 1013904223u) >> 8; };
    char row[96];
    for (int l = 0; l < 300; ++l)
        for (int i = 0; i < 700; ++i) {
            std::snprintf(row, sizeof row, "%d,%d,%d,%.2f,%u\n", l + 1, l * 1000 + i, i * 3, l * 7 + (next() % 40) / 100.0,
                          next() % 1000);
            csv += row;
        }
    ASSERT_EQ(Gbn({"map", Survey("big", csv), "--field", "V", "-o", "big.svg"}).status, 0);
    const std::string big = ValidSvg("big.svg");
    EXPECT_LT(big.size(), 2000000u);
    EXPECT_GT(TrackPoints(big).points.size(), 2000u) << "the colours still change along the lines";

    // an L and back, its value stepping half way along the first leg
    std::string l = "line,fid,X,Y,V\n";
    int fid = 0;
    for (int i = 0; i <= 100; ++i) l += "1," + std::to_string(fid++) + "," + std::to_string(i) + ",0," + (i < 50 ? "0" : "9") + "\n";
    for (int i = 1; i <= 100; ++i) l += "1," + std::to_string(fid++) + ",100," + std::to_string(i) + ",9\n";
    ASSERT_EQ(Gbn({"map", Survey("ell", l), "--field", "V", "-o", "ell.svg"}).status, 0);
    const Drawn ell = TrackPoints(ValidSvg("ell.svg"));
    ASSERT_FALSE(ell.points.empty());
    EXPECT_LE(ell.points.size(), 8u) << "a straight run is drawn as its ends";
    double right = -1e9, bottom = -1e9, left = 1e9;
    for (const Point& p : ell.points) right = std::max(right, p.x), bottom = std::max(bottom, p.y), left = std::min(left, p.x);
    bool corner = false;
    for (const Point& p : ell.points) corner = corner || (std::fabs(p.x - right) < 1 && std::fabs(p.y - bottom) < 1);
    EXPECT_TRUE(corner) << "the turn is drawn";
    // two colours, changing half way along the first leg
    size_t change = 0;
    while (change < ell.strokes.size() && ell.strokes[change] == ell.strokes[0]) ++change;
    ASSERT_LT(change, ell.strokes.size());
    for (size_t i = change; i < ell.strokes.size(); ++i) EXPECT_EQ(ell.strokes[i], ell.strokes[change]);
    EXPECT_NEAR(ell.points[change].x, (left + right) / 2, (right - left) * 0.02);
}

}  // namespace

#endif
