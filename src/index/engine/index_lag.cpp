#include "index/engine/index_lag.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "common/open_below.h"
#include "index/local_file_systems.h"
#include "library_files/folders.h"
#include "library_files/names.h"

namespace marrowby_lib::index {

namespace {

namespace files = marrowby_lib::common;

// The folders the index walk takes: real folders with UTF-8 names not beginning with ".".
constexpr library_files::FolderFilter kLibraryFolders = {.visible_only = true, .utf8_only = true};

// A folder's entries coming and going or changing their attributes, and the folder itself.
constexpr uint32_t kFolderMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                 IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// A session folder: its files written as well.
constexpr uint32_t kSessionMask = kFolderMask | IN_MODIFY | IN_CLOSE_WRITE;
// A file the index reads, through whichever of its names: written, its attributes or link count
// changed, moved or gone.
constexpr uint32_t kFileMask =
    IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;

// Whether a file of a session folder is one the index reads.
bool read_by_index(std::string_view name) {
  return name == library_files::kSessionFile || name == library_files::kEventsFile ||
         (name.ends_with(library_files::kSlideTextSuffix) && !name.starts_with('.'));
}

}  // namespace

IndexLag::IndexLag(Options options)
    : options_(options),
      watcher_(options.watcher ? *options.watcher : LibraryWatch::program()),
      client_(watcher_.join()) {}

IndexLag::~IndexLag() { watcher_.leave(client_); }

size_t IndexLag::watches() const {
  std::lock_guard lock(mutex_);
  return owners_.size();
}

bool IndexLag::watching() const {
  std::lock_guard lock(mutex_);
  return tree_ && tree_->watched;
}

uint64_t IndexLag::changes_seen() const {
  std::lock_guard lock(mutex_);
  return changes_seen_;
}

uint64_t IndexLag::whole_passes() const {
  std::lock_guard lock(mutex_);
  return whole_passes_;
}

uint64_t IndexLag::listing_changes() const {
  std::lock_guard lock(mutex_);
  return listing_changes_;
}

uint64_t IndexLag::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

void IndexLag::announce() {
  ++generation_;
  watcher_.poke(client_);
}

bool IndexLag::wait_for_change(uint64_t seen, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    uint64_t news = 0;
    bool watched = false;
    {
      std::lock_guard lock(mutex_);
      watched = tree_ && tree_->watched;
      if (watched) take_events();
      if (generation_ != seen) return true;
      // Read under the lock: a change another reader takes from here on counts it up.
      news = watcher_.news(client_);
    }
    // Without watches only the watches coming up (a call) wake it; its time out says true.
    if (!watcher_.wait(client_, news, deadline)) return !watched;
  }
}

