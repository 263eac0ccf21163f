// The pretty and compact writers: nlohmann's layout and string escaping, numbers in their shortest
// form.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include "marrowby_json/json.h"

namespace marrowby_json {

namespace {

// The shortest digits of a finite, non-zero double, laid out as nlohmann lays out its own: plain
// decimals for exponents from -4 to 15 (an integral value keeps ".0"), otherwise d.ddde±XX.
void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  if (value < 0) {
    out += '-';
    value = -value;
  }
  char sci[32];
  const auto end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
  const char* e = std::find(sci, end, 'e');
  std::string digits;
  for (const char* c = sci; c != e; ++c) {
    if (*c != '.') digits += *c;
  }
  int exponent = 0;
  std::from_chars(e[1] == '+' ? e + 2 : e + 1, end, exponent);
  const int k = static_cast<int>(digits.size());
  const int n = exponent + 1;  // 10^(n-1) <= value < 10^n
  constexpr int kMinExp = -4, kMaxExp = 15;
  if (k <= n && n <= kMaxExp) {
    out += digits;
    out.append(static_cast<size_t>(n - k), '0');
    out += ".0";
  } else if (0 < n && n <= kMaxExp) {
    out.append(digits, 0, static_cast<size_t>(n));
    out += '.';
    out.append(digits, static_cast<size_t>(n));
  } else if (kMinExp < n && n <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-n), '0');
    out += digits;
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits, 1);
    }
    const int x = n - 1;
    out += x < 0 ? "e-" : "e+";
    const int a = x < 0 ? -x : x;
    if (a < 10) out += '0';
    out += std::to_string(a);
  }
}

template <class Json>
void write(std::string& out, const Json& v, int indent, int level) {
  const auto newline = [&](int depth) {
    out += '\n';
    out.append(static_cast<size_t>(indent * depth), ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::number_float:
      append_double(out, v.template get<double>());
      return;
    case nlohmann::json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const Json& item : v) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) newline(level + 1);
        write(out, item, indent, level + 1);
      }
      if (indent >= 0) newline(level);
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) newline(level + 1);
        out += Json(it.key()).dump(-1, ' ', false, Json::error_handler_t::replace);
        out += indent >= 0 ? ": " : ":";
        write(out, it.value(), indent, level + 1);
      }
      if (indent >= 0) newline(level);
      out += '}';
      return;
    }
    default:
      out += v.dump(-1, ' ', false, Json::error_handler_t::replace);
      return;
  }
}

template <class Json>
std::string dump(const Json& v, int indent) {
  std::string out;
  write(out, v, indent, 0);
  return out;
}

}  // namespace

std::string dump_pretty(const nlohmann::json& v) { return dump(v, 2); }
std::string dump_pretty(const nlohmann::ordered_json& v) { return dump(v, 2); }
std::string dump_compact(const nlohmann::json& v) { return dump(v, -1); }
std::string dump_compact(const nlohmann::ordered_json& v) { return dump(v, -1); }

}  // namespace marrowby_json
