#pragma once
// The markers of a session as both programs search them. Markers stay out of the index: a search
// that wants them reads the event logs, and a marker is found when the text made of its "marker",
// one space and its "note" (each "" when missing or not a string) matches the query as the index
// matches a chunk's text (marker_query.h).
//
// `parse_marker_lines` finds the "marker" events of a log without parsing every line. The answer
// is the full read's (library_files::parse_event_lines): the lines cut and kept by the log's one
// rule (a byte-order mark read past, a line that is not UTF-8 or does not parse passed over), and
// of their values the objects whose "t" is the string "marker", in file order. Only the lines that
// can be one are looked at: a JSON string reads as "marker" only when it is written as those six
// letters between quotes or with a "\u" escape, so a line holding neither byte sequence cannot be
// a marker, and EventLines::next_that_may_hold passes over it unread. Of the lines looked at,
// those passed over are told as the lines of `session` (library_files::session_label).
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index/text_match.h"

namespace marrowby_lib::index {

std::vector<nlohmann::json> parse_marker_lines(std::string_view log, std::string_view session);

// One "marker" event's two texts.
struct Marker {
  std::string label;  // "marker"
  std::string note;   // "note"

  // "<label> <note>": what a query is matched against.
  std::string searched_text() const { return label + " " + note; }
};

// The event's marker when its "t" is the string "marker".
std::optional<Marker> marker_of(const nlohmann::json& event);

// The event's marker when it is one and it holds the query as a substring (text_match.h).
std::optional<Marker> matching_marker(const nlohmann::json& event, const TextMatcher& match);

}  // namespace marrowby_lib::index
