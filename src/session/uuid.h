#pragma once
// Session identifiers: version-4-shaped, 8-4-4-4-12 lower-case hex, derived from the wall clock, the
// process id and a process-wide counter (no random source), so that two calls never return the same text.
#include <cstdint>
#include <string>

#include "common/clock.h"

namespace marrowby_lib::session {

// The identifier for explicit inputs: nanoseconds since the epoch, process id and counter value.
std::string uuid_v4_from(uint64_t nanos_since_epoch, uint64_t pid, uint64_t counter);

// Uses the time `clock` shows (0 before 1970), getpid() and the next value of the process-wide
// counter.
std::string generate_uuid_v4(const marrowby_lib::common::Clock& clock);

}  // namespace marrowby_lib::session