std::expected<IndexLag::Lagging, std::string> IndexLag::behind(
    const std::filesystem::path& root, std::shared_ptr<const LibrarySources> record_kept,
    const std::optional<std::string>& course_arg) {
  std::lock_guard lock(mutex_);
  const LibrarySources& record = *record_kept;
  Lagging out;
  for (const std::string& name : record.pending) out.try_emplace(name);
  const auto in_scope = [&](const std::string& course) {
    return !course_arg || *course_arg == course;
  };
  struct stat status;
  if (::stat(root.c_str(), &status) != 0) {
    // No library: every session the index holds is gone.
    reset();
    for (const auto& [course, sessions] : record.courses) {
      if (!in_scope(course)) continue;
      for (const auto& [session, _] : sessions) out.try_emplace(session);
    }
    return out;
  }
  if (!bring_up(root, status)) {
    auto opened = files::open_base_folder(root);
    return std::unexpected(opened ? std::string("the library folder cannot be read")
                                  : opened.error().message());
  }
  if (last_ && last_->record == record_kept && last_->course == course_arg &&
      last_->changes == changes_seen_ && tree_->watched && tree_->listed) {
    return last_->lagging;
  }
  last_.reset();
  bool all_watched = tree_->watched;
  if (!tree_->listed || !tree_->watched) {
    if (auto r = list_root(); !r) return std::unexpected(r.error());
  }

  static const std::map<std::string, SessionSources> kNone;
  for (auto& [name, course] : tree_->courses) {
    if (!in_scope(name)) continue;
    if (!course.listed || course.wd < 0) {
      if (auto r = list_course(name, course); !r) return std::unexpected(r.error());
    }
    if (course.wd < 0) all_watched = false;
    auto recorded_course = record.courses.find(name);
    const auto& recorded =
        recorded_course == record.courses.end() ? kNone : recorded_course->second;
    for (auto& [session_name, session] : course.sessions) {
      auto was = recorded.find(session_name);
      const SessionSources* known = was == recorded.end() ? nullptr : &was->second;
      // A record of other slide-text files than those looked at: looked at again, with them.
      const bool slides_unseen =
          known && std::any_of(known->slides.begin(), known->slides.end(), [&](const auto& slide) {
            return !session.now.slides.contains(slide.first);
          });
      if (!session.fresh || slides_unseen) {
        look_at(name, course, session_name, session, known);
        if (!session.fresh) all_watched = false;
      }
      // Files whose statuses differ from the record are known by their digests.
      if (!known || !files_hold(tree_->folder.get(), name, session_name, *known, session.now))
        out.try_emplace(session_name);
    }
    for (const auto& [session_name, _] : recorded) {
      if (!course.sessions.contains(session_name)) out.try_emplace(session_name);
    }
  }
  for (const auto& [name, sessions] : record.courses) {
    if (!in_scope(name) || tree_->courses.contains(name)) continue;
    for (const auto& [session, _] : sessions) out.try_emplace(session);
  }
  // Every course in scope was listed just now: where each lagging session is found.
  for (const auto& [name, course] : tree_->courses) {
    if (!in_scope(name)) continue;
    for (auto& [session, holders] : out) {
      if (course.sessions.contains(session)) holders.push_back(name);
    }
  }
  if (all_watched && tree_->listed)
    last_ = LastAnswer{std::move(record_kept), course_arg, changes_seen_, out};
  return out;
}

bool IndexLag::bring_up(const std::filesystem::path& root, const struct stat& status) {
  if (tree_ && tree_->watched) take_events();
  if (tree_ && (tree_->root != root || tree_->dev != status.st_dev || tree_->ino != status.st_ino))
    reset_wanted_ = true;
  if (reset_wanted_) reset();
  if (tree_) return true;

  auto folder = files::open_base_folder(root);
  if (!folder) return false;
  struct stat st;
  if (::fstat(folder->get(), &st) != 0) return false;
  tree_.emplace();
  ++whole_passes_;
  ++changes_seen_;
  tree_->root = root;
  tree_->dev = st.st_dev;
  tree_->ino = st.st_ino;
  tree_->folder = std::move(*folder);

  struct statfs fs;
  bool watchable = options_.watch && ::fstatfs(tree_->folder.get(), &fs) == 0 &&
                   changes_raise_events(static_cast<unsigned long>(fs.f_type));
  if (watchable) {
    // What the queue held for the lag before this tree belongs to no folder of it.
    (void)watcher_.take(client_);
    watchable = watcher_.open();
  }
  tree_->watched = watchable;
  if (watchable &&
      watch(tree_->folder.get(), kFolderMask, Owner{Owner::Role::Root, {}, {}, {}}) < 0) {
    tree_->watched = false;
  }
  if (!tree_->watched) {
    watcher_.release_all(client_);
    owners_.clear();
  }
  watcher_.poke(client_);
  return true;
}

void IndexLag::take_events() {
  const uint64_t changes = changes_seen_;
  const bool reset_was_wanted = reset_wanted_;
  LibraryWatch::Taken taken = watcher_.take(client_);
  for (const LibraryWatch::Event& event : taken.events) {
    if (reset_wanted_) break;
    for (const Owner& owner : owners_.of(event.wd)) on_event(owner, event.name, event.mask);
  }
  if (!taken.trusted) reset_wanted_ = true;
  if (changes_seen_ != changes || (reset_wanted_ && !reset_was_wanted)) announce();
}

