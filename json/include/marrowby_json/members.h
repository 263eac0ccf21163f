#pragma once
// Typed look-ups into free JSON read from files anyone can edit (records, event lines, requests):
// a value that is not an object has no members, and a member of another type than the one asked
// for counts as missing.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace marrowby_json {

// The member `key` of an object; null when `value` is not an object or has no such key.
const nlohmann::json* member(const nlohmann::json& value, std::string_view key);

// The member when it is a string; null otherwise.
const std::string* string_member(const nlohmann::json& value, std::string_view key);

// The string member copied, or `fallback` when there is none.
std::string string_member_or(const nlohmann::json& value, std::string_view key,
                             std::string_view fallback);

// A non-negative JSON integer (no fraction, no exponent); none for anything else.
std::optional<uint64_t> whole_number(const nlohmann::json& value);

// The member when it is a non-negative JSON integer.
std::optional<uint64_t> whole_member(const nlohmann::json& value, std::string_view key);

// The member's value copied, or null when absent.
nlohmann::json member_or_null(const nlohmann::json& value, std::string_view key);

}  // namespace marrowby_json
