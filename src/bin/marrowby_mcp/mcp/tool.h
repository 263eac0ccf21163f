#pragma once
// What every tool operation returns, and the JSON look-ups the tools share (marrowby_json's, and
// an optional string argument). A tool's outcome is a success text or an error text; the
// dispatcher wraps either into a tool result.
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

#include "marrowby_json/members.h"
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

using marrowby_json::member;
using marrowby_json::member_or_null;
using marrowby_json::string_member;
using marrowby_json::string_member_or;
using marrowby_json::whole_number;

// An optional string argument copied: none when it is missing or not a string.
std::optional<std::string> string_argument(const Json& arguments, std::string_view key);

// A text between double quotes with backslash escapes for quotes, backslashes and characters that
// do not print ("\n", "\r", "\t", "\0", "\u{..}").
std::string debug_quoted(std::string_view text);

}  // namespace marrowby_mcp
