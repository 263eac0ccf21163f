#pragma once
// The markers of every session of the library, walked as for_each_session walks the folders
// (library_walk.h) and kept between walks with the listings they came from, so that a walk looks
// at the disk only for what changed since the last one. Linux inotify watches the library root,
// each course folder, each session folder and each event log; a walk first takes the events queued
// since the last (without waiting), and only the folders and logs they name are listed or looked
// at again: a log through MarkerCache's status check, which reads it only when its status changed.
// A watch is added before the listing or read it stands for, so a change made while a walk reads
// is seen by the next one.
//
// Everything is looked at afresh when the queue overflowed, the root's path leads to another
// folder than before, the root itself was moved, deleted or changed its attributes, or a file
// system was mounted or unmounted anywhere. A session whose watches could not be added (the
// system's limit on watches) gets MarkerCache's status check on every walk, a course folder whose
// watch could not be added its listing. A root on a file system other than a local disk's or
// memory's (where changes made from another machine raise no events), or a course or log on
// another device than the root, is not watched.
//
// The answer is that of for_each_session with MarkerCache::markers now: the same sessions in the
// same order with the same markers, the same error texts. (Bytes changed only through a shared
// writable memory mapping raise no event; the library's writers append and replace.)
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
#include "mcp/library_walk.h"
#include "mcp/marker_cache.h"

namespace marrowby_mcp {

// Called for each session with its course, its folder name's raw bytes and its log's markers;
// false stops the walk.
using MarkerVisit = std::function<bool(const std::string& course, const std::string& session,
                                       const LogMarkers& markers)>;

class WatchedMarkers {
 public:
  // At most `max_watches` watches are held (fewer than the system allows, for tests).
  explicit WatchedMarkers(MarkerCache& cache, size_t max_watches = SIZE_MAX);
  WatchedMarkers(const WatchedMarkers&) = delete;
  WatchedMarkers& operator=(const WatchedMarkers&) = delete;

  // The walk of for_each_session (the course given or every course) with each session's markers.
  std::expected<void, std::string> for_each_session(const std::optional<std::string>& course_arg,
                                                    const MarkerVisit& visit);

  // How many watches are held now.
  size_t watches() const;

  // The one the server's searches use, over MarkerCache::process().
  static WatchedMarkers& process();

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
    std::vector<std::string> sessions;  // in listing order
    std::unordered_map<std::string, Session> by_name;
  };
  struct Tree {
    std::filesystem::path root;
    dev_t dev = 0;
    ino_t ino = 0;
    marrowby_lib::common::UniqueFd folder;
    bool listed = false;
    std::vector<std::string> courses;  // in listing order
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
  size_t max_watches_;
  mutable std::mutex mutex_;
  marrowby_lib::common::UniqueFd notify_;
  marrowby_lib::common::UniqueFd mounts_;
  bool watches_full_ = false;  // the last watch asked for was refused for the limit
  bool reset_wanted_ = false;
  std::optional<Tree> tree_;
  std::unordered_map<int, std::vector<Owner>> owners_;
};

}  // namespace marrowby_mcp
