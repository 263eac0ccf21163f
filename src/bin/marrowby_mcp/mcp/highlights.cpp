/*
 * Answers a call by walking the sessions, folding each event log into its live annotations and
 * adding those that pass the filters to the reply as they are found. Matches are also counted per
 * course during the walk. Those counts go into the error text when the reply grows too large.
 */
#include "mcp/highlights.h"

#include "library_files/annotations.h"
#include "library_files/event_lines.h"
#include "marrowby_json/utf8.h"
#include "mcp/call_context.h"
#include "mcp/library_walk.h"

namespace marrowby_mcp {

std::vector<Json> resolve_live_annotations(const std::vector<Json>& events) {
  std::vector<Json> result;
  for (const auto& live : marrowby_lib::library_files::fold_live_annotations(events)) {
    const Json& created = *live.created;
    Json a = Json::object();
    a["annotation_id"] = *live.id;
    a["kind"] = string_member_or(created, "kind", "");
    a["document_id"] = member_or_null(created, "document_id");
    a["slide_page"] = member_or_null(created, "slide_page");
    // Text and colour come from the fold's own result, not from the creating event; one that is
    // missing becomes an empty string, where the copied members become null.
    a["text"] = live.content != nullptr ? *live.content : std::string();
    a["color"] = live.color != nullptr ? *live.color : std::string();
    a["timestamp_ms"] = member_or_null(created, "timestamp_ms");
    result.push_back(std::move(a));
  }
  return result;
}

ToolStatus write_get_highlights(const Json& arguments, TextWriter& out) {
  const auto course_arg = string_argument(arguments, "course");
  const std::string* session_arg = string_member(arguments, "session_id");
  const std::string* kind_filter = string_member(arguments, "kind");

  BoundedArray entries(out);
  std::vector<CourseCount> by_course;
  auto walked = for_each_session(course_arg, [&](const SessionAt& at) {
    if (session_arg && at.session != *session_arg) return true;
    auto files = at.files();
    if (!files) return true;
    auto bytes = files->read_event_log();
    if (!bytes) return true;  // a missing or unreadable log counts as one without events
    // The parsed events are a temporary that need not outlive the start of the loop, so the
    // resolved annotations must own their values.
    for (Json& a : resolve_live_annotations(marrowby_lib::library_files::parse_event_lines(
             *bytes, marrowby_lib::library_files::session_label(at.course, at.session)))) {
      // The member is a string in every case, so get cannot throw; an event without a kind has ""
      // and is dropped by the next test.
      const std::string kind = a["kind"].get<std::string>();
      if (kind != "text" && kind != "highlight") continue;
      if (kind_filter && kind != *kind_filter) continue;
      // Counted outside the add callback, so a match enters its course's number whether or not its
      // entry is written.
      count_in(by_course, at.course);
      entries.add([&](TextWriter& w) {
        a["course"] = at.course;
        // A folder name may hold any bytes, while JSON text has to be UTF-8.
        a["session_id"] = marrowby_json::utf8::to_valid_utf8(at.session);
        w.value(a);
      });
    }
    return true;
  });
  if (!walked) return std::unexpected(walked.error());
  // Judged once the walk has ended, so the count in the message covers all sessions visited.
  if (entries.over()) {
    return std::unexpected(too_large_text(
        entries.count(), "highlights and notes",
        "Narrow the call: pass `course` (one course; see list_courses), `session_id` (one session; "
        "see list_sessions) or `kind` (\"highlight\" or \"text\").",
        std::move(by_course)));
  }
  entries.end();
  return {};
}

ToolOutcome get_highlights_text(const Json& arguments) {
  return tool_text(write_get_highlights, arguments);
}

}  // namespace marrowby_mcp
