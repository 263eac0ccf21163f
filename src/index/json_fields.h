#pragma once
// Typed look-ups into free JSON read from the library's files: a key of another type counts as
// missing, exactly as the rebuild treats it.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace marrowby_lib::index::json_fields {

// The member `key` of an object; nullptr when `value` is not an object or lacks it.
inline const nlohmann::json* member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// The member when it is a string.
inline const std::string* string_at(const nlohmann::json& value, std::string_view key) {
  const nlohmann::json* m = member(value, key);
  return m != nullptr && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

inline std::string string_or_empty(const nlohmann::json& value, std::string_view key) {
  const std::string* s = string_at(value, key);
  return s != nullptr ? *s : std::string();
}

// The member when it is a non-negative integer (no fraction); otherwise 0.
inline uint64_t whole_or_zero(const nlohmann::json& value, std::string_view key) {
  const nlohmann::json* m = member(value, key);
  if (m == nullptr) return 0;
  if (m->is_number_unsigned()) return m->get<uint64_t>();
  if (m->is_number_integer() && m->get<int64_t>() >= 0) return m->get<uint64_t>();
  return 0;
}

}  // namespace marrowby_lib::index::json_fields
