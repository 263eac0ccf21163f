#include "mcp/event_stream.h"

#include "library_files/event_lines.h"
#include "marrowby_json/json.h"

namespace marrowby_mcp {

std::expected<void, std::string> for_each_event(
    const library::SessionFolder& session, const std::function<void(const library::Json&)>& visit) {
  auto folder = session.files();
  if (!folder || !folder->event_log_status()) return {};
  auto text = folder->read_event_log_text();
  if (!text) return std::unexpected(text.error());
  marrowby_lib::library_files::EventLines lines(*text);
  while (auto line = lines.next()) {
    if (auto event = marrowby_json::parse(*line)) visit(*event);
  }
  return {};
}

}  // namespace marrowby_mcp
