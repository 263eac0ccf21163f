#pragma once
// The six tools that read the lecture library and return what they find. Each takes the tool call's
// "arguments" value (any JSON value; null when absent) and returns a success or error text. Nothing
// on disk changes.
#include "mcp/tool.h"

namespace marrowby_mcp {

// Course folder names in ascending byte order, or a hint when there is no library folder yet.
ToolOutcome list_courses_text();
// Every session's record (or one course's), newest "date" first.
ToolOutcome list_sessions_text(const Json& arguments);
// {"events": [...], "session": {...}} of one session.
ToolOutcome get_session_text(const Json& arguments);
// One summary per document of a session, with page counts where slide text exists.
ToolOutcome list_session_documents_text(const Json& arguments);
// One page's slide text, or every page under "--- Slide N ---" headers.
ToolOutcome get_slide_text_text(const Json& arguments);
// The session's export.md, unchanged.
ToolOutcome get_export_markdown_text(const Json& arguments);

}  // namespace marrowby_mcp
