// Numbers as query text writes them, read the one way the query side reads them everywhere
// (typed field literals and the typed terms of JSON values):
//   i64: an optional "+" or "-", then decimal digits;  u64: an optional "+", then decimal digits;
//   f64: an optional sign, then decimal digits with an optional fraction (".5" and "5." count,
//        "." does not) and an optional exponent ("e" or "E", optional sign, digits), or one of the
//        words "inf", "infinity", "nan" in any letter case. Too large a float reads as an infinity,
//        too small as zero or a subnormal value.
// Nothing else is accepted: no spaces, no hexadecimal, no digit separators.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

namespace kestrow::documents::schema {

enum class IntErrorKind : uint8_t { Empty, InvalidDigit, PosOverflow, NegOverflow };
enum class FloatErrorKind : uint8_t { Empty, Invalid };

std::expected<int64_t, IntErrorKind> parse_i64(std::string_view text);
std::expected<uint64_t, IntErrorKind> parse_u64(std::string_view text);
std::expected<double, FloatErrorKind> parse_f64(std::string_view text);

}  // namespace kestrow::documents::schema
