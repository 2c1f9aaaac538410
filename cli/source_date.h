// SOURCE_DATE_EPOCH, the reproducible-builds convention: where set, the
// seconds since 1970 whose UTC date and time a written header gets instead
// of the clock's, so that equal inputs give equal bytes.
#pragma once

#include <cstdint>

// The seconds SOURCE_DATE_EPOCH gives, or -1 when it is unset; 0, or the
// exit status after saying why it is not a count of seconds that a
// header's four-digit year can hold.
int CheckSourceDateEpoch(int64_t& seconds);

// Days since 1970-01-01 as a date of the proleptic Gregorian calendar.
void CivilFromDays(int64_t days, int& year, int& month, int& day);
