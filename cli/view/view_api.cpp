/*
 * Turns one open survey into JSON text for the viewer's page. Each public method takes m_lock for
 * its whole run, checks its arguments, reads values through LoadLine and builds the reply by
 * appending to a string. LoadLine and Extent take no lock themselves and count on the caller
 * holding it. Map and Profile pass the loaded values to the index pickers and write only the
 * chosen points, while Stats reads every value of its line. The axes are found once, in the
 * constructor, and the map's extent is kept after its first success.
 */
#include "cli/view/view_api.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <new>

#include "cli/text.h"
#include "cli/view/decimate.h"
#include "client/text_codes.h"
#include "gbn/core/format.h"

namespace gbnview {

namespace {

// Marks a value that is absent; Num writes it as null.
const double NaN = std::numeric_limits<double>::quiet_NaN();

// Coordinates need ten digits (UTM eastings to the centimetre), values seven.
void Num(std::string& out, double v, int digits) {
    // JSON has no form for NaN or infinity, so both become null and the page sees a gap.
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    char text[40];
    std::snprintf(text, sizeof text, "%.*g", digits, v);
    out += text;
}

// Writes v at the indices in `at`, in that order. Arrays written with the same `at` stay aligned,
// which is how x, y and values match up point by point.
void Nums(std::string& out, const std::vector<double>& v, const std::vector<size_t>& at, int digits) {
    out += '[';
    for (size_t k = 0; k < at.size(); ++k) {
        if (k) out += ',';
        Num(out, v[at[k]], digits);
    }
    out += ']';
}

std::string Trim(const std::string& s) {
    const size_t a = s.find_first_not_of(' ');
    // For "  a b " the first non-blank is at 2 and the last at 4, so three characters from 2 give
    // "a b". Text of blanks alone gives an empty string.
    return a == std::string::npos ? std::string() : s.substr(a, s.find_last_not_of(' ') - a + 1);
}

// Converts before quoting: the second byte of a GBK character can equal a backslash, which quoting
// the raw bytes would take for one.
std::string Text(const std::string& gbk) { return JsonQuote(gbnclient::GbkToUtf8(gbk.c_str())); }

}  // namespace

Reply ErrorReply(int status, const std::string& text) { return Reply{status, "{\"error\":" + JsonQuote(text) + "}"}; }

// When no axes are found, Info reports them as null and Map answers 404.
ViewApi::ViewApi(Survey& survey) : m_survey(survey) { m_hasAxes = FindAxes(survey, m_axes); }

// Reads fids from..to, both included, into one vector per channel, in the order of `channels`. The
// caller must hold m_lock and pass from <= to, since the count sizes the buffers. On failure `why`
// holds the text for the reply.
bool ViewApi::LoadLine(int line, const std::vector<int>& channels, int64_t from, int64_t to,
                       std::vector<std::vector<double>>& out, std::string& why) {
    const gbn::core::File& file = m_survey.file;
    const int64_t fids = to - from + 1;
    out.assign(channels.size(), std::vector<double>());
    std::vector<gbn::core::Destination> into(channels.size());
    for (size_t i = 0; i < channels.size(); ++i) {
        const int64_t per = file.channels()[static_cast<size_t>(channels[i])].ValuesPerFid();
        // Starts as NaN, so a value that Load leaves unwritten shows as a gap and not as zero.
        out[i].assign(static_cast<size_t>(fids * per), NaN);
        // Points into out[i], so `out` must not be resized before Load returns. The size is given
        // in bytes.
        into[i] = gbn::core::Destination{channels[i], out[i].data(), static_cast<int64_t>(out[i].size() * sizeof(double)),
                                         gbn::core::HOST_FLOAT64};
    }
    gbn::core::Error error;
    if (m_survey.file.Load(line, into.data(), static_cast<int>(into.size()), gbn::core::FidRange{from, to}, error))
        return true;
    why = "line " + LineName(file.lines()[static_cast<size_t>(line)]) + ": error " + std::to_string(error.code) + ": " +
          gbnclient::GbkToUtf8(error.text);
    // A negative position means there is none to report.
    if (error.position >= 0) why += " (at byte " + std::to_string(error.position) + ")";
    return false;
}

Reply ViewApi::Info() {
    std::lock_guard<std::mutex> hold(m_lock);
    const gbn::core::File& file = m_survey.file;
    std::string out = "{\"file\":" + JsonQuote(m_survey.path);
    out += ",\"date\":" + Text(Trim(file.Date())) + ",\"time\":" + Text(Trim(file.Time())) + ",\"database\":" + Text(Trim(file.Database()));
    out += ",\"rows\":" + std::to_string(file.rows()) + ",\"lineCount\":" + std::to_string(file.lines().size());
    out += ",\"flightCount\":" + std::to_string(file.flights().size()) + ",\"channels\":[";
    for (size_t i = 0; i < file.channels().size(); ++i) {
        const gbn::core::Channel& c = file.channels()[i];
        if (i) out += ',';
        out += "{\"name\":" + JsonQuote(m_survey.names[i]) + ",\"type\":" + JsonQuote(HostTypeName(c.hostType));
        out += ",\"hits\":" + std::to_string(c.hitsPerFid) + ",\"width\":" + std::to_string(c.arrayWidth);
        out += ",\"class\":" + Text(c.Class()) + ",\"units\":" + Text(c.Units()) + ",\"label\":" + Text(c.Label());
        out += ",\"attributes\":{";
        bool first = true;
        // Class, units and label have their own keys above; this loop lists slots 3 and up,
        // leaving out the empty ones.
        for (int slot = 3; slot < gbn::core::ATTR_SLOTS; ++slot) {
            const std::string v = c.Attribute(slot);
            if (v.empty()) continue;
            out += std::string(first ? "" : ",") + JsonQuote(GBN_ATTR_KEYWORDS[slot]) + ":" + Text(v);
            first = false;
        }
        out += "}}";
    }
    out += "],\"axes\":";
    if (m_hasAxes) {
        const gbn::core::Channel& x = file.channels()[static_cast<size_t>(m_axes.x)];
        out += "{\"x\":" + JsonQuote(m_survey.names[static_cast<size_t>(m_axes.x)]) + ",\"y\":" +
               JsonQuote(m_survey.names[static_cast<size_t>(m_axes.y)]) + ",\"how\":" + JsonQuote(m_axes.how) +
               ",\"crs\":" + Text(x.Attribute(5)) + "}";
    } else {
        out += "null";
    }
    return Reply{200, out + "}"};
}

// "i" is the line's index in the file, not its number; Map repeats it, and Profile and Stats take
// it as their `line`.
Reply ViewApi::Lines() {
    std::lock_guard<std::mutex> hold(m_lock);
    const gbn::core::File& file = m_survey.file;
    std::string out = "[";
    for (size_t i = 0; i < file.lines().size(); ++i) {
        const gbn::core::Line& l = file.lines()[i];
        if (i) out += ',';
        out += "{\"i\":" + std::to_string(i) + ",\"name\":" + JsonQuote(LineName(l)) + ",\"number\":" +
               std::to_string(l.number) + ",\"type\":" + std::to_string(l.lineType) + ",\"flight\":" +
               std::to_string(l.flight) + ",\"date\":" + std::to_string(m_survey.LineDate(l)) + ",\"rows\":" +
               std::to_string(l.rows) + ",\"startFid\":" + std::to_string(l.startFid) + ",\"endFid\":" +
               std::to_string(l.endFid) + "}";
    }
    return Reply{200, out + "]"};
}

// The first call loads both coordinates of every line that has rows; later calls copy the kept
// box. A failed load returns before m_haveExtent is set, so the next call tries again.
bool ViewApi::Extent(double box[4], std::string& why) {
    if (!m_haveExtent) {
        // Minimum x and y, then maximum x and y. Starting inside out lets the first finite point
        // set all four; with no such point they stay infinite and go out as null.
        double b[4] = {INFINITY, INFINITY, -INFINITY, -INFINITY};
        std::vector<std::vector<double>> xy;
        for (size_t i = 0; i < m_survey.file.lines().size(); ++i) {
            const gbn::core::Line& l = m_survey.file.lines()[i];
            if (l.rows == 0) continue;
            if (!LoadLine(static_cast<int>(i), {m_axes.x, m_axes.y}, l.startFid, l.endFid, xy, why)) return false;
            for (size_t k = 0; k < xy[0].size(); ++k) {
                // A point counts only when both coordinates are finite, so a lone good x cannot
                // stretch the box.
                if (!std::isfinite(xy[0][k]) || !std::isfinite(xy[1][k])) continue;
                b[0] = std::min(b[0], xy[0][k]);
                b[1] = std::min(b[1], xy[1][k]);
                b[2] = std::max(b[2], xy[0][k]);
                b[3] = std::max(b[3], xy[1][k]);
            }
        }
        std::copy(b, b + 4, m_extent);
        m_haveExtent = true;
    }
    std::copy(m_extent, m_extent + 4, box);
    return true;
}

// Loads one line at a time, so `v` holds a single line's values however large the survey is. The
// extent must come first, since the tolerance for every line derives from it.
Reply ViewApi::Map(const std::string& channel, int width) {
    std::lock_guard<std::mutex> hold(m_lock);
    if (!m_hasAxes) return ErrorReply(404, "no coordinate channels: none of class PCS or GCS, nor named X/Y, EASTING/NORTHING or LON/LAT");
    int colour = -1;
    if (!channel.empty()) {
        colour = FindChannel(m_survey, channel);
        if (colour < 0) return ErrorReply(404, "no channel named '" + channel + "'");
        // The colour is read with the same indices as x and y, which holds only with one value per
        // fid.
        if (m_survey.file.channels()[static_cast<size_t>(colour)].ValuesPerFid() != 1)
            return ErrorReply(400, "channel '" + channel + "' has more than one value per fid");
    }
    std::string why;
    double box[4];
    if (!Extent(box, why)) return ErrorReply(500, why);
    // For an extent of 20000 by 10000 and a width of 1000, a pixel is 20 units, the tolerance
    // 20000 / 2000 = 10 and the colour step 120. With no finite point the span is minus infinity
    // and the tolerance falls to 0.
    const double span = std::max(box[2] - box[0], box[3] - box[1]);
    // half a pixel of the whole map; the colour sampled every six pixels
    const double tolerance = std::isfinite(span) ? span / (std::max(width, 100) * 2.0) : 0;
    std::string out = "{\"extent\":[";
    for (int k = 0; k < 4; ++k) {
        if (k) out += ',';
        Num(out, box[k], 10);
    }
    out += "],\"lines\":[";
    // This order fixes what v holds below: v[0] is x, v[1] is y and v[2], when asked for, the
    // colour.
    std::vector<int> picks{m_axes.x, m_axes.y};
    if (colour >= 0) picks.push_back(colour);
    std::vector<std::vector<double>> v;
    bool first = true;
    for (size_t i = 0; i < m_survey.file.lines().size(); ++i) {
        const gbn::core::Line& l = m_survey.file.lines()[i];
        if (l.rows == 0) continue;
        if (!LoadLine(static_cast<int>(i), picks, l.startFid, l.endFid, v, why)) return ErrorReply(500, why);
        const std::vector<size_t> at =
            TrackIndices(v[0].data(), v[1].data(), colour >= 0 ? v[2].data() : nullptr, v[0].size(), tolerance,
                         tolerance * 12);
        // A line without a single finite point is left out of the reply.
        if (at.empty()) continue;
        out += std::string(first ? "" : ",") + "{\"i\":" + std::to_string(i) + ",\"f\":[";
        // Rows follow the fids one by one, so index 5 on a line starting at fid 100 is fid 105.
        for (size_t k = 0; k < at.size(); ++k) out += (k ? "," : "") + std::to_string(l.startFid + static_cast<int64_t>(at[k]));
        out += "],\"x\":";
        Nums(out, v[0], at, 10);
        out += ",\"y\":";
        Nums(out, v[1], at, 10);
        if (colour >= 0) {
            out += ",\"v\":";
            Nums(out, v[2], at, 7);
        }
        out += '}';
        first = false;
    }
    return Reply{200, out + "]}"};
}

// All channels share one choice of points, so the reply carries a single "x" array and each series
// has exactly its length. One unknown channel name fails the whole request.
Reply ViewApi::Profile(const ProfileAsk& ask) {
    std::lock_guard<std::mutex> hold(m_lock);
    const gbn::core::File& file = m_survey.file;
    if (ask.line < 0 || static_cast<size_t>(ask.line) >= file.lines().size()) return ErrorReply(404, "no such line");
    const gbn::core::Line& l = file.lines()[static_cast<size_t>(ask.line)];
    std::vector<int> channels;
    for (const std::string& name : ask.channels) {
        const int c = FindChannel(m_survey, name);
        if (c < 0) return ErrorReply(404, "no channel named '" + name + "'");
        channels.push_back(c);
    }
    // On a line of fids 100 to 200, asking 150 to 900 gives 150 to 200. Asking 300 to 400 gives
    // from = 300 and to = 200, which the test below answers as an empty range.
    const int64_t from = std::max<int64_t>(ask.from, l.startFid), to = std::min<int64_t>(ask.to, l.endFid);
    std::string out = "{\"line\":" + std::to_string(ask.line) + ",\"from\":" + std::to_string(from) +
                      ",\"to\":" + std::to_string(to);
    if (l.rows == 0 || from > to) return Reply{200, out + ",\"total\":0,\"raw\":true,\"x\":[],\"channels\":[]}"};
    std::vector<std::vector<double>> v;
    std::string why;
    if (!LoadLine(ask.line, channels, from, to, v, why)) return ErrorReply(500, why);
    // At least 1 here, because from <= to, so dividing by it below is sound.
    const size_t n = static_cast<size_t>(to - from + 1);
    // every value of every channel as a curve over the fids; one choice of points for all
    std::vector<std::vector<double>> curves;
    std::vector<size_t> curvesOf;
    for (size_t c = 0; c < channels.size(); ++c) {
        const size_t per = v[c].size() / n;
        curvesOf.push_back(per);
        for (size_t k = 0; k < per; ++k) {
            std::vector<double> curve(n);
            // LoadLine's values lie row by row: with three values per fid, value 1 of row 2 is at
            // 2 * 3 + 1 = 7.
            for (size_t r = 0; r < n; ++r) curve[r] = v[c][r * per + k];
            curves.push_back(std::move(curve));
        }
    }
    std::vector<double> fids(n);
    for (size_t r = 0; r < n; ++r) fids[r] = static_cast<double>(from + static_cast<int64_t>(r));
    // Taken only once `curves` is complete; the pointers lead into its vectors, which must stay
    // unchanged until the indices are chosen.
    std::vector<const double*> ys;
    for (const auto& curve : curves) ys.push_back(curve.data());
    const std::vector<size_t> at = ProfileIndices(fids.data(), ys, n, static_cast<size_t>(std::max(ask.width, 10)));
    // "raw" tells the page that every row is present and nothing was thinned out.
    out += ",\"total\":" + std::to_string(n) + ",\"raw\":" + (at.size() == n ? "true" : "false") + ",\"x\":";
    // Twelve digits keep whole fids exact up to 999999999999; the seven used for values would
    // round long ones.
    Nums(out, fids, at, 12);
    out += ",\"channels\":[";
    // Runs on across channels, because the curves were stored channel after channel; curvesOf says
    // how many belong to each.
    size_t next = 0;
    for (size_t c = 0; c < channels.size(); ++c) {
        out += std::string(c ? "," : "") + "{\"name\":" + JsonQuote(m_survey.names[static_cast<size_t>(channels[c])]) +
               ",\"series\":[";
        for (size_t k = 0; k < curvesOf[c]; ++k, ++next) {
            if (k) out += ',';
            Nums(out, curves[next], at, 7);
        }
        out += "]}";
    }
    return Reply{200, out + "]}"};
}

// Loads the channels one by one, so memory holds a single channel of the line at a time.
Reply ViewApi::Stats(int line) {
    std::lock_guard<std::mutex> hold(m_lock);
    const gbn::core::File& file = m_survey.file;
    if (line < 0 || static_cast<size_t>(line) >= file.lines().size()) return ErrorReply(404, "no such line");
    const gbn::core::Line& l = file.lines()[static_cast<size_t>(line)];
    std::string out = "{\"line\":" + std::to_string(line) + ",\"channels\":[";
    bool first = true;
    for (size_t c = 0; c < file.channels().size(); ++c) {
        // Channels with several values per fid are left out, and a line without rows gives an
        // empty list.
        if (file.channels()[c].ValuesPerFid() != 1 || l.rows == 0) continue;
        std::vector<std::vector<double>> v;
        std::string why;
        if (!LoadLine(line, {static_cast<int>(c)}, l.startFid, l.endFid, v, why)) return ErrorReply(500, why);
        double lo = INFINITY, hi = -INFINITY, sum = 0;
        int64_t count = 0;
        for (double x : v[0])
            if (std::isfinite(x)) {
                lo = std::min(lo, x);
                hi = std::max(hi, x);
                sum += x;
                ++count;
            }
        out += std::string(first ? "" : ",") + "{\"name\":" + JsonQuote(m_survey.names[c]) + ",\"count\":" + std::to_string(count) + ",\"min\":";
        // Without a finite value lo and hi are still infinite and the mean would be 0 / 0; NaN
        // makes all three null while "count" says 0.
        Num(out, count ? lo : NaN, 10);
        out += ",\"max\":";
        Num(out, count ? hi : NaN, 10);
        out += ",\"mean\":";
        Num(out, count ? sum / static_cast<double>(count) : NaN, 10);
        out += '}';
        first = false;
    }
    return Reply{200, out + "]}"};
}

}  // namespace gbnview
