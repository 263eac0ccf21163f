#pragma once
// What the index was built from: for every session folder of the library that the index holds,
// the identity, size and times of its "session.json", its "events.jsonl" and each slide-text file
// its record names, as they were just before the rebuild or update read them, the digest (XXH3,
// 128 bits) of the bytes it read from each, and how many chunks of each kind it added. Kept as
// "sources.json" in the index root beside the manifest, so that an update can tell which sessions
// changed, appeared or disappeared since, with a few status calls per session and without reading
// any file of the library whose status is as recorded.
//
// A file whose status differs from the record (a library copied with its index, restored from a
// backup or synced by a rename into place: every inode new) is read once and known by its digest:
// the same bytes are no change. That verdict is kept in memory for the file's new status, so the
// file is read again only when its status changes again, and an update writes the new status into
// the record without taking the session in again.
//
// The file also lists the sessions an update has begun on and not finished: an update that is
// killed leaves them there, and the next one takes them in again.
//
// A file system stamps times in steps (a clock tick, or whole seconds on some), so a file written
// again with the same size in the step in which its stamp was taken keeps that stamp. Each
// session's entry therefore records when its stamps were taken, and an entry whose files' times
// lie within a step or so of that moment (kUnsureWithinNs), or after it up to the present, is
// unsure: its files are known by their digests until it is stamped again later, as git treats the
// racy entries of its index. A time further ahead than the present (a file dated tomorrow) cannot
// be met again by a write made now, so it leaves the stamp sure.
#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/open_below.h"
#include "index/unsure_stamps.h"

namespace marrowby_lib::index {

inline constexpr const char* kSourcesFileName = "sources.json";
// The layout of "sources.json"; a file of another version is not used (the index is rebuilt).
// 2: each session records when its stamps were taken. 3: each file's link count and digest.
inline constexpr uint32_t kSourcesVersion = 3;

// The wall-clock time that file times are compared with, in nanoseconds since the epoch.
int64_t wall_clock_ns();

// One file as its status showed it, or why there was none (an entry that is a link or missing).
struct FileStamp {
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint32_t mode = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  int refused = 0;  // 0: a status was read; else the reason's kind + 1000 * its errno
  uint64_t links = 0;

  static FileStamp of(const marrowby_lib::common::LibraryResult<struct stat>& status);
  bool operator==(const FileStamp&) const = default;
  // A regular file with names elsewhere too (a hard link a backup or de-duplicating tool left):
  // writes through another name raise no event in the session folder's watch.
  bool linked_elsewhere() const { return refused == 0 && links > 1; }
  // Whether one of its times lies so close after `stamped_ns`, the moment it was taken, or so
  // close to it, up to `now_ns`, that a write made since in the same step of the file system's
  // clock would not show in it.
  bool unsure(int64_t stamped_ns, int64_t now_ns) const;
};

// The XXH3 digest (128 bits) of a file's bytes.
struct FileDigest {
  uint64_t high = 0;
  uint64_t low = 0;

  static FileDigest of(std::string_view bytes);
  bool operator==(const FileDigest&) const = default;
};

// The digests of the bytes a walk read from a session's files; none for a file it could not read.
struct SessionDigests {
  std::optional<FileDigest> record;
  std::optional<FileDigest> events;
  std::map<std::string, FileDigest> slides;

  bool operator==(const SessionDigests&) const = default;
};

struct SessionSources {
  FileStamp record;                         // "session.json"
  FileStamp events;                         // "events.jsonl"
  std::map<std::string, FileStamp> slides;  // slide-text file name -> its stamp
  uint64_t transcript_chunks = 0;
  uint64_t slide_chunks = 0;
  uint64_t annotation_chunks = 0;
  int64_t stamped_ns = 0;  // when the stamps were taken (wall_clock_ns); 0: not known
  SessionDigests digests;  // of the bytes read, when they were read