// Every event a watch asks for means a change; its name (or none) says of what.
void IndexLag::on_event(const Owner& owner, std::string_view name, uint32_t mask) {
  if (!tree_) return;
  const bool itself = name.empty() || (mask & IN_IGNORED) != 0;
  if (owner.role != Owner::Role::Session) ++changes_seen_;
  if (owner.role == Owner::Role::Root) {
    if (itself) {
      reset_wanted_ = true;
    } else if (!name.starts_with('.')) {  // the listing keeps no dot names
      tree_->listed = false;
      if (tree_->courses.contains(std::string(name))) tree_->dropped.emplace(name);
      drop_course(std::string(name));
    }
    return;
  }
  auto course = tree_->courses.find(owner.course);
  if (course == tree_->courses.end()) return;
  if (owner.role == Owner::Role::Course) {
    if (itself) {
      tree_->dropped.insert(owner.course);
      drop_course(owner.course);
      tree_->listed = false;
      return;
    }
    course->second.listed = false;
    auto session = course->second.sessions.find(std::string(name));
    if (session != course->second.sessions.end()) {
      release_session(owner.course, session->first, session->second);
      course->second.dropped.insert(session->first);
      course->second.sessions.erase(session);
    }
    return;
  }
  auto session = course->second.sessions.find(owner.session);
  if (session == course->second.sessions.end()) return;
  if (owner.role == Owner::Role::File) {
    // Whatever a file's own watch tells of (its watch gone too) is looked at again.
    session->second.fresh = false;
    ++changes_seen_;
    return;
  }
  if (itself) {
    ++changes_seen_;
    release_session(owner.course, owner.session, session->second);
    course->second.dropped.insert(owner.session);
    course->second.sessions.erase(session);
    course->second.listed = false;
    return;
  }
  if (read_by_index(name)) {
    session->second.fresh = false;
    ++changes_seen_;
  }
}

std::expected<void, std::string> IndexLag::list_root() {
  auto names = library_files::list_subfolders(tree_->folder.get(), {}, kLibraryFolders);
  if (!names) return std::unexpected(names.error().message());
  std::set<std::string> now(names->begin(), names->end());
  bool changed = false;
  for (auto it = tree_->courses.begin(); it != tree_->courses.end();) {
    const std::string name = it->first;
    ++it;
    if (!now.contains(name)) {
      drop_course(name);
      changed = true;
    }
  }
  // A course an event let go is a change of the listing unless it is there again.
  for (const std::string& name : tree_->dropped) {
    if (!now.contains(name)) changed = true;
  }
  for (const std::string& name : now) {
    if (tree_->courses.try_emplace(name).second && !tree_->dropped.contains(name)) changed = true;
  }
  tree_->dropped.clear();
  if (changed) ++listing_changes_;
  tree_->listed = true;
  return {};
}

std::expected<void, std::string> IndexLag::list_course(const std::string& name, Course& course) {
  const std::string_view names[] = {name};
  auto folder = files::open_folder_below(tree_->folder.get(), names);
  if (!folder) {
    // Gone, or no folder any more, since the root was listed: no sessions, listed again later.
    for (auto& [session_name, session] : course.sessions)
      release_session(name, session_name, session);
    course.sessions.clear();
    course.listed = false;
    return {};
  }
  struct stat st;
  const bool here = ::fstat(folder->get(), &st) == 0 && st.st_dev == tree_->dev;
  if (here && tree_->watched && course.wd < 0 && !watches_full_)
    course.wd = watch(folder->get(), kFolderMask, {Owner::Role::Course, name, {}, {}});
  // Listed after the watch was added, so that a change from here on raises an event.
  auto sessions = library_files::list_subfolders(folder->get(), {}, kLibraryFolders);
  if (!sessions) return std::unexpected(sessions.error().message());
  std::set<std::string> now(sessions->begin(), sessions->end());
  bool changed = false;
  for (auto it = course.sessions.begin(); it != course.sessions.end();) {
    if (now.contains(it->first)) {
      ++it;
      continue;
    }
    release_session(name, it->first, it->second);
    it = course.sessions.erase(it);
    changed = true;
  }
  for (const std::string& session : course.dropped) {
    if (!now.contains(session)) changed = true;
  }
  for (const std::string& session : now) {
    if (course.sessions.try_emplace(session).second && !course.dropped.contains(session))
      changed = true;
  }
  course.dropped.clear();
  if (changed) ++listing_changes_;
  course.listed = course.wd >= 0;
  return {};
}

