// The debug notation used inside engine error texts and log lines.
//
//   debug_quote("a\"b")            -> "a\"b"   (quoted, escaped)
//   debug_fmt(std::optional<int>{}) -> None ;  debug_fmt(std::optional<int>{3}) -> Some(3)
//   debug_bytes({97, 98})           -> [97, 98]
//   DebugStruct("Name").field("a", 1).field("b", 2).finish() -> Name { a: 1, b: 2 }
//   debug_tuple("Some", "x")        -> Some("x")
// Integers print in decimal, floats in their shortest round-trip form with ".0" when integral,
// strings and paths quoted; a type with a `debug_string()` member prints through it.
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace kestrow_common {

// A string in double quotes with \\, \", \n, \r, \t, \0 and other control characters escaped
// (\u{1b}).
std::string debug_quote(std::string_view text);
std::string debug_bytes(std::span<const uint8_t> bytes);
std::string debug_float(double value);
std::string debug_float(float value);

// A value whose debug text is already formed; printed as it stands.
struct DebugRaw {
  std::string text;
};

template <typename T>
concept HasDebugString = requires(const T& v) {
  { v.debug_string() } -> std::convertible_to<std::string>;
};

template <typename T>
std::string debug_fmt(const T& value);

namespace detail {
template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};
template <typename T>
struct is_vector : std::false_type {};
template <typename T, typename A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct is_pair : std::false_type {};
template <typename A, typename B>
struct is_pair<std::pair<A, B>> : std::true_type {};
template <typename T>
struct is_map : std::false_type {};
template <typename K, typename V, typename C, typename A>
struct is_map<std::map<K, V, C, A>> : std::true_type {};
}  // namespace detail

template <typename T>
std::string debug_fmt(const T& value) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, DebugRaw>) {
    return value.text;
  } else if constexpr (HasDebugString<U>) {
    return value.debug_string();
  } else if constexpr (std::is_same_v<U, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_same_v<U, char>) {
    return debug_quote(std::string_view(&value, 1));
  } else if constexpr (std::is_integral_v<U>) {
    return std::to_string(value);
  } else if constexpr (std::is_floating_point_v<U>) {
    return debug_float(value);
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return debug_quote(std::string_view(value));
  } else if constexpr (std::is_same_v<U, std::filesystem::path>) {
    return debug_quote(value.native());
  } else if constexpr (detail::is_optional<U>::value) {
    return value ? "Some(" + debug_fmt(*value) + ")" : std::string("None");
  } else if constexpr (detail::is_pair<U>::value) {
    return "(" + debug_fmt(value.first) + ", " + debug_fmt(value.second) + ")";
  } else if constexpr (detail::is_map<U>::value) {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, v] : value) {
      if (!first) out += ", ";
      first = false;
      out += debug_fmt(k) + ": " + debug_fmt(v);
    }
    return out + "}";
  } else if constexpr (detail::is_vector<U>::value) {
    std::string out = "[";
    for (size_t i = 0; i < value.size(); ++i) {
      if (i != 0) out += ", ";
      out += debug_fmt(value[i]);
    }
    return out + "]";
  } else {
    static_assert(sizeof(U) == 0, "no debug form for this type");
  }
}

// Name(a, b)
template <typename... Args>
std::string debug_tuple(std::string_view name, const Args&... args) {
  std::string out(name);
  out += "(";
  bool first = true;
  ((out += (first ? "" : ", ") + debug_fmt(args), first = false), ...);
  return out + ")";
}

// Name { a: 1, b: 2 }; a struct without fields prints its name alone.
class DebugStruct {
 public:
  explicit DebugStruct(std::string_view name) : out_(name) {}
  template <typename T>
  DebugStruct& field(std::string_view name, const T& value) {
    out_ += has_fields_ ? ", " : " { ";
    has_fields_ = true;
    out_ += name;
    out_ += ": ";
    out_ += debug_fmt(value);
    return *this;
  }
  // Name { a: 1, .. }
  std::string finish_non_exhaustive() const { return out_ + (has_fields_ ? ", .. }" : " { .. }"); }
  std::string finish() const { return has_fields_ ? out_ + " }" : out_; }

 private:
  std::string out_;
  bool has_fields_ = false;
};

}  // namespace kestrow_common
