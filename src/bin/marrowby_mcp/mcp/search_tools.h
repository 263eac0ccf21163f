#pragma once
// The two search tools. Both ask the lecture search index first (`bm25_hits`) and, when it cannot
// answer, scan the library files with a case-insensitive substring match (text_match.h):
//   - "search_transcripts": what was said (transcript events);
//   - "search_sessions": what was said, shown (slide text), highlighted, noted or marked; markers
//     are never in the index and are always found by scanning.
// A scan walks courses, then sessions, then within a session transcripts, annotations, markers and
// slides, and stops as soon as top_k hits are found. The result is the pretty JSON array of hits.
// A query beyond the search's length limits (index/query_limits.h) is refused with their text
// before the index is asked or anything is scanned.
#include "mcp/tool.h"

namespace marrowby_mcp {

ToolOutcome search_transcripts_text(const Json& arguments);
ToolOutcome search_sessions_text(const Json& arguments);

}  // namespace marrowby_mcp