void IndexLag::look_at(const std::string& course_name, Course& course, const std::string& name,
                       Session& session, const SessionSources* recorded) {
  // The folder and its files are watched before their statuses are taken.
  bool files_watched = false;
  if (tree_->watched && course.wd >= 0 && (session.wd >= 0 || !watches_full_)) {
    const std::string_view names[] = {course_name, name};
    auto folder = files::open_folder_below(tree_->folder.get(), names);
    struct stat st;
    if (folder && ::fstat(folder->get(), &st) == 0 && st.st_dev == tree_->dev) {
      if (session.wd < 0)
        session.wd =
            watch(folder->get(), kSessionMask, {Owner::Role::Session, course_name, name, {}});
      if (session.wd >= 0)
        files_watched = watch_files(course_name, name, session, folder->get(), recorded);
    }
  }
  static const SessionSources kNoFiles;
  const FileStamp was = session.now.record;
  session.now = stamps_now(tree_->folder.get(), course_name, name, recorded ? *recorded : kNoFiles);
  if (!(was == session.now.record)) ++listing_changes_;
  // A file with names elsewhere is written through them unseen by the folder's watch: looked at
  // each call, though its own watch tells of such writes too.
  session.fresh = session.wd >= 0 && files_watched && !session.now.linked_elsewhere();
}

// Watches each file of the session the index reads (below the open session folder `folder`),
// letting go of the watches of files it no longer names or that were replaced; false when a file
// that is there is not watched.
bool IndexLag::watch_files(const std::string& course_name, const std::string& name,
                           Session& session, int folder, const SessionSources* recorded) {
  std::vector<std::string> wanted = {std::string(library_files::kSessionFile),
                                     std::string(library_files::kEventsFile)};
  if (recorded) {
    for (const auto& [file, _] : recorded->slides) wanted.push_back(file);
  }
  bool all = true;
  std::map<std::string, int> now;
  for (const std::string& file : wanted) {
    const std::string_view names[] = {file};
    auto opened = files::open_file_below(folder, names);
    if (!opened) {
      // A file that is not there, or a link or no file, is not read: the folder tells of its
      // coming and going.
      using Kind = files::LibraryFileError::Kind;
      const auto& e = opened.error();
      if (e.kind == Kind::Link || e.kind == Kind::NotRegular ||
          (e.kind == Kind::System && (e.os_errno == ENOENT || e.os_errno == EISDIR)))
        continue;
      all = false;
      continue;
    }
    const int wd = watch(opened->get(), kFileMask, {Owner::Role::File, course_name, name, file});
    if (wd < 0) {
      all = false;
      continue;
    }
    now.emplace(file, wd);
  }
  for (auto& [file, wd] : session.file_wds) {
    auto kept = now.find(file);
    if (kept == now.end() || kept->second != wd)
      release(wd, {Owner::Role::File, course_name, name, file});
  }
  session.file_wds = std::move(now);
  return all;
}

void IndexLag::release_session(const std::string& course_name, const std::string& name,
                               Session& session) {
  release(session.wd, {Owner::Role::Session, course_name, name, {}});
  for (auto& [file, wd] : session.file_wds)
    release(wd, {Owner::Role::File, course_name, name, file});
  session.file_wds.clear();
}

int IndexLag::watch(int fd, uint32_t mask, Owner owner) {
  return owners_.add(watcher_, client_, fd, mask, std::move(owner), options_.max_watches,
                     watches_full_);
}

void IndexLag::release(int& wd, const Owner& owner) {
  owners_.release(watcher_, client_, wd, owner, watches_full_);
}

void IndexLag::drop_course(const std::string& name) {
  auto it = tree_->courses.find(name);
  if (it == tree_->courses.end()) return;
  Course& course = it->second;
  for (auto& [session_name, session] : course.sessions)
    release_session(name, session_name, session);
  release(course.wd, {Owner::Role::Course, name, {}, {}});
  tree_->courses.erase(it);
}

void IndexLag::reset() {
  // Every watch of the lag let go at once, with what was handed to it and not yet taken.
  last_.reset();
  if (tree_) ++listing_changes_;
  tree_.reset();
  watcher_.release_all(client_);
  owners_.clear();
  watches_full_ = false;
  reset_wanted_ = false;
}

}  // namespace marrowby_lib::index
