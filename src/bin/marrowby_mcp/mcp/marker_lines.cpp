#include "mcp/marker_lines.h"

#include "library_files/event_lines.h"
#include "marrowby_json/json.h"
#include "marrowby_json/utf8.h"

namespace marrowby_mcp {

std::vector<Json> parse_marker_lines(std::string_view log) {
  std::vector<Json> markers;
  bool checked_utf8 = false;
  marrowby_lib::library_files::EventLines lines(log);
  while (auto line = lines.next_that_may_hold("marker")) {
    auto event = marrowby_json::parse(*line);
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
