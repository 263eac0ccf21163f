#pragma once
// The markers of every session of the library, kept between walks with the listings they came
// from, so that a walk looks at the disk only for what changed since the last one: what both
// programs search markers through (the window's search and the assistant server's tools), each
// with its own walk rules. The library's watcher (library_watch.h: one inotify queue in the
// program, shared with the index lag) watches the library root, each course folder, each session
// folder and each event log; a walk first takes the events handed to the lists since the last
// (without waiting), and only the folders and logs they name are listed or looked at again: a log through
// MarkerCache's status check, which reads it only when its status changed. A watch is added
// before the listing or read it stands for, so a change made while a walk reads is seen by the
// next one.
//
// Everything is looked at afresh when the queue overflowed, the root's path leads to another
// folder than before, the root itself was moved, deleted or changed its attributes, or a file
// system was mounted or unmounted anywhere. A session whose watches could not be added (the
// system's limit on watches) gets MarkerCache's status check on every walk, a course folder whose
// watch could not be added its listing. A root on a file system other than a local disk's or
// memory's (where changes made from another machine raise no events), or a course or log on
// another device than the root, is not watched.
//
// The answer is that of the plain walk (for_each_session_plain) with MarkerCache::markers now: the
// same sessions in the same order with the same markers, the same error texts. (Bytes changed only
// through a shared writable memory mapping raise no event; the library's writers append and
// replace.)
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/unique_fd.h"
#include "index/library_watch.h"
#include "index/marker_cache.h"
#include "index/watch_owners.h"
#include "library_files/folders.h"

namespace marrowby_lib::index {

// Which folders a walk takes, and in which order: the course folders of the root that are real
// folders with UTF-8 names not beginning with "." (given one, that one alone), then the session
// folders of each course that `sessions` keeps. A folder whose record is no file (a link, a FIFO:
// SessionFiles::record_refused) is no session of the library's listing, and has no markers.
struct MarkerWalkRules {
  library_files::FolderFilter sessions;
  bool sorted = false;  // ascending byte order, else the system's listing order
  // A course given that the root's listing leaves out (missing, a link, a file, a hidden name) is
  // walked as a folder of that name below the root (nothing when it is missing or a link, an
  // error when it is no folder); else it has no sessions.
  bool unlisted_course_walked = false;
  // Asked before each session: true stops the walk with the error "cancelled".
  std::function<bool()> cancelled;
};

// Called for each session with its course, its folder name's raw bytes and its log's markers;
// false stops the walk.
using MarkerVisit = std::function<bool(const std::string& course, const std::string& session,
                                       const LogMarkers& markers)>;

// The walk itself, reading the library now: each session's log through `cache`'s status check. A
// missing root is an empty library. Errors: a listing's or a course folder's text, "cancelled".
std::expected<void, std::string> for_each_session_plain(const std::filesystem::path& root,
                                                        const std::optional<std::string>& course,
                                                        const MarkerWalkRules& rules,
                                                        MarkerCache& cache,
                                                        const MarkerVisit& visit);

class WatchedMarkers {
 public:
  // At most `max_watches` watches are held (fewer than the system allows, for tests).
  // `watcher`: none, the program's (LibraryWatch::program).
  explicit WatchedMarkers(MarkerCache& cache, MarkerWalkRules rules = {},
                          size_t max_watches = SIZE_MAX, LibraryWatch* watcher = nullptr);
  ~WatchedMarkers();
  WatchedMarkers(const WatchedMarkers&) = delete;
  WatchedMarkers& operator=(const WatchedMarkers&) = delete;

  // The walk of the library at `root` (the course given or every course) with each session's
  // markers.
  std::expected<void, std::string> for_each_session(const std::filesystem::path& root,
                                                    const std::optional<std::string>& course,
                                                    const MarkerVisit& visit);

  // How many watches the lists hold now.
  size_t watches() const;

 private:
  struct Session {
    int folder_wd = -1;
    int log_wd = -1;
    bool known = false;  // the markers hold until an event names the folder or the log
    LogMarkers markers;
  };
  struct Course {
    int wd = -1;
    bool listed = false;
    std::vector<std::string> sessions;  // in walk order
    std::unordered_map<std::string, Session> by_name;
  };
  struct Tree {
    std::filesystem::path root;
    dev_t dev = 0;
    ino_t ino = 0;
    marrowby_lib::common::UniqueFd folder;
    bool listed = false;
    std::vector<std::string> courses;  // in walk order
    std::unordered_map<std::string, Course> by_name;
  };
  // What a watch stands for: the root (no names), a course folder (no session), or a session's
  // folder or its log.
  struct Owner {
    enum class Role { Root, Course, SessionFolder, Log } role;
    std::string course;
    std::string session;
    bool operator==(const Owner&) const = default;
  };

  bool bring_up(const std::filesystem::path& root, const struct stat& status);
  void take_events();
  void on_event(const Owner& owner, std::string_view name);
  Course* course_listed(const std::string& name);
  const LogMarkers& session_markers(const std::string& course_name, Course& course,
                                    std::optional<marrowby_lib::common::UniqueFd>& course_folder,
                                    const std::string& name);
  int watch(int fd, uint32_t mask, Owner owner);
  void release(int& wd, const Owner& owner);
  void drop_session(const std::string& course_name, Course& course, const std::string& name);
  void drop_course(const std::string& name);
  void reset();

  MarkerCache& cache_;
  MarkerWalkRules rules_;
  size_t max_watches_;
  LibraryWatch& watcher_;
  const LibraryWatch::Client client_;
  mutable std::mutex mutex_;
  bool watching_ = false;      // the watcher's queue is open for the lists
  bool watches_full_ = false;  // the last watch asked for was refused for the limit
  bool reset_wanted_ = false;
  std::optional<Tree> tree_;
  WatchOwners<Owner> owners_;
};

}  // namespace marrowby_lib::index
