#include "kestrow_common/debug_fmt.h"

#include <fmt/format.h>

#include <cmath>

#include "marrowby_json/record.h"

namespace kestrow_common {

// Same escapes as every other message of the program.
std::string debug_quote(std::string_view text) { return marrowby_json::debug_quote(text); }

std::string debug_bytes(std::span<const uint8_t> bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(bytes[i]);
  }
  return out + "]";
}

namespace {
template <typename F>
std::string float_text(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", value);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  // The exponent form is written without a plus sign ("1e20", "1e-7").
  auto plus = s.find("e+");
  if (plus != std::string::npos) s.erase(plus + 1, 1);
  return s;
}
}  // namespace

std::string debug_float(double value) { return float_text(value); }
std::string debug_float(float value) { return float_text(value); }

}  // namespace kestrow_common
