#pragma once
// The two search tools. The lecture search index is not linked into the server yet, so both answer
// with a tool error saying so; they stay in the tool table so assistants see the full set.
#include "mcp/tool.h"

namespace marrowby_mcp {

inline constexpr const char* kSearchUnavailableText =
    "search is not available yet in this version of marrowby-mcp; use get_session, get_slide_text "
    "or "
    "get_highlights to read sessions directly";

ToolOutcome search_transcripts_text(const Json& arguments);
ToolOutcome search_sessions_text(const Json& arguments);

}  // namespace marrowby_mcp
