#pragma once
// What every tool operation returns, and the small JSON look-ups the tools share. A tool's outcome
// is a success text or an error text; the dispatcher wraps either into a tool result.
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace marrowby_mcp {

using Json = nlohmann::json;
using ToolOutcome = std::expected<std::string, std::string>;

// The member `key` of an object; nullptr when `value` is not an object or has no such key.
const Json* member(const Json& value, std::string_view key);

// The member when it is a JSON string.
std::optional<std::string> string_member(const Json& value, std::string_view key);

// A non-negative JSON integer (no fraction, no exponent).
std::optional<uint64_t> whole_number(const Json& value);

// The member's value copied, or null when absent.
Json member_or_null(const Json& value, std::string_view key);

// The pretty form every JSON document inside a tool result takes.
std::string pretty(const Json& value);

// A text between double quotes with backslash escapes for quotes, backslashes and characters that
// do not print ("\n", "\r", "\t", "\0", "\u{..}").
std::string debug_quoted(std::string_view text);

}  // namespace marrowby_mcp
