#include "index/marker_cache.h"

#include <fcntl.h>

#include "common/open_below.h"
#include "index/markers.h"
#include "index/text_match.h"
#include "library_files/event_lines.h"
#include "library_files/names.h"

namespace marrowby_lib::index {

namespace {

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether `t` lies at least `seconds` before `now`.
bool older_than(const timespec& t, const timespec& now, time_t seconds) {
  return t.tv_sec + seconds < now.tv_sec ||
         (t.tv_sec + seconds == now.tv_sec && t.tv_nsec < now.tv_nsec);
}

LogMarkers markers_of(std::string_view log, std::string_view label) {
  auto markers = std::make_shared<std::vector<LogMarker>>();
  for (nlohmann::json& event : parse_marker_lines(log, label)) {
    const auto marker = marker_of(event);
    if (!marker) continue;
    markers->push_back(LogMarker{std::move(event), fold(marker->searched_text())});
  }
  return markers;
}

}  // namespace

MarkerCache::MarkerCache(std::function<timespec()> now) : now_(std::move(now)) {}

std::string MarkerCache::key_of(const std::filesystem::path& root, std::string_view course,
                                std::string_view session) {
  std::string key = root.native();
  key += '\0';
  key += course;
  key += '\0';
  key += session;
  return key;
}

timespec MarkerCache::realtime_now() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

bool MarkerCache::Entry::stands_for(const struct stat& st) const {
  return settled && dev == st.st_dev && ino == st.st_ino && size == st.st_size &&
         same_time(mtime, st.st_mtim) && same_time(ctime, st.st_ctim);
}

const LogMarkers& MarkerCache::none() {
  static const LogMarkers nothing = std::make_shared<const std::vector<LogMarker>>();
  return nothing;
}

size_t MarkerCache::reads() const {
  common::MutexLock lock(mutex_);
  return reads_;
}

LogMarkers MarkerCache::markers(const LogPlace& at) {
  const std::string key = key_of(at.root, at.course, at.session);
  // One look at the log's status, below the open course folder. The session folder on the way is
  // not checked to be no link here (the listing found a real folder): a status that matches an
  // entry can only be that of the very file the entry was read from (device and inode name one
  // file), and every read goes the way that follows no link at all.
  const std::string below = at.session + "/" + std::string(library_files::kEventsFile);
  struct stat status;
  const bool found =
      ::fstatat(at.course_folder, below.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(status.st_mode);
  {
    common::MutexLock lock(mutex_);
    auto it = entries_.find(key);
    if (!found) {
      if (it != entries_.end()) entries_.erase(it);
      return none();
    }
    if (it != entries_.end() && it->second.stands_for(status)) return it->second.markers;
  }

  auto fd = at.files().open_event_log();
  if (!fd) return none();
  struct stat st;
  return markers_of_open(key, library_files::session_label(at.course, at.session), fd->get(), st)
      .value_or(none());
}

std::optional<LogMarkers> MarkerCache::markers_of_open(const std::string& key,
                                                       std::string_view label, int fd,
                                                       struct stat& st) {
  // The clock is read before the file, so that a change made while it is read counts as recent.
  const timespec now = now_();
  if (::fstat(fd, &st) != 0) return std::nullopt;
  {
    common::MutexLock lock(mutex_);
    if (auto it = entries_.find(key); it != entries_.end() && it->second.stands_for(st)) {
      return it->second.markers;
    }
  }
  auto bytes = common::read_all(fd, SIZE_MAX);
  if (!bytes) return std::nullopt;
  LogMarkers markers = markers_of(*bytes, label);

  common::MutexLock lock(mutex_);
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

}  // namespace marrowby_lib::index
