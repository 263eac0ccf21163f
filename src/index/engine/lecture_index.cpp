// The two handles of lecture_index.h over the engine: the rebuild, status, removal and search of
// the index module, with the engine's writer and query runner behind them.
#include "index/lecture_index.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "index/engine/engine_seams.h"
#include "index/engine/index_folder.h"
#include "index/engine/index_state.h"
#include "index/engine/kept_index.h"
#include "index/engine/kept_record.h"
#include "index/engine/live_index.h"
#include "index/engine/open_index.h"
#include "index/engine/rebuild.h"
#include "index/engine/search.h"
#include "index/freed_memory.h"
#include "index/library_follower.h"
#include "index/library_sessions.h"
#include "index/marker_query.h"
#include "index/query_limits.h"
#include "marrowby_json/utf8.h"
#include "paths/paths.h"

namespace marrowby_lib::index {

namespace {

// Whether `include` (none: every source) names `source` exactly.
bool wanted(const std::optional<std::vector<std::string>>& include, std::string_view source) {
  return !include || std::find(include->begin(), include->end(), source) != include->end();
}

// A search's failure as the student reads it: an index the engine cannot open (a segment damaged
// under the program, say) is one to rebuild, never the engine's own text.
std::string search_failure(std::string error) {
  if (error.starts_with("parse query: ") || !index_damaged()) return error;
  return LectureIndex::kIndexDamagedText;
}

// Markers and no source of the index: the one request the index is not asked for.
bool wants_markers_only(const std::optional<std::vector<std::string>>& include) {
  return wanted(include, kMarkerSourceName) &&
         std::none_of(kChunkSourceNames.begin(), kChunkSourceNames.end(),
                      [&include](std::string_view name) { return wanted(include, name); });
}

class EngineLectureIndex final : public LectureIndex {
 public:
  EngineLectureIndex(LibraryIndexState& state, IndexAccess access)
      : state_(state), access_(access) {}

  std::expected<IndexStatus, std::string> rebuild(
      const ProgressSink& progress, const marrowby_lib::common::Clock& clock) const override {
    if (access_ == IndexAccess::ReadOnly) return std::unexpected(std::string(kReadOnlyText));
    auto built = build_search_index(engine_writer_factory(), progress, clock);
    // The kept indexes read the old segments, whose files are gone from the folder now: let them
    // go rather than hold the files until the next search.
    caches().indexes.release();
    return built;
  }

  std::expected<IndexStatus, std::string> update(const ProgressSink& progress,
                                                 const marrowby_lib::common::Clock& clock,
                                                 IndexLag* lag) const override {
    if (access_ == IndexAccess::ReadOnly) return std::unexpected(std::string(kReadOnlyText));
    auto updated = update_search_index(engine_writer_factory(), progress, clock, &caches(), lag);
    caches().indexes.release();
    return updated;
  }

  // The manifest's account, and whether the index it speaks of can still be opened.
  std::expected<IndexStatus, std::string> status() const override {
    auto status = search_index_status();
    if (status && status->built && index_damaged()) status->damaged = true;
    return status;
  }

  std::expected<void, std::string> remove() const override {
    if (access_ == IndexAccess::ReadOnly) return std::unexpected(std::string(kReadOnlyText));
    index_removal_begins(state_);
    auto removed = delete_search_index(caches().indexes);
    index_removal_ended(state_);
    return removed;
  }

  std::expected<std::vector<ChunkHit>, std::string> search(
      const SearchRequest& request) const override {
    const std::string_view query = marrowby_json::utf8::trim(request.query);
    if (query.empty()) return std::vector<ChunkHit>{};
    if (auto refused = query_too_long(query)) return std::unexpected(std::move(*refused));
    if (auto refused = refused_course(request.course)) return std::unexpected(std::move(*refused));
    auto found = [&]() -> std::expected<std::vector<ChunkHit>, std::string> {
      auto view = live_view(request.course);
      if (!view) return std::unexpected(search_failure(std::move(view.error())));
      // The view leaves out every session its lag saw gone: no hit's folder needs a look.
      auto hits = search_in(engine_query_runner(), *view->index, query, request.course,
                            request.top_k, request.include, GoneSessions::LeftOut);
      if (!hits) return std::unexpected(search_failure(std::move(hits.error())));
      return hits;
    }();
    give_back_freed_memory();
    return found;
  }

  std::expected<LibraryHits, std::string> search_library(
      const SearchRequest& request) const override {
    const std::string_view query = marrowby_json::utf8::trim(request.query);
    if (query.empty()) return LibraryHits{};
    if (auto refused = query_too_long(query)) return std::unexpected(std::move(*refused));
    if (auto refused = refused_course(request.course)) return std::unexpected(std::move(*refused));

    LibraryHits found;
    if (!wants_markers_only(request.include)) {
      auto indexed = search(request);
      if (!indexed) return std::unexpected(std::move(indexed.error()));
      found.indexed = std::move(*indexed);
    }
    const size_t limit = search_limit(request.top_k);
    if (wanted(request.include, kMarkerSourceName) && found.indexed.size() < limit) {
      auto parsed = MarkerQuery::parse(query);
      if (!parsed) return std::unexpected(std::move(parsed.error()));
      auto markers = find_markers(state_, *parsed, request.course, limit - found.indexed.size());
      if (!markers) return std::unexpected(std::move(markers.error()));
      found.markers = std::move(*markers);
    }
    return found;
  }

 private:
  // What a search reads: the index with what it lags behind taken in from the library. The
  // assistant's needs an index of this version on disk (without one it scans the files). The
  // window's waits for a whole rebuild it runs rather than read the whole library into memory;
  // without any index built it says so, and over an index it cannot use (an earlier version's,
  // or one without its record of sources) it answers from memory alone until the rebuild is done.
  std::expected<LiveIndex::View, std::string> live_view(
      const std::optional<std::string>& course) const {
    LiveIndex& live = live_index(state_, access_);
    if (access_ == IndexAccess::ReadOnly) return live.view(course, /*disk_required=*/true);
    auto record = caches().record.read();
    // An index that went from under the window is being rebuilt by the follower: the library is
    // answered from memory meanwhile.
    if (record && !record->usable() && follower_restoring_index(state_))
      return live.view(course, /*disk_required=*/false);
    if (record && !record->usable() && index_build_running()) {
      wait_for_index_build();
      record = caches().record.read();
    }
    if (!record) return std::unexpected(std::move(record.error()));
    if (!record->manifest || !engine_folder_exists()) {
      caches().indexes.release();
      return std::unexpected(std::string(kIndexNotBuiltText));
    }
    return live.view(course, /*disk_required=*/false);
  }

  EngineCaches& caches() const { return state_.parts().caches; }

  LibraryIndexState& state_;
  IndexAccess access_;
};

}  // namespace

std::unique_ptr<const LectureIndex> engine_lecture_index(LibraryIndexState& state,
                                                         IndexAccess access) {
  return std::make_unique<const EngineLectureIndex>(state, access);
}

}  // namespace marrowby_lib::index
