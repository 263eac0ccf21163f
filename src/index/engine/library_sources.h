#pragma once
// What the index was built from: for every session folder of the library that the index holds,
// the identity, size and times of its "session.json", its "events.jsonl" and each slide-text file
// its record names, as they were just before the rebuild or update read them, and how many chunks
// of each kind it added. Kept as "sources.json" in the index root beside the manifest, so that an
// update can tell which sessions changed, appeared or disappeared since, with a few status calls
// per session and without reading any file of the library.
//
// The file also lists the sessions an update has begun on and not finished: an update that is
// killed leaves them there, and the next one takes them in again.
//
// A file system stamps times in steps (a clock tick, or whole seconds on some), so a file written
// again with the same size in the step in which its stamp was taken keeps that stamp. Each
// session's entry therefore records when its stamps were taken, and an entry whose files' times
// lie within a step or so of that moment (kUnsureWithinNs) is unsure: it counts as changed until
// it is taken in again later, as git treats the racy entries of its index.
#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/open_below.h"
#include "index/unsure_stamps.h"

namespace marrowby_lib::index {

inline constexpr const char* kSourcesFileName = "sources.json";
// The layout of "sources.json"; a file of another version is not used (the index is rebuilt).
// 2: each session records when its stamps were taken.
inline constexpr uint32_t kSourcesVersion = 2;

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

  static FileStamp of(const marrowby_lib::common::LibraryResult<struct stat>& status);
  bool operator==(const FileStamp&) const = default;
};

struct SessionSources {
  FileStamp record;                         // "session.json"
  FileStamp events;                         // "events.jsonl"
  std::map<std::string, FileStamp> slides;  // slide-text file name -> its stamp
  uint64_t transcript_chunks = 0;
  uint64_t slide_chunks = 0;
  uint64_t annotation_chunks = 0;
  int64_t stamped_ns = 0;  // when the stamps were taken (wall_clock_ns); 0: not known

  // Whether the files are as `other` found them: the same stamps (counts and times aside).
  bool same_files(const SessionSources& other) const {
    return record == other.record && events == other.events && slides == other.slides;
  }
  // Whether a file's time lies so close to the moment of the stamps that a change made in the
  // same step of the file system's clock would not show in them.
  bool unsure() const;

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

// The status of the session's sources now, for the names `known` recorded (its slide-text files),
// with the moment they were taken.
SessionSources stamps_now(int root, const std::string& course, const std::string& session,
                          const SessionSources& known);

// Whether a session recorded as `was` is to be taken in again, its files now being `now`: they
// differ, or the record of them is unsure.
bool differs(const SessionSources& was, const SessionSources& now);

// The session folder names whose files differ from what `known` recorded (or whose record of them
// is unsure), that appeared (a session folder of a course not recorded) or disappeared, plus
// `known.pending`. Only statuses and folder listings below the open library root are read.
// Errors: a listing's system text.
std::expected<std::set<std::string>, std::string> changed_sessions(int root,
                                                                   const LibrarySources& known);

}  // namespace marrowby_lib::index
