#pragma once
// Which sessions of the library the index lags behind: the session folders whose files differ from
// the index's record of what it was built from (library_sources.h), that appeared since, or that
// went; the record's unsure entries and the sessions an update left pending count too. The answer
// is always that of the plain whole pass (changed_sessions) over the library as it is now.
//
// What that pass would look at is kept between calls: the library's one tree of courses and
// sessions (library_watch.h, shared with the marker lists) keeps the folders and their watches, and
// tells which sessions changed; the lag keeps, of each session folder the index walk takes (real
// folders with UTF-8 names not beginning with "."), the status of its "session.json",
// "events.jsonl" and slide-text files as last looked at. Only the sessions the tree gave a new
// stamp since are looked at again; a session with a file that has names elsewhere (written through
// them unseen by the folder's watch) at every call. The generation is the tree's: whoever takes
// the events in (a call, a wait below, the marker lists' walk) counts it up when they told of a
// change, and wakes every wait. With a course given, only that course is looked at.
//
// Everything is looked at afresh (the tree's whole pass) at the first call, when the queue
// overflowed, when the root's path leads to another folder, when the root itself was moved,
// deleted or changed its attributes, and when a file system was mounted or unmounted. Without
// watches (a root on a file system whose changes may come from another machine, inotify not
// available, its limit reached for some folders) the folders that are not watched are looked at
// by every call. A lag has a watcher of its own unless one is given (the program's index state
// gives its own, which its lags and marker lists share).
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "index/engine/library_sources.h"
#include "index/library_watch.h"

namespace marrowby_lib::index {

class IndexLag {
 public:
  struct Options {
    bool watch = true;                // false: the whole pass at every call
    size_t max_watches = SIZE_MAX;    // fewer than the system allows, for tests
    LibraryWatch* watcher = nullptr;  // none: one of the lag's own
    // The looks at the library's files and the digests kept (the program's index state's); none:
    // the lag's own.
    SourceChecks* sources = nullptr;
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
                                             const std::optional<std::string>& course)
      EXCLUDES(mutex_);

  // What an update of the index needs of the whole library against the record: the lagging
  // sessions (`sessions.changed`, with the courses that hold each in `courses_of`) and the sessions
  // whose files hold what the record says under other statuses, or under statuses it was unsure
  // of (`sessions.restamped`, their statuses taken again now), as the plain whole pass
  // (changed_sessions) gives them; only the sessions the watches told of, or that differ from the
  // record, are looked at. Errors: as behind.
  struct Changes {
    SessionChanges sessions;
    Lagging courses_of;
  };
  std::expected<Changes, std::string> changes(const std::filesystem::path& root,
                                              std::shared_ptr<const LibrarySources> record)
      EXCLUDES(mutex_);

  // Counts up whenever a call saw the library's folders or a session's record change (a course or
  // session came or went, a "session.json" was written): what a listing of the library shows.
  uint64_t listing_changes() const EXCLUDES(mutex_);

  // Counts up whenever events taken from the queue told of a change that a call would see, or
  // the mount table told of a file system mounted or unmounted (the next call then looks at
  // everything afresh: that change is kept until then, whoever polled the table).
  uint64_t generation() const EXCLUDES(mutex_);

  // Waits until the generation is no longer `seen`, or `timeout_ms` passed; true when it is not.
  // What is queued meanwhile is taken in by the wait itself. Without watches it waits the whole
  // time and says true.
  bool wait_for_change(uint64_t seen, int timeout_ms) EXCLUDES(mutex_);

  // Counts up with every change the watches told of that a call takes in (not the writes of files
  // the index does not read), and with every look afresh.
  uint64_t changes_seen() const EXCLUDES(mutex_);

  // How many of the tree's whole passes the lag's calls saw (the first call's counts): for tests.
  uint64_t whole_passes() const EXCLUDES(mutex_);

  // How many watches the library's tree holds, and whether the library is watched at all.
  size_t watches() const EXCLUDES(mutex_);
  bool watching() const EXCLUDES(mutex_);

 private:
  struct Session {
    uint64_t stamp = 0;  // the tree's stamp of the session when it was looked at
    bool fresh = false;  // the statuses hold until the tree's stamp changes
    SessionSources now;  // record, events and the slide-text files asked for so far
  };

  std::expected<Lagging, std::string> look_over(
      const std::filesystem::path& root, std::shared_ptr<const LibrarySources> record,
      const std::optional<std::string>& course,
      std::shared_ptr<const marrowby_lib::common::UniqueFd>* folder) REQUIRES(mutex_);
  void look_at(int root, const std::string& course, const std::string& name, Session& session,
               const SessionSources* recorded) REQUIRES(mutex_);

  Options options_;
  std::unique_ptr<LibraryWatch> own_;  // a watcher of the lag's own, for its limits
  LibraryWatch& watcher_;
  std::unique_ptr<SourceChecks> own_sources_;
  SourceChecks& sources_;
  LibraryTree& tree_;
  mutable marrowby_lib::common::Mutex mutex_;
  uint64_t epoch_ GUARDED_BY(mutex_) = 0;
  // course -> session folder -> what was looked at
  std::map<std::string, std::map<std::string, Session>> courses_ GUARDED_BY(mutex_);
  uint64_t record_changes_ GUARDED_BY(mutex_) = 0;
  uint64_t whole_passes_ GUARDED_BY(mutex_) = 0;
  // The last answer, while nothing it rests on changed.
  struct LastAnswer {
    std::shared_ptr<const LibrarySources> record;
    std::optional<std::string> course;
    uint64_t generation = 0;
    Lagging lagging;
  };
  std::optional<LastAnswer> last_ GUARDED_BY(mutex_);
};

}  // namespace marrowby_lib::index
