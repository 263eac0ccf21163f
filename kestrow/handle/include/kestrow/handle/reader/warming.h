// Warmers and the warming state of an index reader.
//
// A Warmer keeps per-generation state for searchers: `warm` prepares it for a new searcher,
// `garbage_collect` drops what belongs to generations no longer alive. The reader holds warmers by
// weak reference; one whose last strong reference is gone is pruned at the next warm-up or GC step
// and never called again.
//
// The warming state warms each new searcher under its mutex (so warm-ups and GC steps of one reader
// never overlap), on min(warming threads, live warmers) threads ("kestrow-warm-" + index, only
// during the warm-up). The first warm-up with a live warmer starts the thread "kestrow-warm-gc",
// which once per second lets the warmers drop the state of generations no longer alive. That thread
// holds the state only weakly; it is stopped and joined when the state is released.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "kestrow/files/error.h"
#include "kestrow/files/inventory.h"
#include "kestrow/search/core/searcher.h"

namespace kestrow::handle::reader {

using search::core::SearcherGeneration;

class Warmer {
 public:
  virtual ~Warmer() = default;
  // Called for every new searcher, possibly on a warming thread.
  virtual Result<void> warm(const search::core::Searcher& searcher) = 0;
  // Called from the GC thread with the generations still alive.
  virtual void garbage_collect(std::span<const SearcherGeneration* const> live_generations) = 0;
};

class WarmingState {
 public:
  WarmingState(size_t num_warming_threads, std::vector<std::weak_ptr<Warmer>> warmers,
               Inventory<SearcherGeneration> inventory);
  ~WarmingState();
  WarmingState(const WarmingState&) = delete;
  WarmingState& operator=(const WarmingState&) = delete;

  // Prunes the warmers; with none alive does nothing. Otherwise starts the GC thread if needed
  // (SystemError "Failed to spawn warmer GC thread" when it cannot start), records the searcher's
  // generation as warmed and runs every live warmer's `warm`; the first error is returned.
  Result<void> warm_new_searcher_generation(const search::core::Searcher& searcher);

  struct Record;

 private:
  std::shared_ptr<Record> record_;
};

}  // namespace kestrow::handle::reader
