/*
 * Looks up members of free JSON without throwing on an unexpected shape. The typed look-ups all go
 * through member(), so a non-object, an absent key and a wrong type end in the same "missing"
 * answer.
 */
#include "marrowby_json/members.h"

namespace marrowby_json {

const nlohmann::json* member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  // Points into `value`, so it lasts only as long as that member does.
  return it == value.end() ? nullptr : &*it;
}

const std::string* string_member(const nlohmann::json& value, std::string_view key) {
  const nlohmann::json* m = member(value, key);
  return m != nullptr && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

std::string string_member_or(const nlohmann::json& value, std::string_view key,
                             std::string_view fallback) {
  const std::string* s = string_member(value, key);
  return s != nullptr ? *s : std::string(fallback);
}

std::optional<uint64_t> whole_number(const nlohmann::json& value) {
  // Must come first: is_number_integer() also accepts unsigned values, and 18446744073709551615
  // read as int64_t would turn negative and be refused.
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer()) {
    const int64_t n = value.get<int64_t>();
    if (n >= 0) return static_cast<uint64_t>(n);
  }
  return std::nullopt;
}

std::optional<uint64_t> whole_member(const nlohmann::json& value, std::string_view key) {
  const nlohmann::json* m = member(value, key);
  return m != nullptr ? whole_number(*m) : std::nullopt;
}

nlohmann::json member_or_null(const nlohmann::json& value, std::string_view key) {
  const nlohmann::json* m = member(value, key);
  return m != nullptr ? *m : nlohmann::json(nullptr);
}

}  // namespace marrowby_json
