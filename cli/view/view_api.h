// The viewer's API: what the page asks of a survey, answered as JSON from
// the format core, a line and the chosen channels at a time.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "cli/axes.h"
#include "cli/selection.h"

namespace gbnview {

// An answer: the HTTP status and its JSON body ({"error": ...} unless 200).
struct Reply {
    int status = 200;
    std::string json;
};

struct ProfileAsk {
    int line = 0;
    std::vector<std::string> channels;  // by name; NAME[k] is not taken here: arrays come whole
    int64_t from = INT64_MIN, to = INT64_MAX;  // fids, clipped to the line
    int width = 1000;                          // pixels across
};

// Answers for one open survey. Safe to call from the server's threads: the
// core's File takes one caller at a time, so every read holds a lock.
class ViewApi {
public:
    explicit ViewApi(Survey& survey);
    Reply Info();
    Reply Lines();
    Reply Map(const std::string& channel, int width);
    Reply Profile(const ProfileAsk& ask);
    Reply Stats(int line);

private:
    bool LoadLine(int line, const std::vector<int>& channels, int64_t from, int64_t to,
                  std::vector<std::vector<double>>& out, std::string& why);
    bool Extent(double box[4], std::string& why);

    Survey& m_survey;
    Axes m_axes;
    bool m_hasAxes = false;
    std::mutex m_lock;
    bool m_haveExtent = false;
    double m_extent[4] = {0, 0, 0, 0};
};

Reply ErrorReply(int status, const std::string& text);

}  // namespace gbnview
