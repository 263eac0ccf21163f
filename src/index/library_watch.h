#pragma once
// The one watcher of the library in each program: one inotify queue and one tree of the
// library's courses and sessions, read by the library's followers (the index lag, the marker
// lists).
//
// The queue (LibraryWatch) is read by whoever needs its events now (a look at the tree) and by the
// watcher's own thread whenever it turns readable, and what is read is handed to every client
// holding the watch it names (the kinds of events that client asked for), to be taken by that
// client at its next look. The mount table is polled here alone, by the same readers: a file
// system mounted or unmounted anywhere, or the queue overflowing, makes every client's events
// untrusted (its next look is a whole pass), and that news is kept until the client takes it,
// whoever polled the table. Each client counts news of its own (events handed to it, trust lost,
// or a poke: a change the client made out of events another of its readers took), and a wait for
// a client's news is a wait on a condition notified by whoever brings it, never on the queue's
// readability, so no wake-up is lost.
//
// The tree (LibraryTree, the watcher's one client) holds the course folders of the library's root
// (real folders with UTF-8 names not beginning with "."), the session folders of each course
// listed (every real folder, in the system's listing order: each reader keeps those of its own
// rule), and the watches that keep them: the root, each course folder listed, and each session
// folder and the files of it a reader asked to have watched (a folder's watch tells of writes
// through the names it holds, a file's own watch of writes and new links through any name). A
// watch is added before the listing or status it stands for, so a change made meanwhile is told by
// the next look. A look takes the events first: only the folders they name are listed again, and
// each session an event names (its folder, "session.json", "events.jsonl", a slide-text file, or
// a watched file through whichever name) gets a new stamp. Events of other files of a session
// folder (the audio being recorded, say) change nothing. Every change counts the tree's
// generation up and wakes every wait on it.
//
// The whole pass (every watch let go and the library listed afresh, the epoch counted up) comes at
// the first look, when the queue overflowed, when the root's path leads to another folder, when
// the root itself was moved, deleted or changed its attributes, and when a file system was
// mounted or unmounted. Without watches (a root on a file system whose changes may come from
// another machine, inotify not available) every look lists every folder asked for; a folder that
// could not be watched (another device than the root, the limit on watches met) is listed, and its
// sessions' stamps are not to be trusted, at every look.
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "common/unique_fd.h"
#include "index/watch_owners.h"
#include "library_files/folders.h"

namespace marrowby_lib::index {

// What folder is a course of the library, and a session of the index's walk: a real folder with a
// UTF-8 name not beginning with ".". The tree keeps every real session folder; each reader keeps
// those its filter keeps.
inline constexpr library_files::FolderFilter kLibraryFolders = {.visible_only = true,
                                                                .utf8_only = true};
bool kept_by(const library_files::FolderFilter& filter, std::string_view name);

class LibraryWatch;

class LibraryTree {
 public:
  explicit LibraryTree(LibraryWatch& watch);
  ~LibraryTree();
  LibraryTree(const LibraryTree&) = delete;
  LibraryTree& operator=(const LibraryTree&) = delete;

  // Without watches (`watch` false) every look lists everything; at most `max_watches` are held
  // (fewer than the system allows, for tests). Set before the first look.
  void limit(bool watch, size_t max_watches) EXCLUDES(mutex_);

  struct Look {
    bool there = false;    // the root's path leads to something
    bool opened = false;   // ... a folder the tree stands for (else `error`)
    std::string error;     // the root's or its listing's text
    bool watched = false;  // the root is watched: stamps are to be trusted where `watched` says so
    uint64_t epoch = 0;    // counts up with every whole pass
    uint64_t generation = 0;
    std::shared_ptr<const marrowby_lib::common::UniqueFd> folder;  // the root, open
    dev_t dev = 0;
    // The root's course folders, in the system's order (shared with the tree until it lists the
    // root again): never null.
    std::shared_ptr<const std::vector<std::string>> courses;
  };
  // Takes the events, makes the whole pass where it is due and lists the root where it changed.
  Look look(const std::filesystem::path& root) EXCLUDES(mutex_);

