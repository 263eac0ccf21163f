/*
 * Parses whole strings into signed, unsigned and floating-point numbers and names the kind of
 * failure when a text is refused. Each parser deals with the sign and checks the characters itself
 * before a library routine does the conversion, so leading spaces, hexadecimal forms and trailing
 * text are refused rather than skipped or cut off.
 */
#include "kestrow/documents/schema/number_text.h"

#include <locale.h>

#include <charconv>
#include <cstdlib>
#include <limits>
#include <string>

namespace kestrow::documents::schema {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// `lower` must already be lower case, since the folding touches `a` alone.
bool equals_ignoring_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const char c = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (c != lower[i]) return false;
  }
  return true;
}

// The magnitude written by the digits that follow an optional sign.
std::expected<uint64_t, IntErrorKind> parse_magnitude(std::string_view digits, bool negative) {
  if (digits.empty()) return std::unexpected(IntErrorKind::InvalidDigit);
  // Checked up front because from_chars would stop at the first other character and take "12x" as
  // 12. It also makes a long number with a stray letter InvalidDigit, not an overflow.
  for (char c : digits) {
    if (!is_digit(c)) return std::unexpected(IntErrorKind::InvalidDigit);
  }
  uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return std::unexpected(negative ? IntErrorKind::NegOverflow : IntErrorKind::PosOverflow);
  }
  return value;
}

// Does the text (sign already removed) have the decimal form digits [. digits] [e [sign] digits]
// with at least one mantissa digit?
bool is_decimal_form(std::string_view s) {
  size_t i = 0;
  size_t mantissa_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++mantissa_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++mantissa_digits;
  }
  // Refuses "." and ".e5", while "5." and ".5" pass.
  if (mantissa_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exponent_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  return i == s.size();
}

// strtod in the "C" locale whatever locale the process runs in (a decimal comma would cut "1.5").
double c_locale_strtod(const std::string& text) {
  // Created once, on first use, and kept for the life of the process.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  return ::strtod_l(text.c_str(), nullptr, c_locale);
}

}  // namespace

std::expected<int64_t, IntErrorKind> parse_i64(std::string_view text) {
  if (text.empty()) return std::unexpected(IntErrorKind::Empty);
  const bool negative = text[0] == '-';
  const bool signed_text = negative || text[0] == '+';
  const auto magnitude = parse_magnitude(signed_text ? text.substr(1) : text, negative);
  if (!magnitude) return std::unexpected(magnitude.error());
  constexpr uint64_t limit = uint64_t{1} << 63;  // |INT64_MIN|
  if (negative) {
    if (*magnitude > limit) return std::unexpected(IntErrorKind::NegOverflow);
    // For "-9223372036854775808" the magnitude is 2^63, which no int64_t holds; the unsigned
    // subtraction wraps back to 2^63 and the cast gives INT64_MIN.
    return static_cast<int64_t>(uint64_t{0} - *magnitude);
  }
  if (*magnitude >= limit) return std::unexpected(IntErrorKind::PosOverflow);
  return static_cast<int64_t>(*magnitude);
}

std::expected<uint64_t, IntErrorKind> parse_u64(std::string_view text) {
  if (text.empty()) return std::unexpected(IntErrorKind::Empty);
  // A minus is not stripped, so "-1" and "-0" end as InvalidDigit.
  return parse_magnitude(text[0] == '+' ? text.substr(1) : text, false);
}

std::expected<double, FloatErrorKind> parse_f64(std::string_view text) {
  if (text.empty()) return std::unexpected(FloatErrorKind::Empty);
  const bool negative = text[0] == '-';
  const std::string_view body = text[0] == '+' || text[0] == '-' ? text.substr(1) : text;
  // These words have no digits and would fail is_decimal_form, so they are matched first.
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
    const double inf = std::numeric_limits<double>::infinity();
    return negative ? -inf : inf;
  }
  if (equals_ignoring_case(body, "nan")) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    return negative ? -nan : nan;
  }
  if (!is_decimal_form(body)) return std::unexpected(FloatErrorKind::Invalid);
  // Takes the text with its sign. A value too large for a double, such as "1e999", comes back as
  // infinity, not as an error.
  return c_locale_strtod(std::string(text));
}

}  // namespace kestrow::documents::schema
