/*
 * Decides which values count as missing and says how many were left out. Parse has to run first,
 * because it fills the list that Missing compares against and Report names. The tally stays with
 * the caller: Missing adds to the count passed in, and Report later takes that count together with
 * the field's name.
 */
#include "cli/dummies.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "cli/report.h"
#include "cli/text.h"

namespace {

const double REAL_DUMMY = -1e32;

// Equal as the field holds them: a float32 field holds -1e32 rounded to float.
bool Same(double v, double dummy, int hostType) {
    if (IsIntegerType(hostType)) return v == dummy;
    // With --null 0.1 a float32 field yields about 0.100000001, which equals the dummy only once
    // that is rounded the same way.
    return v == dummy || v == static_cast<double>(static_cast<float>(dummy));
}

}  // namespace

int Dummies::Parse(const Args& args, const char* command) {
    for (const std::string& text : args.All("--null")) {
        char* end = nullptr;
        const double v = std::strtod(text.c_str(), &end);
        // An empty text leaves end on a zero byte too, so it is tested apart; isfinite refuses
        // nan, inf and 1e999.
        if (text.empty() || *end != 0 || !std::isfinite(v))
            return UsageError(std::string(command) + ": --null needs a number, got '" + text + "'");
        m_values.push_back(v);
    }
    return 0;
}

bool Dummies::Missing(double v, int hostType, int64_t& count) const {
    bool missing = !std::isfinite(v) || (!IsIntegerType(hostType) && Same(v, REAL_DUMMY, hostType));
    for (size_t i = 0; i < m_values.size() && !missing; ++i) missing = Same(v, m_values[i], hostType);
    count += missing;
    return missing;
}

void Dummies::Report(const std::string& file, const char* command, const std::string& name, int64_t count) const {
    if (count == 0) return;
    std::string what = "not finite, -1e32 in reals";
    for (double v : m_values) {
        char text[32];
        // Looks for the shortest text that reads back as the same double: -99999 prints as -1e+05
        // at one digit and as -99999 at five. 17 digits are enough for every double.
        for (int digits = 1; digits <= 17; ++digits) {
            std::snprintf(text, sizeof text, "%.*g", digits, v);
            if (std::strtod(text, nullptr) == v) break;
        }
        what += std::string(", ") + text;
    }
    std::fprintf(stderr, "gbn: %s: %s: %s: %lld value%s left out as missing (%s)\n", Printable(file).c_str(), command,
                 Printable(name).c_str(), static_cast<long long>(count), count == 1 ? "" : "s", what.c_str());
}
