#include "index/library_sessions.h"

#include <sys/stat.h>

#include "common/open_below.h"
#include "index/library_fs.h"
#include "index/markers.h"
#include "library_files/session_files.h"
#include "marrowby_json/members.h"
#include "paths/paths.h"

namespace marrowby_lib::index {

namespace {

namespace files = marrowby_lib::common;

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
  auto [at, fresh] = known_.try_emplace({course, session}, false);
  if (fresh) {
    const std::string_view names[] = {course, session};
    auto status = files::status_below(root_->get(), names);
    at->second = status && S_ISDIR(status->st_mode);
  }
  return at->second;
}

std::expected<std::vector<MarkerHit>, std::string> find_markers(
    std::string_view query, const std::optional<std::string>& course, size_t limit) {
  std::vector<MarkerHit> found;
  if (limit == 0) return found;
  auto root_path = paths::root_dir_path();
  if (!root_path) return std::unexpected(root_path.error());
  auto root = files::open_base_folder(*root_path);
  if (!root) return found;
  auto courses = list_subdirs_below(root->get(), {});
  if (!courses) return std::unexpected(courses.error());

  const TextMatcher match(query);
  for (const std::string& c : *courses) {
    if (course && c != *course) continue;
    const std::string_view folder[] = {c};
    auto sessions = list_subdirs_below(root->get(), folder);
    if (!sessions) return std::unexpected(sessions.error());
    for (const std::string& session : *sessions) {
      auto log = library_files::SessionFiles(root->get(), c, session).read_event_log();
      if (!log) continue;
      for (const nlohmann::json& event : parse_marker_lines(*log)) {
        auto marker = matching_marker(event, match);
        if (!marker) continue;
        found.push_back(MarkerHit{.course = c,
                                  .session_id = session,
                                  .marker = std::move(marker->label),
                                  .note = std::move(marker->note),
                                  .page = whole_at_least(event, "slide_page", 1),
                                  .timestamp_ms = whole_at_least(event, "timestamp_ms", 0)});
        if (found.size() >= limit) return found;
      }
    }
  }
  return found;
}

}  // namespace marrowby_lib::index
