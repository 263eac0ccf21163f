#include "mcp/event_stream.h"

#include "marrowby_json/json.h"
#include "marrowby_json/utf8.h"
#include "mcp/fs.h"

namespace marrowby_mcp {

std::expected<void, std::string> for_each_event(
    const library::SessionFolder& session, const std::function<void(const library::Json&)>& visit) {
  const fs::Below file = {session.course, session.session_id, "events.jsonl"};
  if (!fs::metadata_ok(session.root, file)) return {};
  auto text = fs::read_text(session.root, file);
  if (!text) return std::unexpected(text.error());
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (nl == std::string_view::npos) {
      rest = {};
    } else {
      rest.remove_prefix(nl + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    if (marrowby_json::utf8::trim(line).empty()) continue;
    auto event = marrowby_json::parse(line);
    if (event) visit(*event);
  }
  return {};
}

}  // namespace marrowby_mcp
