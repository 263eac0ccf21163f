/*
 * Converts between nanosecond instants and local or RFC 3339 text. The formatters and the offset
 * query split an instant into whole seconds and a remainder, then take the zone's fields from
 * localtime_r. The parser never consults the local zone: it walks the text with one index shared
 * by its small lambdas, then computes the instant from the civil date, the time of day and the
 * offset written in the text.
 */
#include "common/local_time.h"

#include <fmt/format.h>
#include <kestrow_common/civil_date.h>

#include <ctime>

namespace marrowby_lib::common {
namespace {

struct Split {
  std::time_t seconds;
  long nanos;  // 0 ..= 999'999'999
};

Split split(Instant t) {
  const auto ns = t.time_since_epoch().count();
  std::int64_t s = ns / 1'000'000'000;
  std::int64_t r = ns % 1'000'000'000;
  // Division truncates towards zero, so an instant before 1970 can leave a negative remainder: -1
  // ns gives s = 0 and r = -1, corrected here to s = -1 and r = 999'999'999.
  if (r < 0) {
    r += 1'000'000'000;
    s -= 1;
  }
  return Split{static_cast<std::time_t>(s), static_cast<long>(r)};
}

std::tm local_tm(std::time_t s) {
  std::tm tm{};
  ::localtime_r(&s, &tm);
  return tm;
}

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, since it indexes the table; the parser's range check tests the month before
// it calls this.
unsigned days_in_month(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

}  // namespace

std::string format_local_time(Instant t, const char* pattern) {
  const std::tm tm = local_tm(split(t).seconds);
  char buf[256];
  const size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  // When the text does not fit the buffer strftime returns 0, and the result is an empty string.
  return std::string(buf, n);
}

long local_offset_seconds(Instant t) { return local_tm(split(t).seconds).tm_gmtoff; }

std::string format_rfc3339_local(Instant t) {
  const Split s = split(t);
  const std::tm tm = local_tm(s.seconds);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (s.nanos != 0) {
    // Tries the coarsest unit first: 120'000'000 gives ".120", 123'456'000 gives ".123456" and 1
    // gives ".000000001".
    if (s.nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", s.nanos / 1'000'000);
    } else if (s.nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", s.nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", s.nanos);
    }
  }
  const long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    // The sign is split off so that division and remainder work on a positive number: -12'600
    // becomes 3 hours and 30 minutes, "-03:30".
    const long a = off < 0 ? -off : off;
    out += fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
  }
  return out;
}

std::expected<Instant, std::string> parse_rfc3339(std::string_view s) {
  size_t i = 0;
  const auto premature = [] { return std::unexpected(std::string("premature end of input")); };
  const auto invalid = [] {
    return std::unexpected(std::string("input contains invalid characters"));
  };
  const auto out_of_range = [] { return std::unexpected(std::string("input is out of range")); };
  // Reads exactly n digits into v and moves i past them; on failure i stays at the character that
  // did not fit.
  auto digits = [&](size_t n, int64_t& v) -> int {  // 0 ok, 1 premature, 2 invalid
    v = 0;
    for (size_t k = 0; k < n; ++k) {
      if (i >= s.size()) return 1;
      if (s[i] < '0' || s[i] > '9') return 2;
      v = v * 10 + (s[i] - '0');
      ++i;
    }
    return 0;
  };
  auto expect = [&](char c) -> int {
    if (i >= s.size()) return 1;
    if (s[i] != c) return 2;
    ++i;
    return 0;
  };
  int64_t year, month, day, hour, minute, second;
  int rc;
#define MB_STEP(expr)                \
  if ((rc = (expr)) != 0) {          \
    if (rc == 1) return premature(); \
    return invalid();                \
  }
  MB_STEP(digits(4, year));
  MB_STEP(expect('-'));
  MB_STEP(digits(2, month));
  MB_STEP(expect('-'));
  MB_STEP(digits(2, day));
  if (i >= s.size()) return premature();
  if (s[i] != 'T' && s[i] != 't' && s[i] != ' ') return invalid();
  ++i;
  MB_STEP(digits(2, hour));
  MB_STEP(expect(':'));
  MB_STEP(digits(2, minute));
  MB_STEP(expect(':'));
  MB_STEP(digits(2, second));
#undef MB_STEP
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t count = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are consumed but dropped, so a longer fraction is truncated, not
      // rounded.
      if (count < 9) nanos = nanos * 10 + (s[i] - '0');
      ++count;
      ++i;
    }
    if (count == 0) return s.size() == i ? premature() : invalid();
    // Scales a short fraction up to nanoseconds: ".5" reads as 5 and is multiplied by ten eight
    // times, giving 500'000'000.
    for (size_t k = count; k < 9; ++k) nanos *= 10;
  }
  if (i >= s.size()) return premature();
  int64_t offset = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    const bool neg = s[i] == '-';
    ++i;
    int64_t oh, om;
    if ((rc = digits(2, oh)) != 0) return rc == 1 ? premature() : invalid();
    if ((rc = expect(':')) != 0) return rc == 1 ? premature() : invalid();
    if ((rc = digits(2, om)) != 0) return rc == 1 ? premature() : invalid();
    if (oh > 23 || om > 59) return out_of_range();
    offset = (oh * 3600 + om * 60) * (neg ? -1 : 1);
  } else {
    return invalid();
  }
  if (i != s.size()) return std::unexpected(std::string("trailing input"));
  // The month is tested before days_in_month uses it, and the || stops there when it is out of
  // range.
  if (month < 1 || month > 12 || day < 1 ||
      day > days_in_month(year, static_cast<unsigned>(month)) || hour > 23 || minute > 59 ||
      second > 60) {
    return out_of_range();
  }
  // The extra second moves into nanos, so 23:59:60.5 becomes second 59 with 1'500'000'000 ns, the
  // same instant as 00:00:00.5 of the next day.
  if (second == 60)
    second = 59, nanos += 1'000'000'000;  // leap second: folded into the last second
  const int64_t days = kestrow_common::days_from_civil(year, static_cast<unsigned>(month),
                                                       static_cast<unsigned>(day));
  // Local time runs ahead of UTC by the offset, hence the subtraction: 1970-01-02T00:30:00+01:00
  // gives 86'400 + 1'800 - 3'600 = 84'600, which is 23:30 UTC on 1 January.
  const int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  return Instant(std::chrono::nanoseconds(secs * 1'000'000'000 + nanos));
}

}  // namespace marrowby_lib::common
