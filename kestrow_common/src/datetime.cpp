/*
 * Converts between calendar fields, RFC 3339 text and a signed 64-bit count of nanoseconds since
 * 1970 in UTC. Parsing checks the text's shape, hands the fields to from_utc for range checks,
 * then removes the zone offset. Formatting goes the other way, splitting the count into days and
 * time of day. Coarser timestamps clamp at the 64-bit limits, whereas calendar input that does not
 * fit gives nullopt.
 */
#include "kestrow_common/datetime.h"

#include <fmt/format.h>

#include <limits>

#include "kestrow_common/civil_date.h"

namespace kestrow_common::datetime {
namespace {

constexpr int64_t kNanosPerSec = 1000000000;

// Inverse of days_from_civil: splits the days into 400-year eras of 146097 days, then into a year
// starting in March. Day 0 becomes 719468, which is era 4, year 369 of it, day 306, hence
// 1970-01-01 once January is moved to the next year.
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// The month must already be within 1 to 12, as it indexes the table; from_utc tests it first.
unsigned days_in_month(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

DateTime saturating(int64_t v, int64_t factor) {
  int64_t out;
  if (__builtin_mul_overflow(v, factor, &out)) {
    // Overflow takes the sign of v, since every factor passed in is positive.
    out = v < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return DateTime::from_timestamp_nanos(out);
}

// Accepts exactly n ASCII digits, with no sign or space. The value in out is meaningful only when
// true is returned.
bool parse_digits(std::string_view s, size_t pos, size_t n, unsigned& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<unsigned>(c - '0');
  }
  return true;
}

}  // namespace

const char* precision_name(DateTimePrecision p) {
  switch (p) {
    case DateTimePrecision::Seconds:
      return "seconds";
    case DateTimePrecision::Milliseconds:
      return "milliseconds";
    case DateTimePrecision::Microseconds:
      return "microseconds";
    case DateTimePrecision::Nanoseconds:
      return "nanoseconds";
  }
  return "seconds";
}

// Matches against precision_name, so the spellings accepted here are the ones written there; case
// matters.
std::expected<DateTimePrecision, std::string> precision_from_name(std::string_view name) {
  for (auto p : {DateTimePrecision::Seconds, DateTimePrecision::Milliseconds,
                 DateTimePrecision::Microseconds, DateTimePrecision::Nanoseconds}) {
    if (name == precision_name(p)) return p;
  }
  return std::unexpected(
      fmt::format("unknown variant `{}`, expected one of `seconds`, `milliseconds`, "
                  "`microseconds`, `nanoseconds`",
                  name));
}

DateTime DateTime::from_timestamp_micros(int64_t us) { return saturating(us, 1000); }
DateTime DateTime::from_timestamp_millis(int64_t ms) { return saturating(ms, 1000000); }
DateTime DateTime::from_timestamp_secs(int64_t s) { return saturating(s, kNanosPerSec); }

std::optional<DateTime> DateTime::from_utc(int64_t year, unsigned month, unsigned day,
                                           unsigned hour, unsigned minute, unsigned second,
                                           uint32_t nanosecond) {
  // Bounding the year keeps the arithmetic in seconds far from overflow; the nanosecond range is
  // much narrower and is checked below.
  if (year < -1000000 || year > 1000000) return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
  // Second 60 is accepted for leap seconds and runs into the next minute: 23:59:60 becomes
  // 00:00:00 of the following day.
  if (hour > 23 || minute > 59 || second > 60 || nanosecond >= kNanosPerSec) return std::nullopt;
  int64_t secs = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  int64_t nanos;
  if (__builtin_mul_overflow(secs, kNanosPerSec, &nanos) ||
      __builtin_add_overflow(nanos, static_cast<int64_t>(nanosecond), &nanos)) {
    return std::nullopt;
  }
  return DateTime(nanos);
}

std::optional<DateTime> DateTime::from_rfc3339(std::string_view s) {
  unsigned y, mo, d, h, mi, sec;
  // The length test comes before the first direct index, so positions up to 18 can be read without
  // further checks.
  if (!parse_digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !parse_digits(s, 5, 2, mo) ||
      s[7] != '-' || !parse_digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !parse_digits(s, 11, 2, h) || s[13] != ':' || !parse_digits(s, 14, 2, mi) || s[16] != ':' ||
      !parse_digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  size_t pos = 19;
  uint32_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are consumed but dropped, which truncates to nanoseconds and keeps
      // frac from overflowing.
      if (digits < 9) frac = frac * 10 + static_cast<uint32_t>(s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    // Scales short fractions to nanoseconds: ".25" gives 25, then seven zeros make 250000000.
    for (size_t i = digits; i < 9; ++i) frac *= 10;
  }
  // A zone is required; text that ends after the time is rejected.
  if (pos >= s.size()) return std::nullopt;
  int64_t offset_secs = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    unsigned oh, om;
    if (!parse_digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !parse_digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset_secs = (s[pos] == '+' ? 1 : -1) * static_cast<int64_t>(oh * 3600 + om * 60);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Nothing may follow the zone.
  if (pos != s.size()) return std::nullopt;
  auto local = from_utc(y, mo, d, h, mi, sec, frac);
  if (!local) return std::nullopt;
  int64_t out;
  // Local time is ahead of UTC for a positive offset, so the offset is subtracted: 12:00+02:00
  // becomes 10:00Z.
  if (__builtin_sub_overflow(local->nanos_, offset_secs * kNanosPerSec, &out)) return std::nullopt;
  return DateTime(out);
}

DateTime DateTime::truncate(DateTimePrecision p) const {
  int64_t div = 1;
  switch (p) {
    case DateTimePrecision::Seconds:
      div = kNanosPerSec;
      break;
    case DateTimePrecision::Milliseconds:
      div = 1000000;
      break;
    case DateTimePrecision::Microseconds:
      div = 1000;
      break;
    case DateTimePrecision::Nanoseconds:
      div = 1;
      break;
  }
  // Integer division rounds toward zero: 1.5 s in whole seconds gives 1 s, and -1.5 s gives -1 s.
  return DateTime((nanos_ / div) * div);
}

std::string DateTime::to_rfc3339() const {
  int64_t secs = nanos_ / kNanosPerSec;
  int64_t sub = nanos_ % kNanosPerSec;
  // Remainders of negative times are negative, so one unit is borrowed here and again for days.
  // For -1 ns this gives second -1 with 999999999 ns, then day -1 with 86399 s:
  // 1969-12-31T23:59:59.999999999Z.
  if (sub < 0) {
    sub += kNanosPerSec;
    secs -= 1;
  }
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, m, d, rem / 3600,
                                (rem / 60) % 60, rem % 60);
  if (sub != 0) {
    // Padding to nine digits keeps leading zeros, so 5000000 ns prints as ".005" after trimming.
    std::string frac = fmt::format("{:09}", sub);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  out += "Z";
  return out;
}

}  // namespace kestrow_common::datetime
