#include "index/library_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/open_below.h"
#include "index/local_file_systems.h"
#include "library_files/folders.h"
#include "library_files/names.h"
#include "marrowby_json/utf8.h"

namespace marrowby_lib::index {

namespace {

namespace below = marrowby_lib::common;

// A folder's entries coming and going or changing their attributes, and the folder itself.
constexpr uint32_t kFolderMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                 IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// A session folder: its files written as well.
constexpr uint32_t kSessionMask = kFolderMask | IN_MODIFY | IN_CLOSE_WRITE;
// A file a reader reads, through whichever of its names: written, its attributes or link count
// changed, moved or gone.
constexpr uint32_t kFileMask =
    IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;

// Whether a file of a session folder is one a reader reads: the record, the event log, a slide
// text.
bool read_by_readers(std::string_view name) {
  return name == library_files::kSessionFile || name == library_files::kEventsFile ||
         (name.ends_with(library_files::kSlideTextSuffix) && !name.starts_with('.'));
}

// Events handed to a client that does not take them (the marker lists while nobody searches):
// past this many they are dropped and its next look is a whole pass, as after an overflow.
constexpr size_t kMostPending = 16384;

// Told to every holder of a watch whatever it asked for.
constexpr uint32_t kAlwaysTold = IN_IGNORED | IN_UNMOUNT;

}  // namespace

LibraryWatch::LibraryWatch() : stop_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), tree_(*this) {}

LibraryWatch::~LibraryWatch() {
  // The thread is started under the lock by open(): whether it runs is read under it too.
  bool running = false;
  {
    common::MutexLock lock(mutex_);
    running = opened_;
  }
  if (running && stop_) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(stop_.get(), &one, sizeof one);
  }
  if (running) thread_.join();
}

LibraryWatch::Client LibraryWatch::join() {
  common::MutexLock lock(mutex_);
  const Client client = next_++;
  clients_.try_emplace(client);
  return client;
}

void LibraryWatch::leave(Client client) {
  release_all(client);
  common::MutexLock lock(mutex_);
  clients_.erase(client);
}