  struct SessionAt {
    std::string name;
    uint64_t stamp = 0;  // new whenever a change of the session was told (or could not be)
  };
  struct Sessions {
    bool found = false;    // the course folder could be opened
    bool watched = false;  // its watch holds: the listing and the stamps are to be trusted
    std::string error;     // the listing's text
    uint64_t stamp = 0;    // new whenever the listing changed
    std::vector<SessionAt> sessions;  // every real subfolder, in the system's order
  };
  // The session folders of a course of the last look, listed where they may have changed.
  Sessions sessions(const std::string& course) EXCLUDES(mutex_);

  struct SessionWatch {
    std::optional<marrowby_lib::common::UniqueFd> folder;  // the session folder, open
    uint64_t stamp = 0;    // the session's stamp as its watches came up
    bool watched = false;  // the folder and every file of `files` there are watched
  };
  // The session folder opened, watched with `files` of it (each a file's own watch, added to
  // those another reader asked for) before the caller reads them; their stamp as of now.
  SessionWatch watch_session(const std::string& course, const std::string& session,
                             const std::vector<std::string>& files) EXCLUDES(mutex_);

  // Counts up with every change told or found (the generation), with every course or session
  // folder that came or went (the listing), and with every whole pass and every listing made.
  uint64_t generation() const EXCLUDES(mutex_);
  uint64_t listing_changes() const EXCLUDES(mutex_);
  uint64_t whole_passes() const EXCLUDES(mutex_);
  uint64_t listings() const EXCLUDES(mutex_);

  // Takes what the queue holds for the tree in (as a look would) and tells the generation.
  uint64_t take_events() EXCLUDES(mutex_);
  // Waits until the generation is no longer `seen` or `deadline` passed; true when it is not.
  // Without watches it waits until the deadline and says false.
  bool wait(uint64_t seen, std::chrono::steady_clock::time_point deadline) EXCLUDES(mutex_);

  // The watches the tree holds, and whether it watches the library at all.
  size_t watches() const EXCLUDES(mutex_);
  bool watching() const EXCLUDES(mutex_);

 private:
  struct Session {
    int wd = -1;
    std::map<std::string, int> file_wds;  // the watch of each file asked for, by name
    uint64_t stamp = 0;
  };
  struct Course {
    int wd = -1;
    bool listed = false;
    uint64_t stamp = 0;
    std::vector<std::string> order;
    std::unordered_map<std::string, Session> sessions;
    std::set<std::string> dropped;  // let go by an event since the last listing
  };
  struct Root {
    Root();  // out of line: clang takes a nested struct's member initializers only then
    std::filesystem::path path;
    dev_t dev = 0;
    ino_t ino = 0;
    std::shared_ptr<const marrowby_lib::common::UniqueFd> folder;
    bool watched = false;
    bool listed = false;
    std::shared_ptr<const std::vector<std::string>> order;
    std::unordered_map<std::string, Course> courses;
    std::set<std::string> dropped;
  };
  struct Owner {
    enum class Role { Root, Course, Session, File } role;
    std::string course;
    std::string session;
    std::string file;  // of a file's own watch
    bool operator==(const Owner&) const = default;
  };

  bool bring_up(const std::filesystem::path& root, const struct stat& status) REQUIRES(mutex_);
  void take() REQUIRES(mutex_);
  void on_event(const Owner& owner, std::string_view name, uint32_t mask) REQUIRES(mutex_);
  std::string list_root() REQUIRES(mutex_);
  bool list_course(const std::string& name, Course& course, std::string& error) REQUIRES(mutex_);
  bool watch_files(const std::string& course, const std::string& name, Session& session, int folder,
                   const std::vector<std::string>& files) REQUIRES(mutex_);
  int watch(int fd, uint32_t mask, Owner owner) REQUIRES(mutex_);
  void release(int& wd, const Owner& owner) REQUIRES(mutex_);
  void release_session(const std::string& course, const std::string& name, Session& session)
      REQUIRES(mutex_);
  void drop_course(const std::string& name) REQUIRES(mutex_);
  void changed() REQUIRES(mutex_);
  void reset() REQUIRES(mutex_);

