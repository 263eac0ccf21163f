#pragma once
// The "get_highlights" tool: the highlights and text notes on the slides as they stand now, folded
// from the create / update / delete history in each session's event log.
#include <vector>

#include "mcp/tool.h"

namespace marrowby_mcp {

// Folds slide-annotation events (in file order) into the live annotations, in the order of their
// first creation. Each is an object with "annotation_id", "kind", "document_id", "slide_page",
// "text", "color" and "timestamp_ms"; values copied from the event keep their JSON type (null when
// missing).
std::vector<Json> resolve_live_annotations(const std::vector<Json>& events);

// Pretty JSON array of the live highlights and notes across the library, optionally narrowed by the
// "course", "session_id" and "kind" arguments; "[]" when there are none.
ToolStatus write_get_highlights(const Json& arguments, TextWriter& out);
ToolOutcome get_highlights_text(const Json& arguments);

}  // namespace marrowby_mcp
