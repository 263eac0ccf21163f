/*
 * Picks the marker events out of a session's log and matches single events against a query; both
 * go through one test of an event's "t", so they agree on what a marker is.
 */
#include "index/markers.h"

#include "library_files/event_lines.h"
#include "marrowby_json/json.h"
#include "marrowby_json/members.h"

namespace marrowby_lib::index {

namespace {

bool is_marker(const nlohmann::json& event) {
  const std::string* t = marrowby_json::string_member(event, "t");
  return t != nullptr && *t == "marker";
}

}  // namespace

std::vector<nlohmann::json> parse_marker_lines(std::string_view log, std::string_view session) {
  std::vector<nlohmann::json> markers;
  library_files::SkippedLines skipped{std::string(session)};
  library_files::EventLines lines(log, &skipped);
  while (auto line = lines.next_that_may_hold("marker")) {
    auto event = marrowby_json::parse(*line);
    if (!event) {
      lines.pass_over(library_files::kLineNotJson);
      continue;
    }
    // The line filter also lets through lines that merely hold the word, such as
    // {"t":"transcript","text":"marker"}, so the parsed event decides.
    if (is_marker(*event)) markers.push_back(std::move(*event));
  }
  return markers;
}

std::optional<Marker> marker_of(const nlohmann::json& event) {
  if (!is_marker(event)) return std::nullopt;
  return Marker{marrowby_json::string_member_or(event, "marker", ""),
                marrowby_json::string_member_or(event, "note", "")};
}

std::optional<Marker> matching_marker(const nlohmann::json& event, const TextMatcher& match) {
  auto marker = marker_of(event);
  // An event that is no marker stops here, before the matcher runs.
  if (!marker || !match.matches(marker->searched_text())) return std::nullopt;
  return marker;
}

}  // namespace marrowby_lib::index
