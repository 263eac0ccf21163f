// Calendar arithmetic of the proleptic Gregorian calendar, shared by the engine's date-times and
// the program's local times.
#pragma once

#include <cstdint>

namespace kestrow_common {

// Days since 1970-01-01 of a date (month 1 to 12, day 1 to 31).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d);

}  // namespace kestrow_common
