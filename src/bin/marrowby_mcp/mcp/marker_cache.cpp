#include "mcp/marker_cache.h"

#include <fcntl.h>

#include "common/open_below.h"
#include "index/markers.h"
#include "index/text_match.h"
#include "library_files/names.h"

namespace marrowby_mcp {

namespace {

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether `t` lies at least `seconds` before `now`.
bool older_than(const timespec& t, const timespec& now, time_t seconds) {
  return t.tv_sec + seconds < now.tv_sec ||
         (t.tv_sec + seconds == now.tv_sec && t.tv_nsec < now.tv_nsec);
}

const LogMarkers& no_markers() {
  static const LogMarkers none = std::make_shared<const std::vector<LogMarker>>();
  return none;
}

std::string key_of(const SessionAt& at) {
  std::string key = at.root.native();
  key += '\0';
  key += at.course;
  key += '\0';
  key += at.session;
  return key;
}

LogMarkers markers_of(std::string_view log) {
  auto markers = std::make_shared<std::vector<LogMarker>>();
  for (Json& event : marrowby_lib::index::parse_marker_lines(log)) {
    const auto marker = marrowby_lib::index::marker_of(event);
    if (!marker) continue;
    markers->push_back(
        LogMarker{std::move(event), marrowby_lib::index::to_lower(marker->searched_text())});
  }
  return markers;
}

}  // namespace

MarkerCache::MarkerCache(std::function<timespec()> now) : now_(std::move(now)) {}

timespec MarkerCache::realtime_now() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

MarkerCache& MarkerCache::process() {
  static MarkerCache cache;
  return cache;
}

size_t MarkerCache::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

LogMarkers MarkerCache::markers(const SessionAt& at) {
  const std::string key = key_of(at);
  // One look at the log's status, below the open course folder. The session folder on the way is
  // not checked to be no link here (the listing found a real folder): a status that matches an
  // entry can only be that of the very file the entry was read from (device and inode name one
  // file), and every read goes the way that follows no link at all.
  const std::string below = at.session + "/" + std::string(marrowby_lib::library_files::kEventsFile);
  struct stat status;
  const bool found = ::fstatat(at.course_folder, below.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                     S_ISREG(status.st_mode);
  std::unique_lock lock(mutex_);
  auto it = entries_.find(key);
  if (!found) {
    if (it != entries_.end()) entries_.erase(it);
    return no_markers();
  }
  if (it != entries_.end()) {
    const Entry& e = it->second;
    if (e.settled && e.dev == status.st_dev && e.ino == status.st_ino &&
        e.size == status.st_size && same_time(e.mtime, status.st_mtim) &&
        same_time(e.ctime, status.st_ctim)) {
      return e.markers;
    }
  }
  lock.unlock();

  auto files = at.files();
  if (!files) return no_markers();

  // The clock is read before the file, so that a change made while it is read counts as recent.
  const timespec now = now_();
  auto fd = files->open_event_log();
  if (!fd) return no_markers();
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return no_markers();
  auto bytes = marrowby_lib::common::read_all(fd->get(), SIZE_MAX);
  if (!bytes) return no_markers();
  LogMarkers markers = markers_of(*bytes);

  lock.lock();
  ++reads_;
  if (entries_.size() >= kMaxEntries) entries_.clear();
  entries_[key] = Entry{
      .dev = st.st_dev,
      .ino = st.st_ino,
      .size = st.st_size,
      .mtime = st.st_mtim,
      .ctime = st.st_ctim,
      .settled = older_than(st.st_mtim, now, kSettleSeconds) &&
                 older_than(st.st_ctim, now, kSettleSeconds),
      .markers = markers,
  };
  return markers;
}

}  // namespace marrowby_mcp
