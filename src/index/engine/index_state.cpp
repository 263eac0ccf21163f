#include "index/engine/index_state.h"

namespace marrowby_lib::index {

namespace {

// The window's marker lists: the folders the rebuild walks, in its order.
MarkerWalkRules window_marker_rules() {
  MarkerWalkRules rules;
  rules.sessions = {.visible_only = true, .utf8_only = true};
  rules.sorted = true;
  return rules;
}

// A live index that reads through the state's caches, its lag sharing the state's watcher.
LiveIndex::Options of_state(LibraryWatch& watch, EngineCaches& caches) {
  LiveIndex::Options options;
  options.lag.watcher = &watch;
  options.caches = &caches;
  return options;
}

}  // namespace

LibraryIndexState::Parts::Parts(LibraryIndexState& state)
    : window_markers(window_marker_cache, window_marker_rules(), SIZE_MAX, &watch),
      desktop_live(IndexAccess::MayCreate, of_state(watch, caches)),
      assistant_live(IndexAccess::ReadOnly, of_state(watch, caches)),
      desktop(engine_lecture_index(state, IndexAccess::MayCreate)),
      assistant(engine_lecture_index(state, IndexAccess::ReadOnly)) {}

LibraryIndexState::LibraryIndexState() : parts_(std::make_unique<Parts>(*this)) {}

LibraryIndexState::~LibraryIndexState() = default;

const LectureIndex& LibraryIndexState::desktop_index() const { return *parts_->desktop; }

const LectureIndex& LibraryIndexState::assistant_index() const { return *parts_->assistant; }

LibraryWatch& LibraryIndexState::watch() { return parts_->watch; }

LiveIndex& live_index(LibraryIndexState& state, IndexAccess access) {
  LibraryIndexState::Parts& parts = state.parts();
  return access == IndexAccess::ReadOnly ? parts.assistant_live : parts.desktop_live;
}

}  // namespace marrowby_lib::index
