#include "index/watched_markers.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>

#include "common/open_below.h"
#include "index/local_file_systems.h"
#include "library_files/event_lines.h"
#include "library_files/names.h"
#include "library_files/session_files.h"

namespace marrowby_lib::index {

namespace {

// Course folders: the library's.
constexpr library_files::FolderFilter kCourses = kLibraryFolders;

// A folder's entries coming and going or changing their attributes, and the folder itself.
constexpr uint32_t kFolderMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                 IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// Anything that can change what an open log reads as, through whichever of its names.
constexpr uint32_t kLogMask =
    IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;

// An event log that could not be opened for a reason only a change to the session folder or the
// log's own attributes (both watched) can undo.
bool lasting_absence(const common::LibraryFileError& e) {
  using Kind = common::LibraryFileError::Kind;
  if (e.kind == Kind::Link || e.kind == Kind::NotRegular) return true;
  return e.kind == Kind::System &&
         (e.os_errno == ENOENT || e.os_errno == EISDIR || e.os_errno == EACCES);
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::vector<std::string> in_walk_order(std::vector<std::string> names,
                                       const MarkerWalkRules& rules) {
  if (rules.sorted) std::sort(names.begin(), names.end());
  return names;
}

// A version of a course's lists never given before in this process.
uint64_t new_version() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

bool cancelled(const MarkerWalkRules& rules) { return rules.cancelled && rules.cancelled(); }

// The text is never shown: a cancelled walk's answer goes nowhere.
std::unexpected<std::string> cancelled_error() { return std::unexpected(std::string("cancelled")); }

// The markers of a session looked at afresh: none for a folder that is no session for its record.
LogMarkers markers_unwatched(const LogPlace& at, MarkerCache& cache) {
  if (at.files().record_refused()) return MarkerCache::none();
  return cache.markers(at);
}

// The plain walk of one course folder of the open root: nothing when it is missing or a link.
// Returns false once `visit` did.
std::expected<bool, std::string> walk_course_plain(const std::filesystem::path& root,
                                                   int root_folder, const std::string& course,
                                                   const MarkerWalkRules& rules, MarkerCache& cache,
                                                   const MarkerVisit& visit) {
  const std::string_view names[] = {course};
  if (!common::status_below(root_folder, names)) return true;
  auto folder = common::open_folder_below(root_folder, names);
  if (!folder) return std::unexpected(folder.error().message());
  auto sessions = library_files::list_subfolders(folder->get(), {}, rules.sessions);
  if (!sessions) return std::unexpected(sessions.error().message());
  for (const std::string& session : in_walk_order(std::move(*sessions), rules)) {
    if (cancelled(rules)) return cancelled_error();
    const LogPlace at{root, root_folder, folder->get(), course, session};
    if (!visit(course, session, markers_unwatched(at, cache))) return false;
  }
  return true;
}

}  // namespace

std::expected<void, std::string> for_each_session_plain(const std::filesystem::path& root,
                                                        const std::optional<std::string>& course,
                                                        const MarkerWalkRules& rules,
                                                        MarkerCache& cache,
                                                        const MarkerVisit& visit) {
  struct stat st;
  if (::stat(root.c_str(), &st) != 0) return {};
  auto root_folder = common::open_base_folder(root);
  if (!root_folder) return std::unexpected(root_folder.error().message());
  std::vector<std::string> courses;
  if (!course || !rules.unlisted_course_walked) {
    auto listed = library_files::list_subfolders(root_folder->get(), {}, kCourses);
    if (!listed) return std::unexpected(listed.error().message());
    courses = in_walk_order(std::move(*listed), rules);
  }
  if (course) {
    const bool listed = contains(courses, *course);
    courses.clear();
    if (listed || rules.unlisted_course_walked) courses.push_back(*course);
  }
  for (const std::string& name : courses) {
    auto more = walk_course_plain(root, root_folder->get(), name, rules, cache, visit);
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
  }
  return {};
}

WatchedMarkers::WatchedMarkers(MarkerCache& cache, MarkerWalkRules rules, size_t max_watches,
                               LibraryWatch* watcher)
    : cache_(cache),
      rules_(std::move(rules)),
      own_(watcher == nullptr ? std::make_unique<LibraryWatch>() : nullptr),
      watcher_(watcher ? *watcher : *own_),
      tree_(watcher_.tree()) {
  if (max_watches != SIZE_MAX) tree_.limit(true, max_watches);
}

WatchedMarkers::~WatchedMarkers() = default;

size_t WatchedMarkers::watches() const { return tree_.watches(); }

void WatchedMarkers::forget() {
  generation_ = 0;
  courses_.clear();
  by_name_.clear();
  walk_kept_ = false;
}

std::expected<void, std::string> WatchedMarkers::for_each_session(
    const std::filesystem::path& root, const std::optional<std::string>& course_arg,
    const MarkerVisit& visit, const CoursePass& pass) {
  common::MutexLock lock(mutex_);
  const LibraryTree::Look look = tree_.look(root);
  if (!look.opened || !look.watched) {
    forget();
    return for_each_session_plain(root, course_arg, rules_, cache_, visit);
  }
  if (look.epoch != epoch_) {
    // The tree was looked at afresh: so is every session.
    forget();
    epoch_ = look.epoch;
  }
  // Nothing told since the last walk: the tree's listings are the ones kept here.
  const bool told = look.generation != generation_;
  generation_ = look.generation;
  if (told) {
    courses_ = in_walk_order(*look.courses, rules_);
    for (auto it = by_name_.begin(); it != by_name_.end();)
      it = contains(courses_, it->first) ? std::next(it) : by_name_.erase(it);
    walk_kept_ = false;
  }
  // A walk of every course keeps the version of the last one while that one went to its end with
  // every course settled, nothing was told since and every walk since (of one course) left its
  // course settled: it brings the same lists.
  const bool whole = !course_arg;
  if (whole) {
    if (!walk_kept_) walk_version_ = new_version();
    if (pass) {
      if (walk_kept_ && walk_sessions_ && cancelled(rules_)) return cancelled_error();
      if (pass.whole(walk_version_)) return {};
    }
  }
  const bool was_kept = walk_kept_;
  walk_kept_ = false;
  bool all_settled = true;
  bool any_sessions = false;

  const int root_folder = look.folder->get();
  const auto walk_plain = [&](const std::string& name) {
    return walk_course_plain(root, root_folder, name, rules_, cache_, visit);
  };
  std::vector<std::string> one;
  const std::vector<std::string>* courses = &courses_;
  if (course_arg) {
    if (!contains(courses_, *course_arg)) {
      // Not a course of the root's listing (missing, a link, a file, a hidden name).
      if (!rules_.unlisted_course_walked) return {};
      auto walked = walk_plain(*course_arg);
      if (!walked) return std::unexpected(walked.error());
      return {};
    }
    one.push_back(*course_arg);
    courses = &one;
  }
  for (const std::string& name : *courses) {
    Course& course = by_name_[name];
    if (course.generation != generation_ || course.plain) {
      course.generation = generation_;
      const LibraryTree::Sessions listing = tree_.sessions(name);
      course.plain = !listing.found || !listing.error.empty() || !listing.watched;
      if (!course.plain) {
        const bool relisted = listing.stamp != course.stamp;
        course.stamp = listing.stamp;
        if (relisted) {
          course.sessions.clear();
          course.settled = false;
        }
        for (const LibraryTree::SessionAt& at : listing.sessions) {
          if (!kept_by(rules_.sessions, at.name)) continue;
          if (relisted) course.sessions.push_back(at.name);
          Session& session = course.by_name[at.name];
          if (session.stamp != at.stamp) course.settled = false;
          session.stamp = at.stamp;
        }
        if (relisted) {
          course.sessions = in_walk_order(std::move(course.sessions), rules_);
          std::erase_if(course.by_name, [&](const auto& session) {
            return !contains(course.sessions, session.first);
          });
        }
      }
    }
    if (course.plain) {
      // Courses no watch holds are walked as the plain walk does.
      all_settled = false;
      course.settled = false;
      course.sessions.clear();
      course.by_name.clear();
      auto more = walk_plain(name);
      if (!more) return std::unexpected(more.error());
      if (!*more) return {};
      continue;
    }
    // The lists the last walk met keep their version while it met them all and none may have
    // changed since; else this walk's lists are new ones.
    if (!course.settled) course.version = new_version();
    any_sessions = any_sessions || !course.sessions.empty();
    if (pass && course.settled) {
      if (!course.sessions.empty() && cancelled(rules_)) return cancelled_error();
      if (pass(name, course.version)) continue;
    }
    course.settled = false;
    bool settled = true;
    std::optional<common::UniqueFd> course_folder;  // opened once a session needs a look
    for (const std::string& session : course.sessions) {
      if (cancelled(rules_)) return cancelled_error();
      Session& kept = course.by_name[session];
      const LogMarkers& markers = session_markers(root, look, name, course_folder, kept, session);
      settled = settled && kept.known && kept.seen == kept.stamp;
      if (!visit(name, session, markers)) return {};
    }
    course.settled = settled;
    all_settled = all_settled && settled;
  }
  walk_kept_ = all_settled && (whole || was_kept);
  if (whole) walk_sessions_ = any_sessions;
  return {};
}

const LogMarkers& WatchedMarkers::session_markers(const std::filesystem::path& root,
                                                  const LibraryTree::Look& look,
                                                  const std::string& course_name,
                                                  std::optional<common::UniqueFd>& course_folder,
                                                  Session& session, const std::string& name) {
  if (session.known && session.seen == session.stamp) return session.markers;
  session.known = false;
  session.markers = MarkerCache::none();
  // The session folder and its log are watched before the log is opened.
  LibraryTree::SessionWatch watched =
      tree_.watch_session(course_name, name, {std::string(library_files::kEventsFile)});
  if (!watched.folder || !watched.watched) {
    // Unwatched: the status check of every walk.
    if (!course_folder) {
      const std::string_view names[] = {course_name};
      auto opened = common::open_folder_below(look.folder->get(), names);
      if (!opened) return session.markers;
      course_folder = std::move(*opened);
    }
    session.markers = markers_unwatched(
        LogPlace{root, look.folder->get(), course_folder->get(), course_name, name}, cache_);
    return session.markers;
  }
  session.seen = watched.stamp;
  // A folder that is no session for its record has no markers until its record changes.
  const library_files::SessionFiles files(watched.folder->get());
  if (files.record_refused()) {
    session.known = true;
    return session.markers;
  }
  auto log = files.open_event_log();
  if (!log) {
    session.known = lasting_absence(log.error());
    return session.markers;
  }
  struct stat st;
  auto markers =
      cache_.markers_of_open(MarkerCache::key_of(root, course_name, name),
                             library_files::session_label(course_name, name), log->get(), st);
  if (!markers) return session.markers;
  session.markers = std::move(*markers);
  session.known = st.st_dev == look.dev;
  return session.markers;
}

}  // namespace marrowby_lib::index
