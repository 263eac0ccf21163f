#include "mcp/event_stream.h"

#include "library_files/event_lines.h"
#include "marrowby_json/json.h"

namespace marrowby_mcp {

std::expected<void, std::string> for_each_event_line(
    const library::SessionFolder& session, const std::function<void(std::string_view)>& visit) {
  auto folder = session.files();
  if (!folder || !folder->event_log_status()) return {};
  auto text = folder->read_event_log_text();
  if (!text) return std::unexpected(text.error());
  marrowby_lib::library_files::EventLines lines(*text);
  while (auto line = lines.next()) visit(*line);
  return {};
}

std::expected<void, std::string> for_each_event(
    const library::SessionFolder& session, const std::function<void(const library::Json&)>& visit) {
  return for_each_event_line(session, [&](std::string_view line) {
    if (auto event = marrowby_json::parse(line)) visit(*event);
  });
}

}  // namespace marrowby_mcp
