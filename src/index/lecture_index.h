#pragma once
// The lecture search index of the library in the home folder: one full-text index of every
// transcript line, live highlight and note and slide page with text, kept in ".index" in the
// library root, rebuilt whole on request and searched with BM25, narrowed by course and source.
// This handle is the way in for the command table and the assistant server; the search engine
// behind it stays in the index module, so nothing that includes this header sees an engine type.
//
// Two handles, held by the program's index state (library_index_state.h):
// - the desktop program's rebuilds, updates, reports the status, deletes the index and searches;
// - the assistant server's only reads: nothing of the index is created or written.
//
// Both search the library as it is at the moment of the call (engine/live_index.h): what the index
// on disk holds, with the sessions it lags behind (changed, new or gone since it was built or
// brought up to date) read from the library into memory, so the answer is the one an update would
// give. The assistant's answers only where an index of this version's rebuild is on disk (without
// one it scans the library files instead); the window's waits for a whole rebuild it runs, and
// without any index answers from memory alone.
//
// Searches may run on several threads at once, beside a rebuild. Only one rebuild or update runs
// at a time in the process. Errors are the texts shown to the user.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "index/build_progress.h"
#include "index/chunk_hit.h"
#include "index/index_status.h"
#include "index/library_hits.h"

namespace marrowby_lib::index {

class IndexLag;

inline constexpr const char* kIndexNotBuiltText =
    "index not built — open Models… and click Build search index";

struct SearchRequest {
  std::string query;                                // trimmed by the search
  std::optional<std::string> course;                // byte for byte
  std::optional<uint64_t> top_k;                    // default 20, 0 as 1, at most 200
  std::optional<std::vector<std::string>> include;  // source names; none: every source
};

class LectureIndex {
 public:
  virtual ~LectureIndex() = default;

  // Rebuilds the whole index from the library, reporting to `progress`; the manifest's build
  // time is `clock`'s local time. Errors: "index build already in progress", the opening's,
  // writer's, listing's or commit's text; on the assistant's handle kReadOnlyText.
  virtual std::expected<IndexStatus, std::string> rebuild(
      const ProgressSink& progress, const marrowby_lib::common::Clock& clock) const = 0;

  // Brings the index up to date for just the sessions whose files changed, appeared or went since
  // the last rebuild or update (nothing changed: nothing is written), reporting "starting" and
  // "done" to `progress`. Errors: kNeedsUpdateRebuildText when only a whole rebuild can (no
  // index, an index of an earlier version, no record of what it was built from); "index build
  // already in progress"; the writer's, listing's, adding's or commit's text (the sessions are
  // then taken in by the next update); on the assistant's handle kReadOnlyText. Given the
  // program's lag (the follower's), the sessions it knows to be behind are taken in, with no
  // whole pass over the library.
  virtual std::expected<IndexStatus, std::string> update(const ProgressSink& progress,
                                                         const marrowby_lib::common::Clock& clock,
                                                         IndexLag* lag = nullptr) const = 0;

  // The state the manifest of the last rebuild records; not built (zeros) without one.
  virtual std::expected<IndexStatus, std::string> status() const = 0;

  // Removes the index folder with everything in it; on the assistant's handle kReadOnlyText.
  virtual std::expected<void, std::string> remove() const = 0;

  // The library's best hits for the query, best first: at most top_k, of the wanted sources
  // ("include" names other than the four sources do nothing), and only of sessions whose folder
  // still exists. A query of white space only gives none without touching the index. Errors: a
  // query beyond the length limits (query_limits.h), a course filter that cannot name a course
  // (refused_course), "no home directory", the opening's text, "parse query: " or "search: " +
  // the reason; on the assistant's handle kIndexNotBuiltText when no index of this version is on
  // disk and kOutOfDateText when the index is of an earlier version.
  virtual std::expected<std::vector<ChunkHit>, std::string> search(
      const SearchRequest& request) const = 0;

  // The window's search: the hits as `search` gives them, then, when "marker" is wanted (or no
  // include list is given), the markers that the same query matches (marker_query.h) in library
  // order (library_sessions.h), up to top_k hits in all. When markers are the only source wanted,
  // the index is not asked, so they are found also where no index was built.
  virtual std::expected<LibraryHits, std::string> search_library(
      const SearchRequest& request) const = 0;

  // Why `update` cannot help: only a whole rebuild can bring the index up to date.
  static constexpr const char* kNeedsUpdateRebuildText = "the search index must be rebuilt";
  static constexpr const char* kReadOnlyText = "the lecture index is open for reading only";
  // Why a search (or an update) of an index the engine cannot open finds nothing.
  static constexpr const char* kIndexDamagedText =
      "the search index is damaged and must be rebuilt: click Rebuild the index to make it anew "
      "from your library";
  // Why the assistant's handle does not answer from an index of an earlier version.
  static constexpr const char* kOutOfDateText =
      "the search index was built by an earlier version of Marrowby: rebuild it";
};

}  // namespace marrowby_lib::index
