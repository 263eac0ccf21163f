#include "mcp/watched_markers.h"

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
#include "library_files/folders.h"
#include "library_files/names.h"
#include "library_files/session_files.h"
#include "mcp/call_context.h"
#include "mcp/library.h"

namespace marrowby_mcp {

namespace {

namespace common = marrowby_lib::common;
namespace library_files = marrowby_lib::library_files;

// A folder's entries coming and going or changing their attributes, and the folder itself.
constexpr uint32_t kFolderMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                 IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// Anything that can change what an open log reads as, through whichever of its names.
constexpr uint32_t kLogMask =
    IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;

// File systems whose every change goes through this machine's kernel, which then queues the
// events: local disks' and memory's (statfs's f_type).
bool changes_raise_events(unsigned long type) {
  constexpr std::array<unsigned long, 10> kLocal = {
      0xEF53,      // ext2, ext3, ext4
      0x58465342,  // xfs
      0x9123683E,  // btrfs
      0x01021994,  // tmpfs
      0x858458F6,  // ramfs
      0xF2F52010,  // f2fs
      0xCA451A4E,  // bcachefs
      0x2FC12FC1,  // zfs
      0x3153464A,  // jfs
      0x52654973,  // reiserfs
  };
  return std::find(kLocal.begin(), kLocal.end(), type & 0xFFFFFFFFu) != kLocal.end();
}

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

}  // namespace

WatchedMarkers::WatchedMarkers(MarkerCache& cache, size_t max_watches)
    : cache_(cache), max_watches_(max_watches) {}

WatchedMarkers& WatchedMarkers::process() {
  static WatchedMarkers watched(MarkerCache::process());
  return watched;
}

size_t WatchedMarkers::watches() const {
  std::lock_guard lock(mutex_);
  return owners_.size();
}

std::expected<void, std::string> WatchedMarkers::for_each_session(
    const std::optional<std::string>& course_arg, const MarkerVisit& visit) {
  std::lock_guard lock(mutex_);
  const std::function<bool(const SessionAt&)> plain_visit = [&](const SessionAt& at) {
    return visit(at.course, at.session, cache_.markers(at));
  };
  auto root = library::root_dir();
  if (!root) return std::unexpected(root.error());
  struct stat status;
  const bool there = ::stat(root->c_str(), &status) == 0;
  if (!there) reset();
  if (!there || !bring_up(*root, status)) {
    return marrowby_mcp::for_each_session(course_arg, plain_visit);
  }

  // Courses the tree cannot stand for are walked as the plain walk does, with its own root.
  std::optional<common::UniqueFd> plain_root;
  std::vector<std::string> one;
  const std::vector<std::string>* courses = &tree_->courses;
  if (course_arg) {
    auto c = library::validate_component("course", *course_arg);
    if (!c) return std::unexpected(c.error());
    if (!contains(tree_->courses, *c)) {
      // Not a real folder of the root (missing, a link or a file).
      auto walked = for_each_session_in(tree_->root, plain_root, *c, plain_visit);
      if (!walked) return std::unexpected(walked.error());
      return {};
    }
    one.push_back(std::move(*c));
    courses = &one;
  }
  for (const std::string& name : *courses) {
    Course* course = course_listed(name);
    if (course == nullptr) {
      auto more = for_each_session_in(tree_->root, plain_root, name, plain_visit);
      if (!more) return std::unexpected(more.error());
      if (!*more) return {};
      continue;
    }
    std::optional<common::UniqueFd> course_folder;  // opened once a session needs a look
    for (const std::string& session : course->sessions) {
      // The text is never shown: a cancelled request gets no reply.
      if (call_cancelled()) return std::unexpected(std::string("cancelled"));
      if (!visit(name, session, session_markers(name, *course, course_folder, session))) return {};
    }
  }
  return {};
}

bool WatchedMarkers::bring_up(const std::filesystem::path& root, const struct stat& status) {
  if (notify_) take_events();
  if (tree_ && (tree_->root != root || tree_->dev != status.st_dev || tree_->ino != status.st_ino))
    reset_wanted_ = true;
  if (reset_wanted_) reset();
  if (!notify_) {
    notify_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    // Mounts are told by the mount table turning readable with priority (proc(5)).
    mounts_.reset(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    if (!notify_ || !mounts_) {
      reset();
      return false;
    }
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
    auto names = library_files::list_subfolders(tree_->folder.get(), {},
                                                {.visible_only = true, .utf8_only = true});
    if (!names) return false;
    tree_->courses = std::move(*names);
    tree_->listed = true;
    std::vector<std::string> gone;
    for (const auto& [name, course] : tree_->by_name)
      if (!contains(tree_->courses, name)) gone.push_back(name);
    for (const std::string& name : gone) drop_course(name);
  }
  return true;
}

void WatchedMarkers::take_events() {
  pollfd ready[2] = {{notify_.get(), POLLIN, 0}, {mounts_.get(), POLLPRI, 0}};
  if (::poll(ready, 2, 0) < 0) {
    reset_wanted_ = true;
    return;
  }
  if ((ready[1].revents & (POLLPRI | POLLERR)) != 0) reset_wanted_ = true;
  if ((ready[0].revents & POLLIN) == 0) return;
  alignas(inotify_event) char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(notify_.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) reset_wanted_ = true;
      return;
    }
    for (const char* p = buffer; p < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(p);
      p += sizeof(inotify_event) + event->len;
      if ((event->mask & IN_Q_OVERFLOW) != 0) reset_wanted_ = true;
      if (reset_wanted_) continue;
      auto it = owners_.find(event->wd);
      if (it == owners_.end()) continue;
      const std::vector<Owner> owners = it->second;  // an event may release its own watch
      const std::string_view name = event->len > 0 ? std::string_view(event->name) : "";
      for (const Owner& owner : owners) on_event(owner, name);
    }
  }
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
      if (!itself && name != library_files::kEventsFile) return;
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
  auto sessions = library_files::list_subfolders(folder->get(), {});
  if (!sessions) {
    drop_course(name);
    return nullptr;
  }
  course.sessions = std::move(*sessions);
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
    session.markers = cache_.markers(
        SessionAt{tree_->root, tree_->folder.get(), course_folder->get(), course_name, name});
    return session.markers;
  }
  auto log = library_files::SessionFiles(folder->get()).open_event_log();
  if (!log) {
    session.known = lasting_absence(log.error());
    return session.markers;
  }
  session.log_wd = watch(log->get(), kLogMask, {Owner::Role::Log, course_name, name});
  struct stat st;
  auto markers =
      cache_.markers_of_open(MarkerCache::key_of(tree_->root, course_name, name), log->get(), st);
  if (!markers) return session.markers;
  session.markers = std::move(*markers);
  session.known = session.log_wd >= 0 && st.st_dev == tree_->dev;
  return session.markers;
}

