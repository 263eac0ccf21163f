#pragma once
// The six tools that read the lecture library and return what they find. Each takes the tool call's
// "arguments" value (any JSON value; null when absent) and writes a success text or returns an
// error text (tool.h); the `_text` forms return either as a string. Nothing on disk changes.
#include "mcp/tool.h"

namespace marrowby_mcp {

// Course folder names in ascending byte order, or a hint when there is no library folder yet. The
// arguments are not read.
ToolStatus write_list_courses(const Json& arguments, TextWriter& out);
// Every session's record (or one course's), newest "date" first.
ToolStatus write_list_sessions(const Json& arguments, TextWriter& out);
// {"events": [...], "session": {...}} of one session.
ToolStatus write_get_session(const Json& arguments, TextWriter& out);
// One summary per document of a session, with page counts where slide text exists.
ToolStatus write_list_session_documents(const Json& arguments, TextWriter& out);
// One page's slide text, or every page under "--- Slide N ---" headers.
ToolStatus write_get_slide_text(const Json& arguments, TextWriter& out);
// The session's export.md, unchanged.
ToolStatus write_get_export_markdown(const Json& arguments, TextWriter& out);

ToolOutcome list_courses_text();
ToolOutcome list_sessions_text(const Json& arguments);
ToolOutcome get_session_text(const Json& arguments);
ToolOutcome list_session_documents_text(const Json& arguments);
ToolOutcome get_slide_text_text(const Json& arguments);
ToolOutcome get_export_markdown_text(const Json& arguments);

}  // namespace marrowby_mcp
