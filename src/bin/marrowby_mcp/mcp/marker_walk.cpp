/*
 * Ties the library's marker walk to the server: fixed walk rules, a checked course name, and one
 * marker cache behind both the walk and the single-session lookup.
 */
#include "mcp/marker_walk.h"

#include "mcp/call_context.h"
#include "mcp/library.h"

namespace marrowby_mcp {

namespace {

marrowby_lib::index::MarkerWalkRules server_rules() {
  marrowby_lib::index::MarkerWalkRules rules;
  rules.sessions = {.visible_only = true, .utf8_only = true};
  rules.unlisted_course_walked = true;
  // Evaluated at each check, so rules set once at construction still follow whichever call is
  // running.
  rules.cancelled = [] { return call_cancelled(); };
  return rules;
}

}  // namespace

// The header declares cache_ before watched_, so it is constructed first and destroyed last.
ServerMarkers::ServerMarkers(marrowby_lib::index::LibraryWatch* watch)
    : watched_(cache_, server_rules(), SIZE_MAX, watch) {}

std::expected<void, std::string> ServerMarkers::for_each_session_markers(
    const std::optional<std::string>& course_arg, const MarkerVisit& visit,
    const marrowby_lib::index::CoursePass& pass) {
  auto root = library::root_dir();
  if (!root) return std::unexpected(root.error());
  std::optional<std::string> course;
  // No argument leaves `course` empty; a rejected name returns before `visit` is ever called.
  if (course_arg) {
    auto c = library::validate_component("course", *course_arg);
    if (!c) return std::unexpected(c.error());
    course = std::move(*c);
  }
  return watched_.for_each_session(*root, course, visit, pass);
}

LogMarkers ServerMarkers::session_markers(const SessionAt& at) {
  return cache_.markers({at.root, at.root_folder, at.course_folder, at.course, at.session});
}

}  // namespace marrowby_mcp