int WatchedMarkers::watch(int fd, uint32_t mask, Owner owner) {
  if (owners_.size() >= max_watches_) {
    watches_full_ = true;
    return -1;
  }
  // The open folder or file itself, whatever its name has become since it was opened.
  char path[40];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  const int wd = ::inotify_add_watch(notify_.get(), path, mask);
  if (wd < 0) {
    if (errno == ENOSPC) watches_full_ = true;
    return -1;
  }
  std::vector<Owner>& owners = owners_[wd];  // one inode may stand in several places
  if (std::find(owners.begin(), owners.end(), owner) == owners.end())
    owners.push_back(std::move(owner));
  return wd;
}

void WatchedMarkers::release(int& wd, const Owner& owner) {
  if (wd < 0) return;
  if (auto it = owners_.find(wd); it != owners_.end()) {
    std::vector<Owner>& owners = it->second;
    owners.erase(std::remove(owners.begin(), owners.end(), owner), owners.end());
    if (owners.empty()) {
      ::inotify_rm_watch(notify_.get(), wd);
      owners_.erase(it);
      watches_full_ = false;
    }
  }
  wd = -1;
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
  // Closing the queue ends every watch at once.
  tree_.reset();
  owners_.clear();
  notify_.reset();
  mounts_.reset();
  watches_full_ = false;
  reset_wanted_ = false;
}

}  // namespace marrowby_mcp
