#pragma once
// The two search tools. Both ask the lecture search index (`bm25_hits`, through the index search
// they are given: the server's own unless another is), which answers for the library as it is at
// the call (index/lecture_index.h), and only when it cannot answer (no index of this version
// built, one that cannot be read) scan the library files. A scan reads the passages the index
// would hold (a transcript line, a live highlight or note, a marker, a slide page, each with text)
// and matches them a session at a time as the index matches its chunks, through the same parser
// and pipeline (index/marker_query.h), so that it finds the passages a fresh rebuild's index finds:
//   - "search_transcripts": what was said (transcript events);
//   - "search_sessions": what was said, shown (slide text), highlighted, noted or marked; markers
//     stay out of the index, are read from the server's marker lists (marker_walk.h: none given,
//     lists made for the one call) and matched the same way, after the index's hits.
// The query is trimmed; a blank one finds nothing, and one the parser refuses (an unclosed
// quotation mark, `"thermo"*`) is searched as the words it holds, as the window's search does.
// A scan walks courses, then sessions, then within a session transcripts, annotations, markers and
// slides, and stops as soon as top_k hits are found. The result is the pretty JSON array of hits.
// A query beyond the search's length limits (index/query_limits.h) is refused with their text
// before the index is asked or anything is scanned.
#include "mcp/index_answer.h"
#include "mcp/marker_walk.h"
#include "mcp/tool.h"

namespace marrowby_mcp {

ToolStatus write_search_transcripts(const Json& arguments, TextWriter& out,
                                    const IndexSearch& index);
ToolStatus write_search_sessions(const Json& arguments, TextWriter& out, const IndexSearch& index);
ToolStatus write_search_sessions(const Json& arguments, TextWriter& out, const IndexSearch& index,
                                 ServerMarkers* markers);

ToolOutcome search_transcripts_text(const Json& arguments, const IndexSearch& index = {});
ToolOutcome search_sessions_text(const Json& arguments, const IndexSearch& index = {});
ToolOutcome search_sessions_text(const Json& arguments, const IndexSearch& index,
                                 ServerMarkers& markers);

}  // namespace marrowby_mcp
