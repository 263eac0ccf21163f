#pragma once
// The markers of every session of the library, kept between walks with the listings they came
// from, so that a walk looks at the disk only for what changed since the last one: what both
// programs search markers through (the window's search and the assistant server's tools), each
// with its own walk rules. The library's one tree of courses and sessions (library_watch.h, shared
// with the index lag) keeps the folders, their listings and their watches, and gives each session
// a new stamp when a change of it was told; the lists keep, of each session folder their rules
// take, its markers as of its stamp. A walk looks again only at the sessions whose stamps changed:
// a log through MarkerCache's status check, which reads it only when its status changed. The tree
// watches a session folder and its log before a walk reads them, so a change made while a walk
// reads is seen by the next one.
//
// Everything is looked at afresh when the tree makes its whole pass (the queue overflowed, the
// root's path leads to another folder than before, the root itself was moved, deleted or changed
// its attributes, or a file system was mounted or unmounted anywhere). A session whose watches
// could not be added (the system's limit on watches) gets MarkerCache's status check on every
// walk, a course folder whose watch could not be added the plain walk. A root on a file system
// other than a local disk's or memory's (where changes made from another machine raise no events),
// or a course or log on another device than the root, is not watched.
//
// The answer is that of the plain walk (for_each_session_plain) with MarkerCache::markers now: the
// same sessions in the same order with the same markers, the same error texts. (Bytes changed only
// through a shared writable memory mapping raise no event; the library's writers append and
// replace.)
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "common/unique_fd.h"
#include "index/library_watch.h"
#include "index/marker_cache.h"
#include "index/marker_query.h"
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
  // `watcher`: none, one of the lists' own.
  explicit WatchedMarkers(MarkerCache& cache, MarkerWalkRules rules = {},
                          size_t max_watches = SIZE_MAX, LibraryWatch* watcher = nullptr);
  ~WatchedMarkers();
  WatchedMarkers(const WatchedMarkers&) = delete;
  WatchedMarkers& operator=(const WatchedMarkers&) = delete;

  // The walk of the library at `root` (the course given or every course) with each session's
  // markers. `pass`, when given, is asked before the sessions of each watched course with its
  // lists' version (a new one whenever a session of it, its listing or a session's markers may
  // have changed since the last walk met them all): true passes over its sessions. A walk of every
  // course of a watched root first asks `pass` with the walk's version (the last one's while that
  // one went to its end, every course of it watched and each of its sessions' markers known,
  // nothing was told since and every walk of one course since left its course so): true passes
  // over the whole walk.
  std::expected<void, std::string> for_each_session(const std::filesystem::path& root,
                                                    const std::optional<std::string>& course,
                                                    const MarkerVisit& visit,
                                                    const CoursePass& pass = {}) EXCLUDES(mutex_);

  // How many watches the library's tree holds now.
  size_t watches() const;

 private:
  struct Session {
    uint64_t stamp = 0;  // the tree's stamp of the session now
    uint64_t seen = 0;   // ... when its markers were read
    bool known = false;  // the markers hold while the stamp is the one seen
    LogMarkers markers;
  };
  struct Course {
    uint64_t stamp = 0;       // the tree's stamp of the listing the order is of
    uint64_t generation = 0;  // the tree's generation it was taken at
    bool plain = false;       // walked as the plain walk does (no watch holds it)
    // The last walk met every session, each with markers that hold while its stamp stays; the
    // version names the lists it met.
    bool settled = false;
    uint64_t version = 0;
    std::vector<std::string> sessions;  // in walk order
    std::unordered_map<std::string, Session> by_name;
  };

  const LogMarkers& session_markers(const std::filesystem::path& root,
                                    const LibraryTree::Look& look, const std::string& course_name,
                                    std::optional<marrowby_lib::common::UniqueFd>& course_folder,
                                    Session& session, const std::string& name) REQUIRES(mutex_);
  void forget() REQUIRES(mutex_);

  MarkerCache& cache_;
  MarkerWalkRules rules_;
  std::unique_ptr<LibraryWatch> own_;  // a watcher of the lists' own, for their limit
  LibraryWatch& watcher_;
  LibraryTree& tree_;
  mutable marrowby_lib::common::Mutex mutex_;
  uint64_t epoch_ GUARDED_BY(mutex_) = 0;
  uint64_t generation_ GUARDED_BY(mutex_) = 0;           // the tree's, as the last walk saw it
  std::vector<std::string> courses_ GUARDED_BY(mutex_);  // in walk order
  std::unordered_map<std::string, Course> by_name_ GUARDED_BY(mutex_);
  // The version of a walk of every course, and whether the next such walk keeps it.
  uint64_t walk_version_ GUARDED_BY(mutex_) = 0;
  bool walk_kept_ GUARDED_BY(mutex_) = false;
  bool walk_sessions_ GUARDED_BY(mutex_) = false;  // that walk met a session
};

}  // namespace marrowby_lib::index
