#pragma once
// The "marker" events of an event log, found without parsing every line. The answer is the full
// read's: the log decoded as UTF-8 (nothing when it is not valid), cut into lines by the rules of
// library::parse_event_lines, each line parsed, and the objects whose "t" is the string "marker"
// kept in file order. Only the lines that can be one are parsed: a JSON string reads as "marker"
// only when it is written as those six letters between quotes or with a "\u" escape, so a line
// holding neither byte sequence cannot be a marker. The log is checked to be UTF-8 once a marker
// is found.
#include <string_view>
#include <vector>

#include "mcp/tool.h"

namespace marrowby_mcp {

std::vector<Json> parse_marker_lines(std::string_view log);

}  // namespace marrowby_mcp
