#include "index/watched_markers.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>

#include "common/open_below.h"
#include "index/local_file_systems.h"
#include "library_files/event_lines.h"
#include "library_files/names.h"
#include "library_files/session_files.h"

namespace marrowby_lib::index {

namespace {

// Course folders: real folders of the root with UTF-8 names that do not begin with ".".
constexpr library_files::FolderFilter kCourses = {.visible_only = true, .utf8_only = true};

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
      max_watches_(max_watches),
      watcher_(watcher ? *watcher : LibraryWatch::program()),
      client_(watcher_.join()) {}

WatchedMarkers::~WatchedMarkers() { watcher_.leave(client_); }

size_t WatchedMarkers::watches() const {
  std::lock_guard lock(mutex_);
  return owners_.size();
}

std::expected<void, std::string> WatchedMarkers::for_each_session(
    const std::filesystem::path& root, const std::optional<std::string>& course_arg,
    const MarkerVisit& visit) {
  std::lock_guard lock(mutex_);
  struct stat status;
  const bool there = ::stat(root.c_str(), &status) == 0;
  if (!there) reset();
  if (!there || !bring_up(root, status)) {
    return for_each_session_plain(root, course_arg, rules_, cache_, visit);
  }

  // Courses the tree cannot stand for are walked as the plain walk does, with its own root.
  std::optional<common::UniqueFd> plain_root;
  const auto walk_plain = [&](const std::string& name) -> std::expected<bool, std::string> {
    if (!plain_root) {
      auto opened = common::open_base_folder(tree_->root);
      if (!opened) return std::unexpected(opened.error().message());
      plain_root = std::move(*opened);
    }
    return walk_course_plain(tree_->root, plain_root->get(), name, rules_, cache_, visit);
  };
  std::vector<std::string> one;
  const std::vector<std::string>* courses = &tree_->courses;
  if (course_arg) {
    if (!contains(tree_->courses, *course_arg)) {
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
    Course* course = course_listed(name);
    if (course == nullptr) {
      auto more = walk_plain(name);
      if (!more) return std::unexpected(more.error());
      if (!*more) return {};
      continue;
    }
    std::optional<common::UniqueFd> course_folder;  // opened once a session needs a look
    for (const std::string& session : course->sessions) {
      if (cancelled(rules_)) return cancelled_error();
      if (!visit(name, session, session_markers(name, *course, course_folder, session))) return {};
    }
  }
  return {};
}

bool WatchedMarkers::bring_up(const std::filesystem::path& root, const struct stat& status) {
  if (watching_) take_events();
  if (tree_ && (tree_->root != root || tree_->dev != status.st_dev || tree_->ino != status.st_ino))
    reset_wanted_ = true;
  if (reset_wanted_) reset();
  if (!watching_) {
    if (!watcher_.open()) {
      reset();
      return false;
    }
    watching_ = true;
  }
  if (!tree_) {
    auto folder = common::open_base_folder(root);
    if (!folder) return false;
    struct stat st;
    struct statfs fs;
    if (::fstat(folder->get(), &st) != 0 || ::fstatfs(folder->get(), &fs) != 0 ||
        !changes_raise_events(static_cast<unsigned long>(fs.f_type))) {
      return false;
    }
    tree_.emplace();
    tree_->root = root;
    tree_->dev = st.st_dev;
    tree_->ino = st.st_ino;
    tree_->folder = std::move(*folder);
    if (watch(tree_->folder.get(), kFolderMask, Owner{Owner::Role::Root, {}, {}}) < 0) {
      reset();
      return false;
    }
  }
  if (!tree_->listed) {
    auto names = library_files::list_subfolders(tree_->folder.get(), {}, kCourses);
    if (!names) return false;
    tree_->courses = in_walk_order(std::move(*names), rules_);
    tree_->listed = true;
    std::vector<std::string> gone;
    for (const auto& [name, course] : tree_->by_name)
      if (!contains(tree_->courses, name)) gone.push_back(name);
    for (const std::string& name : gone) drop_course(name);
  }
  return true;
}

void WatchedMarkers::take_events() {
  LibraryWatch::Taken taken = watcher_.take(client_);
  for (const LibraryWatch::Event& event : taken.events) {
    if (reset_wanted_) break;
    for (const Owner& owner : owners_.of(event.wd)) on_event(owner, event.name);
  }
  if (!taken.trusted) reset_wanted_ = true;
}

// Every event a watch asks for means a change; its name (or none) says of what.
void WatchedMarkers::on_event(const Owner& owner, std::string_view name) {
  if (!tree_) return;
  const bool itself = name.empty();  // the folder or log itself, not an entry of a folder
  if (owner.role == Owner::Role::Root) {
    if (itself) {
      reset_wanted_ = true;
    } else if (!name.starts_with('.')) {  // the listing keeps no dot names
      tree_->listed = false;
      drop_course(std::string(name));
    }
    return;
  }
  auto course = tree_->by_name.find(owner.course);
  if (course == tree_->by_name.end()) return;
  switch (owner.role) {
    case Owner::Role::Course:
      if (itself) {
        drop_course(owner.course);
      } else {
        course->second.listed = false;
        drop_session(owner.course, course->second, std::string(name));
      }
      return;
    case Owner::Role::SessionFolder:
      if (!itself && name != library_files::kEventsFile && name != library_files::kSessionFile)
        return;
      drop_session(owner.course, course->second, owner.session);
      return;
    case Owner::Role::Log:
      drop_session(owner.course, course->second, owner.session);
      return;
    case Owner::Role::Root:
      return;
  }
}

WatchedMarkers::Course* WatchedMarkers::course_listed(const std::string& name) {
  Course& course = tree_->by_name[name];
  if (course.listed) return &course;
  if (course.wd < 0 && watches_full_) {
    drop_course(name);
    return nullptr;
  }
  const std::string_view names[] = {name};
  auto folder = common::open_folder_below(tree_->folder.get(), names);
  struct stat st;
  const bool here = folder && ::fstat(folder->get(), &st) == 0 && st.st_dev == tree_->dev;
  if (here && course.wd < 0)
    course.wd = watch(folder->get(), kFolderMask, {Owner::Role::Course, name, {}});
  if (!here || course.wd < 0) {
    drop_course(name);
    return nullptr;
  }
  // Listed after the watch was added, so that a change from here on raises an event.
  auto sessions = library_files::list_subfolders(folder->get(), {}, rules_.sessions);
  if (!sessions) {
    drop_course(name);
    return nullptr;
  }
  course.sessions = in_walk_order(std::move(*sessions), rules_);
  course.listed = true;
  std::vector<std::string> gone;
  for (const auto& [session, node] : course.by_name)
    if (!contains(course.sessions, session)) gone.push_back(session);
  for (const std::string& session : gone) drop_session(name, course, session);
  return &course;
}

const LogMarkers& WatchedMarkers::session_markers(const std::string& course_name, Course& course,
                                                  std::optional<common::UniqueFd>& course_folder,
                                                  const std::string& name) {
  Session& session = course.by_name[name];
  if (session.known) return session.markers;
  release(session.folder_wd, {Owner::Role::SessionFolder, course_name, name});
  release(session.log_wd, {Owner::Role::Log, course_name, name});
  session.markers = MarkerCache::none();
  if (!course_folder) {
    const std::string_view names[] = {course_name};
    auto opened = common::open_folder_below(tree_->folder.get(), names);
    if (!opened) return session.markers;
    course_folder = std::move(*opened);
  }

  // The session folder is watched before its log is opened, the log before it is read.
  std::optional<common::UniqueFd> folder;
  if (!watches_full_) {
    const std::string_view names[] = {name};
    auto opened = common::open_folder_below(course_folder->get(), names);
    struct stat st;
    if (opened && ::fstat(opened->get(), &st) == 0 && st.st_dev == tree_->dev) {
      session.folder_wd =
          watch(opened->get(), kFolderMask, {Owner::Role::SessionFolder, course_name, name});
      folder = std::move(*opened);
    }
  }
  if (session.folder_wd < 0) {
    // Unwatched: the status check of every walk.
    session.markers = markers_unwatched(
        LogPlace{tree_->root, tree_->folder.get(), course_folder->get(), course_name, name},
        cache_);
    return session.markers;
  }
  // A folder that is no session for its record has no markers until its record changes.
  const library_files::SessionFiles files(folder->get());
  if (files.record_refused()) {
    session.known = true;
    return session.markers;
  }
  auto log = files.open_event_log();
  if (!log) {
    session.known = lasting_absence(log.error());
    return session.markers;
  }
  session.log_wd = watch(log->get(), kLogMask, {Owner::Role::Log, course_name, name});
  struct stat st;
  auto markers =
      cache_.markers_of_open(MarkerCache::key_of(tree_->root, course_name, name),
                             library_files::session_label(course_name, name), log->get(), st);
  if (!markers) return session.markers;
  session.markers = std::move(*markers);
  session.known = session.log_wd >= 0 && st.st_dev == tree_->dev;
  return session.markers;
}

int WatchedMarkers::watch(int fd, uint32_t mask, Owner owner) {
  return owners_.add(watcher_, client_, fd, mask, std::move(owner), max_watches_, watches_full_);
}

void WatchedMarkers::release(int& wd, const Owner& owner) {
  owners_.release(watcher_, client_, wd, owner, watches_full_);
}

void WatchedMarkers::drop_session(const std::string& course_name, Course& course,
                                  const std::string& name) {
  auto it = course.by_name.find(name);
  if (it == course.by_name.end()) return;
  release(it->second.folder_wd, {Owner::Role::SessionFolder, course_name, name});
  release(it->second.log_wd, {Owner::Role::Log, course_name, name});
  course.by_name.erase(it);
}

void WatchedMarkers::drop_course(const std::string& name) {
  auto it = tree_->by_name.find(name);
  if (it == tree_->by_name.end()) return;
  Course& course = it->second;
  for (auto& [session, node] : course.by_name) {
    release(node.folder_wd, {Owner::Role::SessionFolder, name, session});
    release(node.log_wd, {Owner::Role::Log, name, session});
  }
  release(course.wd, {Owner::Role::Course, name, {}});
  tree_->by_name.erase(it);
}

void WatchedMarkers::reset() {
  // Every watch of the lists let go at once, with what was handed to them and not yet taken.
  tree_.reset();
  watcher_.release_all(client_);
  owners_.clear();
  watching_ = false;
  watches_full_ = false;
  reset_wanted_ = false;
}

}  // namespace marrowby_lib::index
