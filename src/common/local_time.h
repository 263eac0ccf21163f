#pragma once
// Local date and time: strftime patterns in the process's time zone, and RFC 3339 texts of instants.
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace marrowby_lib::common {

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// strftime of the instant in the local time zone (TZ as set now).
std::string format_local_time(Instant t, const char* pattern);

// Seconds east of UTC of the local time zone at that instant.
long local_offset_seconds(Instant t);

// RFC 3339 in the local zone's offset for that instant: fraction only when not zero, with the fewest of
// 3, 6 or 9 digits that show it exactly; "Z" for offset zero. E.g. "2025-03-03T09:05:07.123456+01:00".
std::string format_rfc3339_local(Instant t);

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" ('t', 'z' and a space separator accepted).
std::expected<Instant, std::string> parse_rfc3339(std::string_view text);

}  // namespace marrowby_lib::common
