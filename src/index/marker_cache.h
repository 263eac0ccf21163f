#pragma once
// The "marker" events of each session's event log, kept for the life of the process so that a
// search reads only the logs that changed since it last read them. An entry is keyed by the log's
// place and stands for the file it was read from: its device and inode, size, modification and
// status-change times. A log whose status differs in any of them is read again; so is one whose
// times were too recent when it was read (within kSettleSeconds of the clock), since a file system
// stamps times in steps and a rewrite within one step would leave them as they were.
//
// The answer is always that of reading the log now (parse_marker_lines of its bytes; nothing when
// it is missing or cannot be read). The walk of watched_markers.h asks it only for the logs that
// its watches cannot vouch for. Each program keeps one for its searches.
#include <sys/stat.h>

#include <cstddef>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/mutex.h"
#include "library_files/session_files.h"

namespace marrowby_lib::index {

// Where one session's log lies, as a walk of the library meets it.
struct LogPlace {
  const std::filesystem::path& root;
  int root_folder;             // the root, opened once for the walk
  int course_folder;           // the course folder, opened once for its sessions
  const std::string& course;   // the course folder's name
  const std::string& session;  // the session folder name's raw bytes

  // The files of the session folder, below the open root.
  library_files::SessionFiles files() const {
    return library_files::SessionFiles(root_folder, course, session);
  }
};

struct LogMarker {
  nlohmann::json event;  // the "marker" event as parsed
  std::string folded;    // the folded form of its marker, one space and its note (text_match.h)
};

using LogMarkers = std::shared_ptr<const std::vector<LogMarker>>;

class MarkerCache {
 public:
  static constexpr time_t kSettleSeconds = 3;
  // More entries than this and the cache starts afresh.
  static constexpr size_t kMaxEntries = 100000;

  // `now` gives the wall-clock time that file times are compared with.
  explicit MarkerCache(std::function<timespec()> now = realtime_now);

  // The markers of the session's event log, in file order.
  LogMarkers markers(const LogPlace& at);

  // The markers of an event log opened already (below the root without following links) for the
  // place `key` (key_of) of the session `label` (library_files::session_label): those kept for it
  // when the open file's status matches, else read from `fd` now. Nothing when its status or bytes
  // cannot be read. `status` gets the open file's.
  std::optional<LogMarkers> markers_of_open(const std::string& key, std::string_view label, int fd,
                                            struct stat& status);

  // The key of a session's event log.
  static std::string key_of(const std::filesystem::path& root, std::string_view course,
                            std::string_view session);

  // How many logs have been read (not answered from the cache) so far.
  size_t reads() const;

  // An empty list, shared.
  static const LogMarkers& none();

  static timespec realtime_now();

 private:
  struct Entry {
    dev_t dev;
    ino_t ino;
    off_t size;
    timespec mtime;
    timespec ctime;
    bool settled;  // the times were old enough when it was read to tell any later change
    LogMarkers markers;

    // Whether it was read from the file of this status, settled.
    bool stands_for(const struct stat& st) const;
  };

  std::function<timespec()> now_;
  mutable common::Mutex mutex_;
  std::unordered_map<std::string, Entry> entries_ GUARDED_BY(mutex_);
  size_t reads_ GUARDED_BY(mutex_) = 0;
};

}  // namespace marrowby_lib::index
