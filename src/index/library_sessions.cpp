/*
 * Answers two questions of a search: whether a session's folder exists, and which markers match a
 * query. The first goes through a root folder opened once, with its answers remembered for the
 * life of the object. The second walks the marker lists held in the shared state and copies the
 * matching events into hits until the limit is reached.
 */
#include "index/library_sessions.h"

#include <sys/stat.h>

#include "common/open_below.h"
#include "index/engine/index_state.h"
#include "index/marker_cache.h"
#include "index/marker_query.h"
#include "index/watched_markers.h"
#include "marrowby_json/members.h"
#include "paths/paths.h"

namespace marrowby_lib::index {

namespace {

namespace files = marrowby_lib::common;

// No home directory and a root that cannot be opened both end as nullopt, so exists() answers no
// for them and reports no error.
std::optional<files::UniqueFd> open_library_root() {
  auto root = paths::root_dir_path();
  if (!root) return std::nullopt;
  auto base = files::open_base_folder(*root);
  if (!base) return std::nullopt;
  return std::move(*base);
}

// A whole number above 0 (a slide page) or at least 0 (a time) as the event holds it.
std::optional<uint64_t> whole_at_least(const nlohmann::json& event, std::string_view key,
                                       uint64_t least) {
  const std::optional<uint64_t> n = marrowby_json::whole_member(event, key);
  if (!n || *n < least) return std::nullopt;
  return n;
}

}  // namespace

SessionFolders::SessionFolders() : root_(open_library_root()) {}

bool SessionFolders::exists(const std::string& course, const std::string& session) {
  if (!root_) return false;
  // The pair goes in as false and only a new entry is looked up, so ten hits of one session cost
  // one status call. A no is remembered too: a folder made later stays unseen by this object.
  auto [at, fresh] = known_.try_emplace({course, session}, false);
  if (fresh) {
    const std::string_view names[] = {course, session};
    auto status = files::status_below(root_->get(), names);
    at->second = status && S_ISDIR(status->st_mode);
  }
  return at->second;
}

std::expected<std::vector<MarkerHit>, std::string> find_markers(
    LibraryIndexState& state, const MarkerQuery& query, const std::optional<std::string>& course,
    size_t limit) {
  std::vector<MarkerHit> found;
  // The limit is tested below only after a marker was added, so a limit of 0 has to return here or
  // one marker could slip in.
  if (limit == 0) return found;
  auto root = paths::root_dir_path();
  if (!root) return std::unexpected(root.error());

  // A course's lists are matched at once (marker_query.h).
  auto walked = match_course_by_course(
      query, state.parts().caches.markers,
      [&](const MarkerSink& sink, const CoursePass& pass) {
        return state.parts().window_markers.for_each_session(*root, course, sink, pass);
      },
      [&](const std::string& c, const std::string& session, const LogMarkers& markers,
          const std::vector<size_t>& positions) {
        for (size_t at : positions) {
          const nlohmann::json& event = (*markers)[at].event;
          found.push_back(MarkerHit{.course = c,
                                    .session_id = session,
                                    .marker = marrowby_json::string_member_or(event, "marker", ""),
                                    .note = marrowby_json::string_member_or(event, "note", ""),
                                    .page = whole_at_least(event, "slide_page", 1),
                                    .timestamp_ms = whole_at_least(event, "timestamp_ms", 0)});
          // With a limit of 2 and three positions, the second push returns false and the third is
          // not added.
          if (found.size() >= limit) return false;
        }
        return true;
      });
  // A failed walk returns only its error; markers found before it are dropped.
  if (!walked) return std::unexpected(walked.error());
  return found;
}

}  // namespace marrowby_lib::index