bool LibraryWatch::open() {
  common::MutexLock lock(mutex_);
  if (opened_) return true;
  if (open_failed_ || !stop_) return false;
  notify_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  // Mounts are told by the mount table turning readable with priority (proc(5)).
  mounts_.reset(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  // The thread's own opening of the table, to be woken by: a poll takes an opening's news, so the
  // thread waiting on the one the readers poll could take a mount's news from under a reader.
  wake_mounts_.reset(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  if (!notify_ || !mounts_ || !wake_mounts_) {
    notify_.reset();
    mounts_.reset();
    wake_mounts_.reset();
    open_failed_ = true;
    return false;
  }
  opened_ = true;
  thread_ = std::thread([this] { run(); });
  return true;
}

int LibraryWatch::add(Client client, int fd, uint32_t mask, bool& full) {
  common::MutexLock lock(mutex_);
  if (!opened_) return -1;
  char path[40];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  // Added to what another client asked of the same file, never in its place.
  const int wd = ::inotify_add_watch(notify_.get(), path, mask | IN_MASK_ADD);
  if (wd < 0) {
    if (errno == ENOSPC) full = true;
    return -1;
  }
  holders_[wd][client] |= mask;
  return wd;
}

void LibraryWatch::release(Client client, int wd) {
  common::MutexLock lock(mutex_);
  auto it = holders_.find(wd);
  if (it == holders_.end()) return;
  it->second.erase(client);
  if (it->second.empty()) {
    ::inotify_rm_watch(notify_.get(), wd);
    holders_.erase(it);
  }
}

void LibraryWatch::release_all(Client client) {
  common::MutexLock lock(mutex_);
  for (auto it = holders_.begin(); it != holders_.end();) {
    it->second.erase(client);
    if (it->second.empty()) {
      ::inotify_rm_watch(notify_.get(), it->first);
      it = holders_.erase(it);
    } else {
      ++it;
    }
  }
  if (auto state = clients_.find(client); state != clients_.end()) {
    state->second.pending.clear();
    state->second.trusted = true;
  }
}

LibraryWatch::Taken LibraryWatch::take(Client client) {
  common::MutexLock lock(mutex_);
  if (opened_) read_queue();
  Taken out;
  auto state = clients_.find(client);
  if (state == clients_.end()) return out;
  out.events.swap(state->second.pending);
  out.trusted = state->second.trusted;
  state->second.trusted = true;
  return out;
}

uint64_t LibraryWatch::news(Client client) const {
  common::MutexLock lock(mutex_);
  auto state = clients_.find(client);
  return state == clients_.end() ? 0 : state->second.news;
}

void LibraryWatch::poke(Client client) {
  common::MutexLock lock(mutex_);
  if (auto state = clients_.find(client); state != clients_.end()) ++state->second.news;
  news_.notify_all();
}

bool LibraryWatch::wait(Client client, uint64_t seen,
                        std::chrono::steady_clock::time_point deadline) {
  common::MutexLock lock(mutex_);
  for (;;) {
    auto state = clients_.find(client);
    if (state == clients_.end() || state->second.news != seen) return true;
    if (news_.wait_until(mutex_, deadline) == std::cv_status::timeout) {
      state = clients_.find(client);
      return state == clients_.end() || state->second.news != seen;
    }
  }
}

size_t LibraryWatch::watches() const {
  common::MutexLock lock(mutex_);
  return holders_.size();
}

size_t LibraryWatch::holds() const {
  common::MutexLock lock(mutex_);
  size_t n = 0;
  for (const auto& [_, clients] : holders_) n += clients.size();
  return n;
}

void LibraryWatch::distrust_all() {
  for (auto& [_, state] : clients_) {
    state.pending.clear();
    state.trusted = false;
    ++state.news;
  }
}

// Reads what is queued (without waiting) and hands each event to the clients holding its watch;
// called with the lock held.
void LibraryWatch::read_queue() {
  std::vector<Event> read;
  const bool trusted = take_watch_events(notify_.get(), mounts_.get(),
                                         [&read](int wd, std::string_view name, uint32_t mask) {
                                           read.push_back(Event{wd, std::string(name), mask});
                                         });
  std::vector<ClientState*> told;
  for (Event& event : read) {
    auto holders = holders_.find(event.wd);
    if (holders == holders_.end()) continue;
    for (const auto& [client, asked] : holders->second) {
      if ((event.mask & (asked | kAlwaysTold)) == 0) continue;
      auto state = clients_.find(client);
      if (state == clients_.end()) continue;
      ClientState& s = state->second;
      if (s.pending.size() >= kMostPending) {
        s.pending.clear();
        s.trusted = false;
      } else if (s.trusted) {
        s.pending.push_back(event);
      }
      told.push_back(&s);
    }
    // The kernel let this watch go (its file went): its number may come again.
    if ((event.mask & IN_IGNORED) != 0) holders_.erase(holders);
  }
  if (!trusted) {
    distrust_all();
  } else {
    for (ClientState* s : told) ++s->news;
  }
  if (!trusted || !told.empty()) news_.notify_all();
}

void LibraryWatch::run() {
  for (;;) {
    pollfd ready[3] = {
        {notify_.get(), POLLIN, 0}, {wake_mounts_.get(), POLLPRI, 0}, {stop_.get(), POLLIN, 0}};
    if (::poll(ready, 3, -1) < 0 && errno != EINTR) return;
    common::MutexLock lock(mutex_);
    if ((ready[2].revents & POLLIN) != 0) return;
    // A mount changed, or events came: the readers' own poll of the table, under the lock, tells
    // whether a reader took that news already (its take distrusted every client then).
    if ((ready[0].revents & POLLIN) != 0 || (ready[1].revents & (POLLPRI | POLLERR)) != 0)
      read_queue();
  }
}

bool kept_by(const library_files::FolderFilter& filter, std::string_view name) {
  return (!filter.visible_only || !name.starts_with('.')) &&
         (!filter.utf8_only || marrowby_json::utf8::is_valid_utf8(name));
}

LibraryTree::LibraryTree(LibraryWatch& watch) : watch_(watch), client_(watch.join()) {}

LibraryTree::~LibraryTree() { watch_.leave(client_); }

void LibraryTree::limit(bool watch, size_t max_watches) {
  common::MutexLock lock(mutex_);
  watch_wanted_ = watch;
  max_watches_ = max_watches;
  reset_wanted_ = true;
}

uint64_t LibraryTree::generation() const {
  common::MutexLock lock(mutex_);
  return generation_;
}

uint64_t LibraryTree::listing_changes() const {
  common::MutexLock lock(mutex_);
  return listing_changes_;
}

uint64_t LibraryTree::whole_passes() const {
  common::MutexLock lock(mutex_);
  return epoch_;
}

uint64_t LibraryTree::listings() const {
  common::MutexLock lock(mutex_);
  return listings_;
}

size_t LibraryTree::watches() const {
  common::MutexLock lock(mutex_);
  return owners_.size();
}

bool LibraryTree::watching() const {
  common::MutexLock lock(mutex_);
  return root_ && root_->watched;
}

void LibraryTree::changed() {
  // Whoever waits on the watcher's news for the tree hears of a change a look made.
  watch_.poke(client_);
}

uint64_t LibraryTree::take_events() {
  common::MutexLock lock(mutex_);
  if (root_ && root_->watched) take();
  return generation_;
}

bool LibraryTree::wait(uint64_t seen, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    uint64_t news = 0;
    {
      common::MutexLock lock(mutex_);
      if (root_ && root_->watched) take();
      if (generation_ != seen) return true;
      // Read under the lock: a change another reader takes in from here on counts it up.
      news = watch_.news(client_);
    }
    if (!watch_.wait(client_, news, deadline)) return false;
  }
}

LibraryTree::Look LibraryTree::look(const std::filesystem::path& root) {
  common::MutexLock lock(mutex_);
  const uint64_t was = generation_;
  Look out;
  struct stat status;
  out.there = ::stat(root.c_str(), &status) == 0;
  if (!out.there) {
    reset();
  } else if (!bring_up(root, status)) {
    auto opened = below::open_base_folder(root);
    out.error =
        opened ? std::string("the library folder cannot be read") : opened.error().message();
  } else if (!root_->listed || !root_->watched) {
    out.error = list_root();
  }
  out.opened = out.there && out.error.empty() && root_.has_value();
  if (out.opened) {
    out.watched = root_->watched;
    out.folder = root_->folder;
    out.dev = root_->dev;
    out.courses = root_->order;
  }
  static const auto kNoCourses = std::make_shared<const std::vector<std::string>>();
  if (!out.courses) out.courses = kNoCourses;
  out.epoch = epoch_;
  out.generation = generation_;
  if (generation_ != was) changed();
  return out;
}

LibraryTree::Root::Root() = default;

bool LibraryTree::bring_up(const std::filesystem::path& root, const struct stat& status) {
  if (root_ && root_->watched) take();
  if (root_ && (root_->path != root || root_->dev != status.st_dev || root_->ino != status.st_ino))
    reset_wanted_ = true;
  if (reset_wanted_) reset();
  if (root_) return true;

  auto folder = below::open_base_folder(root);
  if (!folder) return false;
  struct stat st;
  if (::fstat(folder->get(), &st) != 0) return false;
  root_.emplace();
  ++epoch_;
  ++generation_;
  root_->path = root;
  root_->dev = st.st_dev;
  root_->ino = st.st_ino;
  root_->folder = std::make_shared<const common::UniqueFd>(std::move(*folder));

  struct statfs fs;
  bool watchable = watch_wanted_ && ::fstatfs(root_->folder->get(), &fs) == 0 &&
                   changes_raise_events(static_cast<unsigned long>(fs.f_type));
  if (watchable) {
    // What the queue held for the tree before this one belongs to no folder of it.
    (void)watch_.take(client_);
    watchable = watch_.open();
  }
  root_->watched = watchable;
  if (watchable &&
      watch(root_->folder->get(), kFolderMask, Owner{Owner::Role::Root, {}, {}, {}}) < 0) {
    root_->watched = false;
  }
  if (!root_->watched) {
    watch_.release_all(client_);
    owners_.clear();
  }
  return true;
}

void LibraryTree::take() {
  const bool reset_was_wanted = reset_wanted_;
  LibraryWatch::Taken taken = watch_.take(client_);
  for (const LibraryWatch::Event& event : taken.events) {
    if (reset_wanted_) break;
    for (const Owner& owner : owners_.of(event.wd)) on_event(owner, event.name, event.mask);
  }
  if (!taken.trusted) reset_wanted_ = true;
  if (reset_wanted_ && !reset_was_wanted) ++generation_;
}

// Every event a watch asks for means a change; its name (or none) says of what.
void LibraryTree::on_event(const Owner& owner, std::string_view name, uint32_t mask) {
  if (!root_) return;
  const bool itself = name.empty() || (mask & IN_IGNORED) != 0;
  if (owner.role == Owner::Role::Root) {
    if (itself) {
      reset_wanted_ = true;
    } else if (!name.starts_with('.')) {  // the listing keeps no dot names
      root_->listed = false;
      if (root_->courses.contains(std::string(name))) root_->dropped.emplace(name);
      drop_course(std::string(name));
      ++generation_;
    }
    return;
  }
  auto course = root_->courses.find(owner.course);
  if (course == root_->courses.end()) return;
  if (owner.role == Owner::Role::Course) {
    ++generation_;
    if (itself) {
      root_->dropped.insert(owner.course);
      root_->listed = false;
      drop_course(owner.course);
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
    // Whatever a file's own watch tells of (its watch gone too) makes the session looked at again.
    session->second.stamp = ++generation_;
    return;
  }
  if (itself) {
    ++generation_;
    release_session(owner.course, owner.session, session->second);
    course->second.dropped.insert(owner.session);
    course->second.sessions.erase(session);
    course->second.listed = false;
    return;
  }
  if (read_by_readers(name)) session->second.stamp = ++generation_;
}

std::string LibraryTree::list_root() {
  ++listings_;
  auto names = library_files::list_subfolders(root_->folder->get(), {}, kLibraryFolders);
  if (!names) return names.error().message();
  const std::set<std::string> now(names->begin(), names->end());
  bool changed = false;
  std::vector<std::string> gone;
  for (const auto& [name, _] : root_->courses)
    if (!now.contains(name)) gone.push_back(name);
  for (const std::string& name : gone) drop_course(name);
  changed = !gone.empty();
  // A course an event let go is a change of the listing unless it is there again.
  for (const std::string& name : root_->dropped)
    if (!now.contains(name)) changed = true;
  for (const std::string& name : now) {
    if (root_->courses.try_emplace(name).second && !root_->dropped.contains(name)) changed = true;
  }
  root_->dropped.clear();
  root_->order = std::make_shared<const std::vector<std::string>>(std::move(*names));
  root_->listed = true;
  if (changed) {
    ++listing_changes_;
    ++generation_;
  }
  return {};
}

bool LibraryTree::list_course(const std::string& name, Course& course, std::string& error) {
  ++listings_;
  const std::string_view names[] = {name};
  auto folder = below::open_folder_below(root_->folder->get(), names);
  if (!folder) {
    // Gone, or no folder any more, since the root was listed: no sessions, listed again later.
    for (auto& [session_name, session] : course.sessions)
      release_session(name, session_name, session);
    course.sessions.clear();
    course.order.clear();
    course.listed = false;
    return false;
  }
  struct stat st;
  const bool here = ::fstat(folder->get(), &st) == 0 && st.st_dev == root_->dev;
  if (here && root_->watched && course.wd < 0 && !watches_full_)
    course.wd = watch(folder->get(), kFolderMask, {Owner::Role::Course, name, {}, {}});
  // Listed after the watch was added, so that a change from here on raises an event.
  auto sessions = library_files::list_subfolders(folder->get(), {}, {});
  if (!sessions) {
    error = sessions.error().message();
    course.listed = false;
    return true;
  }
  const std::set<std::string> now(sessions->begin(), sessions->end());
  bool changed = course.stamp == 0;
  for (auto it = course.sessions.begin(); it != course.sessions.end();) {
    if (now.contains(it->first)) {
      ++it;
      continue;
    }
    release_session(name, it->first, it->second);
    it = course.sessions.erase(it);
    changed = true;
  }
  for (const std::string& session : course.dropped)
    if (!now.contains(session)) changed = true;
  for (const std::string& session : now) {
    auto [node, fresh] = course.sessions.try_emplace(session);
    if (fresh) {
      node->second.stamp = ++generation_;
      if (!course.dropped.contains(session)) changed = true;
    }
  }
  course.dropped.clear();
  course.order = std::move(*sessions);
  if (changed) {
    if (course.stamp != 0 || !course.sessions.empty()) ++listing_changes_;
    course.stamp = ++generation_;
  }
  course.listed = course.wd >= 0;
  return true;
}

LibraryTree::Sessions LibraryTree::sessions(const std::string& name) {
  common::MutexLock lock(mutex_);
  const uint64_t was = generation_;
  Sessions out;
  if (!root_) return out;
  auto it = root_->courses.find(name);
  if (it == root_->courses.end() && !root_->listed) {
    // Let go by an event another reader took in since the caller's look: listed again.
    if (std::string error = list_root(); !error.empty()) {
      out.error = std::move(error);
      return out;
    }
    it = root_->courses.find(name);
  }
  if (it == root_->courses.end()) return out;
  Course& course = it->second;
  out.found = course.listed || list_course(name, course, out.error);
  if (out.found && out.error.empty()) {
    out.watched = root_->watched && course.wd >= 0;
    out.stamp = course.stamp;
    out.sessions.reserve(course.order.size());
    for (const std::string& session : course.order) {
      auto node = course.sessions.find(session);
      out.sessions.push_back({session, node == course.sessions.end() ? 0 : node->second.stamp});
    }
  }
  if (generation_ != was) changed();
  return out;
}

LibraryTree::SessionWatch LibraryTree::watch_session(const std::string& course_name,
                                                     const std::string& name,
                                                     const std::vector<std::string>& files) {
  common::MutexLock lock(mutex_);
  SessionWatch out;
  if (!root_) return out;
  auto course = root_->courses.find(course_name);
  if (course == root_->courses.end()) return out;
  auto session = course->second.sessions.find(name);
  if (session == course->second.sessions.end()) return out;
  Session& s = session->second;
  out.stamp = s.stamp;
  const std::string_view names[] = {course_name, name};
  auto folder = below::open_folder_below(root_->folder->get(), names);
  if (!folder) return out;
  struct stat st;
  const bool here = ::fstat(folder->get(), &st) == 0 && st.st_dev == root_->dev;
  // The folder and its files are watched before the caller reads them.
  if (here && root_->watched && course->second.wd >= 0 && (s.wd >= 0 || !watches_full_)) {
    if (s.wd < 0)
      s.wd = watch(folder->get(), kSessionMask, {Owner::Role::Session, course_name, name, {}});
    if (s.wd >= 0) out.watched = watch_files(course_name, name, s, folder->get(), files);
  }
  out.folder = std::move(*folder);
  return out;
}

// Watches each file of `files` below the open session folder `folder`, letting go of the watches
// of files that went or were replaced; false when a file that is there is not watched.
bool LibraryTree::watch_files(const std::string& course, const std::string& name, Session& session,
                              int folder, const std::vector<std::string>& files) {
  bool all = true;
  for (const std::string& file : files) {
    const std::string_view names[] = {file};
    auto opened = below::open_file_below(folder, names);
    auto held = session.file_wds.find(file);
    int wd = -1;
    if (opened) {
      wd = watch(opened->get(), kFileMask, {Owner::Role::File, course, name, file});
      if (wd < 0) all = false;
    } else {
      // A file that is not there, or a link or no file, is not read: the folder tells of its
      // coming and going.
      using Kind = below::LibraryFileError::Kind;
      const auto& e = opened.error();
      if (!(e.kind == Kind::Link || e.kind == Kind::NotRegular ||
            (e.kind == Kind::System && (e.os_errno == ENOENT || e.os_errno == EISDIR))))
        all = false;
    }
    if (held != session.file_wds.end() && held->second != wd) {
      release(held->second, {Owner::Role::File, course, name, file});
      session.file_wds.erase(held);
    }
    if (wd >= 0) session.file_wds[file] = wd;
  }
  return all;
}

void LibraryTree::release_session(const std::string& course, const std::string& name,
                                  Session& session) {
  release(session.wd, {Owner::Role::Session, course, name, {}});
  for (auto& [file, wd] : session.file_wds) release(wd, {Owner::Role::File, course, name, file});
  session.file_wds.clear();
}

int LibraryTree::watch(int fd, uint32_t mask, Owner owner) {
  return owners_.add(watch_, client_, fd, mask, std::move(owner), max_watches_, watches_full_);
}

void LibraryTree::release(int& wd, const Owner& owner) {
  owners_.release(watch_, client_, wd, owner, watches_full_);
}

void LibraryTree::drop_course(const std::string& name) {
  auto it = root_->courses.find(name);
  if (it == root_->courses.end()) return;
  Course& course = it->second;
  for (auto& [session_name, session] : course.sessions)
    release_session(name, session_name, session);
  release(course.wd, {Owner::Role::Course, name, {}, {}});
  root_->courses.erase(it);
}

void LibraryTree::reset() {
  // Every watch of the tree let go at once, with what was handed to it and not yet taken.
  if (root_) {
    ++listing_changes_;
    ++generation_;
  }
  root_.reset();
  watch_.release_all(client_);
  owners_.clear();
  watches_full_ = false;
  reset_wanted_ = false;
}

}  // namespace marrowby_lib::index
