#pragma once
// The library walk of a full rebuild: every course folder of the library root in sorted order,
// every session folder of a course in sorted order, and in each session its transcript lines, then
// its live highlights and notes, then the pages of its slide-text files, each turned into a chunk
// and handed to a sink. Progress is reported once before the first session ("starting") and after
// each session (its folder name). Files are reached below the root without following links and
// read only when they are regular files; a missing, unreadable or broken file adds no chunks, and
// of an event log, a line that is not UTF-8 or does not parse hides only itself
// (library_files/event_lines.h). A folder whose "session.json" is there but is no file (a link, a
// FIFO; SessionFiles::record_refused) is no session, as in the window's listing: it adds nothing
// and has no entry.
#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "index/build_progress.h"
#include "index/engine/chunk.h"
#include "index/engine/library_sources.h"
#include "index/manifest.h"
#include "kestrow/files/error.h"

namespace marrowby_lib::index {

// Receives the chunks of a walk in walk order. An error ends the walk with the error's own text.
class ChunkSink {
 public:
  virtual ~ChunkSink() = default;
  virtual kestrow::Result<void> add(const Chunk& chunk) = 0;
};

struct WalkResult {
  std::map<std::string, SessionEntry> sessions;  // by session folder name; a later course wins
  uint64_t transcript_chunks = 0;
  uint64_t slide_chunks = 0;
  uint64_t annotation_chunks = 0;  // highlights and notes
  uint64_t sessions_done = 0;      // the last progress event's `done`
  uint64_t total = 0;              // session folders counted before the walk
  // Every session folder walked (refused ones included) and what it was read from; the stamps
  // are taken before the files are read, so a change made while the walk reads them is seen as a
  // change afterwards, and the digests are of the very bytes the chunks come from.
  LibrarySources sources;
};

// Walks the library below the open root folder `root`. Errors: the system's text when a course or
// session listing fails, a sink error's text.
std::expected<WalkResult, std::string> walk_library(int root, ChunkSink& sink,
                                                    const ProgressSink& progress);

// The same walk over the one session folder `course` / `session`, adding to `result` (its
// entry, its sources and its chunks); no progress is reported.
std::expected<void, std::string> walk_session(int root, const std::string& course,
                                              const std::string& session, ChunkSink& sink,
                                              WalkResult& result);

}  // namespace marrowby_lib::index
