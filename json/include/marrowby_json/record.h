#pragma once
// Strict typed reading of JSON records. Members are visited in document order: a repeated member fails
// with "duplicate field `k`", a value of the wrong type with "invalid type: null, expected a string" (or
// "invalid value: integer `-1`, expected u32" when out of range), unknown members are ignored, and after
// the last member the first missing required field in declaration order fails with "missing field `k`".
// Errors carry the position where the fault was found when the value came from text.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "marrowby_json/json.h"

namespace marrowby_json {

// How the unexpected value is named in type errors: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Node& node);

// A text in double quotes with the debug escapes used in messages (\" \\ \n \r \t \0, other controls
// as \u{1b}).
std::string debug_quote(std::string_view text);

Error error_at(const Node& node, std::string message);
Error invalid_type(const Node& node, std::string_view expected);
Error invalid_value(const Node& node, std::string_view expected);

using Failure = std::optional<Error>;  // nullopt: success

Failure read(const Node& node, std::string& out);
Failure read(const Node& node, bool& out);
Failure read(const Node& node, uint64_t& out);
Failure read(const Node& node, uint32_t& out);
Failure read(const Node& node, uint16_t& out);
Failure read(const Node& node, uint8_t& out);
Failure read(const Node& node, int64_t& out);
Failure read(const Node& node, int32_t& out);
Failure read(const Node& node, double& out);
Failure read(const Node& node, float& out);
Failure read(const Node& node, nlohmann::json& out);  // any value
Failure read(const Node& node, Node& out);            // any value

template <class T>
Failure read(const Node& node, std::optional<T>& out) {
  if (node.is_null()) {
    out.reset();
    return std::nullopt;
  }
  T value{};
  if (Failure f = read(node, value)) return f;
  out = std::move(value);
  return std::nullopt;
}

template <class T>
Failure read(const Node& node, std::vector<T>& out) {
  if (node.kind != Node::Kind::Array) return invalid_type(node, "a sequence");
  out.clear();
  out.reserve(node.items.size());
  for (const Node& item : node.items) {
    T value{};
    if (Failure f = read(item, value)) return f;
    out.push_back(std::move(value));
  }
  return std::nullopt;
}

// A choice among unit variants given by name: a string naming one, or an object with exactly one member
// whose name is one and whose value is null. On success `index` is the
// position of the variant in `variants`.
Failure read_choice(const Node& node, std::span<const std::string_view> variants, size_t& index);

// "unknown variant `x`, expected one of `a`, `b`" (with the short forms for one or two variants).
std::string unknown_variant_message(std::string_view got, std::span<const std::string_view> variants);

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

class RecordReader {
 public:
  // `expecting` names the record in type errors, e.g. "struct SessionMeta".
  RecordReader(const Node& node, std::string expecting);

  // A required field; std::optional fields may be missing (and null).
  template <class T>
  RecordReader& field(std::string_view key, T& out) {
    return custom(key, !is_optional<T>::value, [&out](const Node& n) { return read(n, out); });
  }
  // A field that keeps the value already in `out` when missing.
  template <class T>
  RecordReader& field_or_default(std::string_view key, T& out) {
    return custom(key, false, [&out](const Node& n) { return read(n, out); });
  }
  RecordReader& custom(std::string_view key, bool required, std::function<Failure(const Node&)> read);

  // Visits the members; the first fault found ends the read.
  std::expected<void, Error> finish();

 private:
  struct Field {
    std::string key;
    bool required;
    std::function<Failure(const Node&)> read;
    bool seen = false;
  };
  const Node& node_;
  std::string expecting_;
  std::vector<Field> fields_;
};

}  // namespace marrowby_json
