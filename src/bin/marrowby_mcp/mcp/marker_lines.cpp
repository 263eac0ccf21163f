#include "mcp/marker_lines.h"

#include <string.h>

#include <cstdint>
#include <cstring>

#include "marrowby_json/json.h"
#include "marrowby_json/utf8.h"

namespace marrowby_mcp {

namespace {

constexpr std::string_view kQuotedKind = "\"marker\"";

// Whether a line may hold a marker from here: a "\u" escape, or the letters of "marker" between
// quotes (without an escape, a JSON string reads as "marker" only when written so). `at` is the
// backslash or the "m".
bool may_start_kind(std::string_view text, size_t at) {
  if (text[at] == '\\') return at + 1 < text.size() && text[at + 1] == 'u';
  return at > 0 && text.substr(at - 1, kQuotedKind.size()) == kQuotedKind;
}

// The first place at or after `from` where a line may hold a marker, or the text's size. Sixteen
// bytes at a time, each tested for a backslash, or for an "m" with an "r" five bytes on.
size_t next_candidate(std::string_view text, size_t from) {
  using Bytes = uint8_t __attribute__((vector_size(16)));
  const char* data = text.data();
  size_t at = from;
  for (; at + sizeof(Bytes) + 5 <= text.size(); at += sizeof(Bytes)) {
    Bytes here, on;
    std::memcpy(&here, data + at, sizeof here);
    std::memcpy(&on, data + at + 5, sizeof on);
    const auto hits = ((here == 'm') & (on == 'r')) | (here == '\\');
    uint64_t half[2];
    std::memcpy(half, &hits, sizeof half);
    if ((half[0] | half[1]) == 0) continue;
    for (size_t k = 0; k < sizeof(Bytes); ++k) {
      if (hits[k] != 0 && may_start_kind(text, at + k)) return at + k;
    }
  }
  for (; at < text.size(); ++at) {
    if ((data[at] == 'm' || data[at] == '\\') && may_start_kind(text, at)) return at;
  }
  return text.size();
}

}  // namespace

std::vector<Json> parse_marker_lines(std::string_view log) {
  std::vector<Json> markers;
  bool checked_utf8 = false;
  size_t line_start = 0;  // every line before it has been dealt with
  while (line_start < log.size()) {
    const size_t candidate = next_candidate(log, line_start);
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
