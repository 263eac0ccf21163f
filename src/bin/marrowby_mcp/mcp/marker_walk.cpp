#include "mcp/marker_walk.h"

#include "mcp/call_context.h"
#include "mcp/library.h"

namespace marrowby_mcp {

namespace {

using marrowby_lib::index::MarkerCache;
using marrowby_lib::index::WatchedMarkers;

MarkerCache& cache() {
  static MarkerCache kept;
  return kept;
}

marrowby_lib::index::LibraryWatch* shared_watch = nullptr;

WatchedMarkers& watched() {
  static WatchedMarkers kept(
      cache(),
      [] {
        marrowby_lib::index::MarkerWalkRules rules;
        rules.sessions = {.visible_only = true, .utf8_only = true};
        rules.unlisted_course_walked = true;
        rules.cancelled = [] { return call_cancelled(); };
        return rules;
      }(),
      SIZE_MAX, shared_watch);
  return kept;
}

}  // namespace

void share_library_watch(marrowby_lib::index::LibraryWatch& watch) { shared_watch = &watch; }

std::expected<void, std::string> for_each_session_markers(
    const std::optional<std::string>& course_arg, const MarkerVisit& visit,
    const marrowby_lib::index::CoursePass& pass) {
  auto root = library::root_dir();
  if (!root) return std::unexpected(root.error());
  std::optional<std::string> course;
  if (course_arg) {
    auto c = library::validate_component("course", *course_arg);
    if (!c) return std::unexpected(c.error());
    course = std::move(*c);
  }
  return watched().for_each_session(*root, course, visit, pass);
}

LogMarkers session_markers(const SessionAt& at) {
  return cache().markers({at.root, at.root_folder, at.course_folder, at.course, at.session});
}

}  // namespace marrowby_mcp
