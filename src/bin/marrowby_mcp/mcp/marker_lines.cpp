#include "mcp/marker_lines.h"

#include <string.h>

#include "marrowby_json/json.h"
#include "marrowby_json/utf8.h"

namespace marrowby_mcp {

namespace {

// The first place at or after `from` where `needle` stands, or the text's size.
size_t find_from(std::string_view text, size_t from, std::string_view needle) {
  const void* at = ::memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
  return at == nullptr ? text.size()
                       : static_cast<size_t>(static_cast<const char*>(at) - text.data());
}

}  // namespace

std::vector<Json> parse_marker_lines(std::string_view log) {
  std::vector<Json> markers;
  bool checked_utf8 = false;
  size_t next_word = find_from(log, 0, "marker");
  size_t next_escape = find_from(log, 0, "\\u");
  size_t line_start = 0;  // every line before it has been dealt with
  while (line_start < log.size()) {
    if (next_word < line_start) next_word = find_from(log, line_start, "marker");
    if (next_escape < line_start) next_escape = find_from(log, line_start, "\\u");
    const size_t candidate = std::min(next_word, next_escape);
    if (candidate >= log.size()) break;

    // The line around the candidate: from the line feed before it (at or after line_start) to
    // the one after it, without a carriage return before that line feed.
    const void* before = ::memrchr(log.data() + line_start, '\n', candidate - line_start);
    const size_t start =
        before == nullptr ? line_start : static_cast<const char*>(before) - log.data() + 1;
    const void* after = ::memchr(log.data() + candidate, '\n', log.size() - candidate);
    const size_t end = after == nullptr
                           ? log.size()
                           : static_cast<size_t>(static_cast<const char*>(after) - log.data());
    std::string_view line = log.substr(start, end - start);
    if (after != nullptr && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    line_start = end + 1;

    auto event = marrowby_json::parse(line);
    if (!event || string_member(*event, "t") != "marker") continue;
    if (!checked_utf8) {
      if (!marrowby_json::utf8::is_valid_utf8(log)) return {};
      checked_utf8 = true;
    }
    markers.push_back(std::move(*event));
  }
  return markers;
}

}  // namespace marrowby_mcp