  LibraryWatch& watch_;
  uint32_t client_;
  mutable marrowby_lib::common::Mutex mutex_;
  bool watch_wanted_ GUARDED_BY(mutex_) = true;
  size_t max_watches_ GUARDED_BY(mutex_) = SIZE_MAX;
  bool watches_full_ GUARDED_BY(mutex_) = false;
  bool reset_wanted_ GUARDED_BY(mutex_) = false;
  std::optional<Root> root_ GUARDED_BY(mutex_);
  WatchOwners<Owner> owners_ GUARDED_BY(mutex_);
  uint64_t epoch_ GUARDED_BY(mutex_) = 0;
  uint64_t generation_ GUARDED_BY(mutex_) = 0;
  uint64_t listing_changes_ GUARDED_BY(mutex_) = 0;
  uint64_t listings_ GUARDED_BY(mutex_) = 0;
};

class LibraryWatch {
 public:
  using Client = uint32_t;
  struct Event {
    int wd = -1;
    std::string name;  // the entry of a folder it names, or ""
    uint32_t mask = 0;
  };
  struct Taken {
    std::vector<Event> events;
    bool trusted = true;  // false: the queue overflowed or a mount changed since the last take
  };

  LibraryWatch();
  ~LibraryWatch();
  LibraryWatch(const LibraryWatch&) = delete;
  LibraryWatch& operator=(const LibraryWatch&) = delete;

  // The library's courses and sessions as this watcher keeps them.
  LibraryTree& tree() { return tree_; }

  Client join() EXCLUDES(mutex_);
  // Lets every watch of the client go and forgets it.
  void leave(Client client) EXCLUDES(mutex_);

  // Opens the queue and the mount table (once); false when either cannot be had.
  bool open() EXCLUDES(mutex_);

  // A watch for `client` of the open file `fd` (whatever its name has become since it was opened)
  // for the events of `mask`; -1 when none was added, with `full` set when the system's limit was
  // met.
  int add(Client client, int fd, uint32_t mask, bool& full) EXCLUDES(mutex_);
  // The client's hold on the watch let go (the watch removed when no client holds it).
  void release(Client client, int wd) EXCLUDES(mutex_);
  // Every hold of the client let go, and its events not yet taken dropped.
  void release_all(Client client) EXCLUDES(mutex_);

  // Reads the queue without waiting, then gives the client what was handed to it since its last
  // take.
  Taken take(Client client) EXCLUDES(mutex_);

  // The client's news count, and a poke that counts it up (and wakes its waits).
  uint64_t news(Client client) const EXCLUDES(mutex_);
  void poke(Client client) EXCLUDES(mutex_);
  // Waits until the client's news count is no longer `seen`, or until `deadline`; true when it is
  // not.
  bool wait(Client client, uint64_t seen, std::chrono::steady_clock::time_point deadline)
      EXCLUDES(mutex_);

  // How many watches the queue holds, and how many holds its clients have on them (a watch two
  // clients hold counts twice).
  size_t watches() const EXCLUDES(mutex_);
  size_t holds() const EXCLUDES(mutex_);

 private:
  struct ClientState {
    std::vector<Event> pending;
    bool trusted = true;
    uint64_t news = 0;
  };
  void read_queue() REQUIRES(mutex_);
  void distrust_all() REQUIRES(mutex_);
  void run() EXCLUDES(mutex_);

  mutable marrowby_lib::common::Mutex mutex_;
  std::condition_variable_any news_;
  // Set once by open(), before `opened_` turns true.
  marrowby_lib::common::UniqueFd notify_;
  marrowby_lib::common::UniqueFd mounts_ GUARDED_BY(mutex_);  // polled by the readers
  // Polled by the thread, to wake on; set before the thread starts, closed after it ends.
  marrowby_lib::common::UniqueFd wake_mounts_;
  marrowby_lib::common::UniqueFd stop_;  // an eventfd that ends the thread
  std::thread thread_;
  bool opened_ GUARDED_BY(mutex_) = false;
  bool open_failed_ GUARDED_BY(mutex_) = false;
  Client next_ GUARDED_BY(mutex_) = 1;
  std::map<Client, ClientState> clients_ GUARDED_BY(mutex_);
  // watch -> client -> the events it asked for
  std::unordered_map<int, std::map<Client, uint32_t>> holders_ GUARDED_BY(mutex_);
  // Last: it joins the watcher as its client, and leaves it before the rest goes.
  LibraryTree tree_;
};

}  // namespace marrowby_lib::index
