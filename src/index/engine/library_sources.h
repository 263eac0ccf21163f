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
#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/open_below.h"

namespace marrowby_lib::index {

inline constexpr const char* kSourcesFileName = "sources.json";
// The layout of "sources.json"; a file of another version is not used (the index is rebuilt).
inline constexpr uint32_t kSourcesVersion = 1;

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

// The status of the session's sources now, for the names `known` recorded (its slide-text files).
SessionSources stamps_now(int root, const std::string& course, const std::string& session,
                          const SessionSources& known);

// The session folder names whose files differ from what `known` recorded, that appeared (a
// session folder of a course not recorded) or disappeared, plus `known.pending`. Only statuses and
// folder listings below the open library root are read. Errors: a listing's system text.
std::expected<std::set<std::string>, std::string> changed_sessions(int root,
                                                                   const LibrarySources& known);

}  // namespace marrowby_lib::index
