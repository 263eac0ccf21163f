#pragma once
// Which sessions of the library the index lags behind: the session folders whose files differ from
// the index's record of what it was built from (library_sources.h), that appeared since, or that
// went; the record's unsure entries and the sessions an update left pending count too. The answer
// is always that of the plain whole pass (changed_sessions) over the library as it is now.
//
// What that pass would look at is kept between calls: the course and session folders of the
// library (as the index walk lists them: real folders with UTF-8 names not beginning with ".",
// ascending) and the status of each session's "session.json", "events.jsonl" and slide-text files.
// The library's watcher (library_watch.h: one inotify queue in the program, shared with the marker
// lists) watches the root, each course folder and each session folder, and each file of a session
// the index reads: a folder's watch tells of writes through the names it holds, but a file's own
// watch of writes and new links through any name (a link count changing raises no event in the
// folders of the file's other names). A call first takes the
// events handed to the lag since the last one (without waiting): only the folders and sessions
// they name are listed or looked at again. Whoever takes the lag's events (a call, or a wait
// below) counts the generation up when they told of a change, and wakes every wait: the lag has
// several readers, and a change one of them took is news to the others all the same. Events of
// other files of a session folder (the audio being recorded, say) change nothing. A watch is added
// before the listing or status it stands for, so a change made meanwhile is seen by the next call.
// With a course given, only that course is looked at.
//
// Everything is looked at afresh once (the whole pass) at the first call, when the queue
// overflowed, when the root's path leads to another folder, when the root itself was moved,
// deleted or changed its attributes, and when a file system was mounted or unmounted. Without
// watches (a root on a file system whose changes may come from another machine, inotify not
// available, its limit reached for some folders) the folders that are not watched are looked at
// by every call.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/unique_fd.h"
#include "index/engine/library_sources.h"
#include "index/library_watch.h"
#include "index/watch_owners.h"

namespace marrowby_lib::index {

class IndexLag {
 public:
  struct Options {
    bool watch = true;                // false: the whole pass at every call
    size_t max_watches = SIZE_MAX;    // fewer than the system allows, for tests
    LibraryWatch* watcher = nullptr;  // none: the program's (LibraryWatch::program)
  };

  IndexLag() : IndexLag(Options{}) {}
  explicit IndexLag(Options options);
  ~IndexLag();
  IndexLag(const IndexLag&) = delete;
  IndexLag& operator=(const IndexLag&) = delete;

  // The session folder names the index lags behind in the library at `root`, each with the course
  // folders that hold a session folder of that name now (none for a session gone): every course,
  // or only the course given (the record's pending names always count). A missing root is an
  // empty library. Errors: a listing's system text.
  // While the watches cover every folder in scope and told of nothing since, the same record and
  // course get the last answer again without a look at anything.
  using Lagging = std::map<std::string, std::vector<std::string>>;
  std::expected<Lagging, std::string> behind(const std::filesystem::path& root,
                                             std::shared_ptr<const LibrarySources> record,
                                             const std::optional<std::string>& course);

  // Counts up whenever a call saw the library's folders or a session's record change (a course or
  // session came or went, a "session.json" was written): what a listing of the library shows.
  uint64_t listing_changes() const;

  // Counts up whenever events taken from the queue told of a change that a call would see, or
  // the mount table told of a file system mounted or unmounted (the next call then looks at
  // everything afresh: that change is kept until then, whoever polled the table).
  uint64_t generation() const;

  // Waits until the generation is no longer `seen`, or `timeout_ms` passed; true when it is not.
  // What is queued meanwhile is taken in by the wait itself. Without watches it waits the whole
  // time and says true.
  bool wait_for_change(uint64_t seen, int timeout_ms);

  // Counts up with every change the watches told of that a call takes in (not the writes of files
  // the index does not read), and with every look afresh.
  uint64_t changes_seen() const;

  // How many times the library was looked at afresh (the first call's pass counts): for tests.
  uint64_t whole_passes() const;

  // How many watches the lag holds, and whether the library is watched at all.
  size_t watches() const;
  bool watching() const;

 private:
  struct Session {
    int wd = -1;
    std::map<std::string, int> file_wds;  // the watch of each file the index reads, by name
    bool fresh = false;                   // the stamps hold until an event names the session
    SessionSources now;  // record, events and the slide-text files asked for so far
  };
  struct Course {
    int wd = -1;
    bool listed = false;
    std::map<std::string, Session> sessions;
    std::set<std::string> dropped;  // let go by an event since the last listing
  };
  struct Tree {
    std::filesystem::path root;
    dev_t dev = 0;
    ino_t ino = 0;
    marrowby_lib::common::UniqueFd folder;
    bool watched = false;
    bool listed = false;
    std::map<std::string, Course> courses;
    std::set<std::string> dropped;  // let go by an event since the last listing
  };
  struct Owner {
    enum class Role { Root, Course, Session, File } role;
    std::string course;
    std::string session;
    std::string file;  // of a file's own watch
    bool operator==(const Owner&) const = default;
  };

  bool bring_up(const std::filesystem::path& root, const struct stat& status);
  void take_events();
  void announce();
  void on_event(const Owner& owner, std::string_view name, uint32_t mask);
  std::expected<void, std::string> list_root();
  std::expected<void, std::string> list_course(const std::string& name, Course& course);
  void look_at(const std::string& course_name, Course& course, const std::string& name,
               Session& session, const SessionSources* recorded);
  int watch(int fd, uint32_t mask, Owner owner);
  void release(int& wd, const Owner& owner);
  bool watch_files(const std::string& course_name, const std::string& name, Session& session,
                   int folder, const SessionSources* recorded);
  void release_session(const std::string& course_name, const std::string& name, Session& session);
  void drop_course(const std::string& name);
  void reset();

  Options options_;
  LibraryWatch& watcher_;
  const LibraryWatch::Client client_;
  mutable std::mutex mutex_;
  uint64_t generation_ = 0;
  bool watches_full_ = false;
  bool reset_wanted_ = false;
  std::optional<Tree> tree_;
  WatchOwners<Owner> owners_;
  uint64_t listing_changes_ = 0;
  uint64_t whole_passes_ = 0;
  uint64_t changes_seen_ = 0;
  // The last answer, while nothing it rests on changed.
  struct LastAnswer {
    std::shared_ptr<const LibrarySources> record;
    std::optional<std::string> course;
    uint64_t changes = 0;
    Lagging lagging;
  };
  std::optional<LastAnswer> last_;
};

}  // namespace marrowby_lib::index
