/*
 * Runs a tool's writer into a string and gives the tools small helpers for string arguments and
 * for quoting text in messages. Both `tool_text` forms end in the one taking a bound function,
 * which picks the pretty layout. `debug_quoted` walks the text one code point at a time and asks
 * `is_unprintable` about those without a short escape.
 */
#include "mcp/tool.h"

#include <fmt/format.h>

#include "marrowby_json/utf8.h"

namespace marrowby_mcp {

std::optional<std::string> string_argument(const Json& arguments, std::string_view key) {
  const std::string* s = string_member(arguments, key);
  return s != nullptr ? std::optional<std::string>(*s) : std::nullopt;
}

ToolOutcome tool_text(ToolWrite tool, const Json& arguments) {
  return tool_text([&](TextWriter& out) { return tool(arguments, out); });
}

ToolOutcome tool_text(const std::function<ToolStatus(TextWriter& out)>& write) {
  std::string text;
  TextWriter out(text, TextWriter::Layout::Pretty);
  // On failure only the error text is returned, and the part already written to `text` is
  // discarded.
  if (auto status = write(out); !status) return std::unexpected(std::move(status.error()));
  return text;
}

namespace {

// Characters shown as an escape rather than themselves: controls, format characters that are
// invisible, line and paragraph separators, private-use and non-characters.
bool is_unprintable(char32_t cp) {
  if (marrowby_json::utf8::is_control(cp)) return true;
  if (cp == 0xAD || cp == 0x61C || cp == 0x180E || cp == 0xFEFF) return true;
  if ((cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
      (cp >= 0x2060 && cp <= 0x206F))
    return true;
  if ((cp >= 0xE000 && cp <= 0xF8FF) || cp >= 0xF0000) return true;
  // The mask finds the last two code points of every plane: 0x1FFFF & 0xFFFE is 0xFFFE.
  if ((cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE || (cp >= 0xFFF9 && cp <= 0xFFFB))
    return true;
  return false;
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  size_t pos = 0;
  while (pos < text.size()) {
    // `decode` moves `pos` on when it succeeds; after a failure the branch below must do so, or
    // the loop would not end.
    auto cp = marrowby_json::utf8::decode(text, pos);
    if (!cp) {
      // Not reachable for text parsed from JSON; show the stray byte rather than dropping it.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[pos]));
      ++pos;
      continue;
    }
    switch (*cp) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\0':
        out += "\\0";
        break;
      default:
        if (is_unprintable(*cp)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(*cp));
        } else {
          marrowby_json::utf8::append(out, *cp);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace marrowby_mcp
