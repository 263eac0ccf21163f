// DateTime: an instant as signed 64-bit nanoseconds since 1970-01-01T00:00:00 UTC, without time
// zone. DateTimePrecision: "seconds", "milliseconds", "microseconds", "nanoseconds" (in that
// order).
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kestrow_common {
namespace datetime {

enum class DateTimePrecision : uint8_t { Seconds, Milliseconds, Microseconds, Nanoseconds };

// The JSON name ("seconds", ...).
const char* precision_name(DateTimePrecision p);
// From a JSON name; an unknown one fails with
// "unknown variant `x`, expected one of `seconds`, `milliseconds`, `microseconds`, `nanoseconds`".
std::expected<DateTimePrecision, std::string> precision_from_name(std::string_view name);
// The expected-value word of the JSON reader's type errors for a precision.
inline constexpr const char* kPrecisionExpected = "variant identifier";

class DateTime {
 public:
  constexpr DateTime() = default;

  static constexpr DateTime from_timestamp_nanos(int64_t n) { return DateTime(n); }
  // The wider units saturate at the ends of the nanosecond range.
  static DateTime from_timestamp_micros(int64_t us);
  static DateTime from_timestamp_millis(int64_t ms);
  static DateTime from_timestamp_secs(int64_t s);
  // A UTC calendar date-time (proleptic Gregorian); nullopt when a field is out of range or the
  // instant does not fit in 64-bit nanoseconds.
  static std::optional<DateTime> from_utc(int64_t year, unsigned month, unsigned day, unsigned hour,
                                          unsigned minute, unsigned second,
                                          uint32_t nanosecond = 0);
  // An RFC 3339 date-time with offset ("2024-03-01T12:00:00Z", "2024-03-01T13:00:00.5+01:00").
  static std::optional<DateTime> from_rfc3339(std::string_view text);

  constexpr int64_t into_timestamp_nanos() const { return nanos_; }
  constexpr int64_t into_timestamp_micros() const { return nanos_ / 1000; }
  constexpr int64_t into_timestamp_millis() const { return nanos_ / 1000000; }
  constexpr int64_t into_timestamp_secs() const { return nanos_ / 1000000000; }

  // Truncation toward zero to the precision (an instant before 1970 moves later).
  DateTime truncate(DateTimePrecision p) const;

  // RFC 3339 in UTC: "2024-03-01T12:00:00Z", fractional seconds without trailing zeros when
  // present.
  std::string to_rfc3339() const;
  std::string debug_string() const { return to_rfc3339(); }

  friend constexpr auto operator<=>(DateTime, DateTime) = default;

 private:
  constexpr explicit DateTime(int64_t n) : nanos_(n) {}
  int64_t nanos_ = 0;
};

}  // namespace datetime

using datetime::DateTime;
using datetime::DateTimePrecision;

}  // namespace kestrow_common
