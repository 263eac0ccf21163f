#pragma once
// The parts of one program's index state (library_index_state.h), in the order they are made:
// the watcher and the caches first, so that the lags, the live indexes and the marker lists holding
// them go before them.
#include <atomic>
#include <cstdint>
#include <memory>

#include "index/engine/engine_caches.h"
#include "index/engine/kept_index.h"
#include "index/engine/live_index.h"
#include "index/lecture_index.h"
#include "index/library_index_state.h"
#include "index/library_watch.h"
#include "index/marker_cache.h"
#include "index/watched_markers.h"

namespace marrowby_lib::index {

struct LibraryIndexState::Parts {
  LibraryWatch watch;
  EngineCaches caches;
  MarkerCache window_marker_cache;
  WatchedMarkers window_markers;
  LiveIndex desktop_live;
  LiveIndex assistant_live;
  // Set while the follower rebuilds an index that went from under it.
  std::atomic<bool> restoring{false};
  // Counted up as a removal of the index by this program begins and as it ends: odd while one
  // runs.
  std::atomic<uint64_t> removals{0};
  std::unique_ptr<const LectureIndex> desktop;
  std::unique_ptr<const LectureIndex> assistant;

  explicit Parts(LibraryIndexState& state);
};

// The state's live index for the program given.
LiveIndex& live_index(LibraryIndexState& state, IndexAccess access);

// The engine's handle over `state` (lecture_index.cpp).
std::unique_ptr<const LectureIndex> engine_lecture_index(LibraryIndexState& state,
                                                         IndexAccess access);

}  // namespace marrowby_lib::index
