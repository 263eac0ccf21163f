#pragma once
// What every tool operation returns, and the small JSON look-ups the tools share. A tool's outcome
// is a success text or an error text; the dispatcher wraps either into a tool result.
//
// A tool writes its success text as it goes, through a pretty writer: straight into the reply's
// "text" string (a quoted writer) when the dispatcher runs it, into a plain string for its `_text`
// form. A tool that fails returns its error text, and whatever it wrote before is dropped.
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "marrowby_json/writer.h"

namespace marrowby_mcp {

using Json = nlohmann::json;
using ToolOutcome = std::expected<std::string, std::string>;
using TextWriter = marrowby_json::Writer;
using ToolStatus = std::expected<void, std::string>;
using ToolWrite = ToolStatus (*)(const Json& arguments, TextWriter& out);

// Runs a tool into a string of its own: its success text, or its error text.
ToolOutcome tool_text(ToolWrite tool, const Json& arguments);
// The same for a tool's writing with its arguments bound.
ToolOutcome tool_text(const std::function<ToolStatus(TextWriter& out)>& write);

// The member `key` of an object; nullptr when `value` is not an object or has no such key.
const Json* member(const Json& value, std::string_view key);

// The member when it is a JSON string.
std::optional<std::string> string_member(const Json& value, std::string_view key);

// A non-negative JSON integer (no fraction, no exponent).
std::optional<uint64_t> whole_number(const Json& value);

// The member's value copied, or null when absent.
Json member_or_null(const Json& value, std::string_view key);

// A text between double quotes with backslash escapes for quotes, backslashes and characters that
// do not print ("\n", "\r", "\t", "\0", "\u{..}").
std::string debug_quoted(std::string_view text);

}  // namespace marrowby_mcp
