/*
 * Turns the SOURCE_DATE_EPOCH variable into a checked count of seconds, and a day count into a
 * calendar date by integer arithmetic alone, with no time zone or library calendar involved.
 */
#include "cli/source_date.h"

#include <cstdlib>
#include <string>
#include <string_view>

#include "cli/report.h"
#include "cli/text.h"

namespace {

// The last second a header's four-digit year holds: 9999-12-31 23:59:59 UTC.
const int64_t LAST_STAMP = 253402300799;

}  // namespace

int CheckSourceDateEpoch(int64_t& seconds) {
    seconds = -1;
    const char* text = std::getenv("SOURCE_DATE_EPOCH");
    if (text == nullptr) return 0;
    const std::string_view t(text);
    // Twelve digits at most cannot overflow strtoll, so the range test after these checks sees the
    // true value.
    if (t.empty() || t.size() > 12 || t.find_first_not_of("0123456789") != std::string_view::npos ||
        std::strtoll(text, nullptr, 10) > LAST_STAMP)
        return Fail("SOURCE_DATE_EPOCH", "'" + Printable(std::string(t)) + "' is not a count of seconds since 1970-01-01 00:00:00 UTC (0 to " +
                                             std::to_string(LAST_STAMP) + ")");
    seconds = std::strtoll(text, nullptr, 10);
    return 0;
}

void CivilFromDays(int64_t days, int& year, int& month, int& day) {
    // Day 0 becomes 0000-03-01, so a leap day ends its year: days 0 gives era 4, yoe 369, doy 306
    // and mp 10, thus 1970-01-01.
    days += 719468;
    const int64_t era = days / 146097;
    const int64_t doe = days - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(yoe + era * 400 + (month <= 2));
}
