/*
 * Parses a Range header by hand and works out which bytes to send. answer_range peels off the
 * unit, splits the spec at its first dash and settles on one of three outcomes; status and
 * content_range then turn that outcome into the HTTP reply. Syntax is judged before the file size,
 * so malformed text yields the whole file even when the file is empty.
 */
#include "shell/asset_range.h"

#include <fmt/format.h>

#include <cctype>
#include <limits>

namespace marrowby_lib::shell {
namespace {

constexpr uint64_t kHuge = std::numeric_limits<uint64_t>::max();

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Digits only; a value past 64 bits saturates (it lies past the end of any file either way).
std::optional<uint64_t> number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // The test comes before the multiplication so that it cannot wrap. 18446744073709551615 still
    // fits; one more saturates, and further digits keep the value there while still being checked.
    v = v > (kHuge - d) / 10 ? kHuge : v * 10 + d;
  }
  return v;
}

bool starts_with_bytes_unit(std::string_view s) {
  constexpr std::string_view unit = "bytes=";
  if (s.size() < unit.size()) return false;
  // The unit is matched without regard to case, so "Bytes=0-9" counts too.
  for (size_t i = 0; i < unit.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != unit[i]) return false;
  return true;
}

RangeAnswer whole(uint64_t size) { return {RangeAnswer::Kind::whole, 0, size}; }
RangeAnswer unsatisfiable() { return {RangeAnswer::Kind::unsatisfiable, 0, 0}; }

}  // namespace

int RangeAnswer::status() const {
  switch (kind) {
    case Kind::partial:
      return 206;
    case Kind::unsatisfiable:
      return 416;
    case Kind::whole:
      break;
  }
  return 200;
}

std::optional<std::string> RangeAnswer::content_range(uint64_t size) const {
  switch (kind) {
    case Kind::partial:
      // The last byte is inclusive, hence the minus one. It relies on a length of at least 1,
      // which both partial answers in answer_range ensure; size must be the one given there.
      return fmt::format("bytes {}-{}/{}", first, first + length - 1, size);
    case Kind::unsatisfiable:
      return fmt::format("bytes */{}", size);
    case Kind::whole:
      break;
  }
  return std::nullopt;
}

RangeAnswer answer_range(std::optional<std::string_view> header, uint64_t size) {
  if (!header) return whole(size);
  std::string_view h = trim(*header);
  if (!starts_with_bytes_unit(h)) return whole(size);
  // 6 is the length of "bytes=".
  const std::string_view spec = trim(h.substr(6));
  if (spec.find(',') != std::string_view::npos) return whole(size);
  const size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return whole(size);
  const std::string_view a = trim(spec.substr(0, dash));
  const std::string_view b = trim(spec.substr(dash + 1));

  if (a.empty()) {  // suffix: the last n bytes
    const auto n = number(b);
    if (!n) return whole(size);
    if (*n == 0 || size == 0) return unsatisfiable();
    // A suffix longer than the file is cut to the file. With size 1000, "bytes=-200" gives first
    // 800 and length 200; "bytes=-5000" gives all 1000 bytes, still as 206.
    const uint64_t len = *n < size ? *n : size;
    return {RangeAnswer::Kind::partial, size - len, len};
  }
  const auto first = number(a);
  if (!first) return whole(size);
  std::optional<uint64_t> last;
  if (!b.empty()) {
    last = number(b);
    if (!last || *last < *first) return whole(size);  // not a valid range: ignored
  }
  // Also catches size 0, since any first is then at or past the end; the size - 1 below would
  // otherwise wrap.
  if (*first >= size) return unsatisfiable();
  // An end past the file is clamped. With size 1000, "bytes=900-2000" ends at 999 and has length
  // 100.
  const uint64_t end = last && *last < size - 1 ? *last : size - 1;
  return {RangeAnswer::Kind::partial, *first, end - *first + 1};
}

}  // namespace marrowby_lib::shell