  // Whether the files are as `other` found them: the same stamps (counts and times aside).
  bool same_files(const SessionSources& other) const {
    return record == other.record && events == other.events && slides == other.slides;
  }
  // Whether a file's time lies so close to the moment of the stamps (or after it, up to now) that
  // a change made in the same step of the file system's clock would not show in them.
  bool unsure() const { return unsure(wall_clock_ns()); }
  bool unsure(int64_t now_ns) const;
  // Whether one of the files has names elsewhere too (FileStamp::linked_elsewhere).
  bool linked_elsewhere() const;

  bool operator==(const SessionSources&) const = default;
};

struct LibrarySources {
  uint32_t version = kSourcesVersion;
  // course folder -> session folder -> what it was indexed from
  std::map<std::string, std::map<std::string, SessionSources>> courses;
  // Session folder names an update began on and did not finish.
  std::set<std::string> pending;

  bool operator==(const LibrarySources&) const = default;
};

std::string to_json(const LibrarySources& sources);
std::expected<LibrarySources, std::string> parse_library_sources(std::string_view bytes);

// "sources.json" of the index root: none when there is none (or none reachable without a link).
// Errors: "no home directory", a read's system text, the JSON reader's text.
std::expected<std::optional<LibrarySources>, std::string> read_library_sources();
// Replaced whole through a temporary file and a rename.
std::expected<void, std::string> write_library_sources(const LibrarySources& sources);
// Removes it; none there is success.
std::expected<void, std::string> remove_library_sources();

// What one program's index state (engine_caches.h) keeps of its looks at the library's files: the
// digests read, by each file's names below the library root and the status it had (a file is
// read again only when its status changes, or was unsure when it was read), and how many statuses
// and digests it took, for tests and benchmarks. Safe to use from several threads.
class SourceChecks {
 public:
  SourceChecks();
  ~SourceChecks();
  SourceChecks(const SourceChecks&) = delete;
  SourceChecks& operator=(const SourceChecks&) = delete;

  // How many statuses of a session's files were taken through it.
  uint64_t file_statuses_taken() const;
  // How many files were read for their digests through it.
  uint64_t files_digested() const;

  // What it holds, for the looks of library_sources.cpp.
  struct Verdicts;
  Verdicts& verdicts() { return *verdicts_; }

 private:
  std::unique_ptr<Verdicts> verdicts_;
};

// The status of the session's sources now, for the names `known` recorded (its slide-text files),
// with the moment they were taken.
SessionSources stamps_now(SourceChecks& checks, int root, const std::string& course,
                          const std::string& session, const SessionSources& known);

// Whether the session's files hold what the index read from them, their statuses now being `now`
// (which may name more slide-text files than `was`): each file the same status as recorded, sure
// of it, or, where not, the same digest (read below the open library root `root`, or known from
// an earlier read of that status). A session recorded without digests is judged by its statuses.
bool files_hold(SourceChecks& checks, int root, const std::string& course,
                const std::string& session, const SessionSources& was, const SessionSources& now);

// `was` with the statuses of `now`, for a session whose files hold what it recorded.
SessionSources restamped(const SessionSources& was, const SessionSources& now);

// What the library's sessions are against the record `known`.
struct SessionChanges {
  // The session folder names whose files differ from what `known` recorded, that appeared (a
  // session folder of a course not recorded) or disappeared, plus `known.pending`.
  std::set<std::string> changed;
  // course -> session -> its entry with the statuses now: sessions whose files hold what was
  // recorded under other statuses (a copy, a rename into place, a time changed), or under statuses
  // it was unsure of. Never a name of `changed`.
  std::map<std::string, std::map<std::string, SessionSources>> restamped;
};

// Only statuses and folder listings below the open library root are read, and the files whose
// statuses differ from the record. Errors: a listing's system text.
std::expected<SessionChanges, std::string> changed_sessions(SourceChecks& checks, int root,
                                                            const LibrarySources& known);

}  // namespace marrowby_lib::index
