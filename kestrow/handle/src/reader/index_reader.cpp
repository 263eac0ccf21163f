/*
 * Builds searchers from the committed segments and publishes them for readers to pick up. A build
 * opens the segments under the meta lock, assigns a generation number, warms the result and only
 * then stores it in one atomic pointer, so callers get either the old searcher or a finished new
 * one. The builder does this once; later reloads, by request or from the meta.json watch, repeat
 * it on the same Inner.
 */
#include "kestrow/handle/reader/index_reader.h"

#include <atomic>

#include "kestrow_common/logging.h"

namespace kestrow::handle::reader {

using search::core::Searcher;
using search::core::SearcherInner;

namespace {

constexpr const char* kIndexReaderLog = "kestrow::reader";

}  // namespace

struct IndexReader::Inner {
  Inner(size_t cache_num_blocks, index::Index index_in, std::shared_ptr<WarmingState> warming,
        Inventory<SearcherGeneration> inventory)
      : doc_store_cache_num_blocks(cache_num_blocks),
        index(std::move(index_in)),
        warming_state(std::move(warming)),
        generation_counter(std::make_shared<std::atomic<uint64_t>>(0)),
        generation_inventory(std::move(inventory)) {}

  size_t doc_store_cache_num_blocks;
  index::Index index;
  std::shared_ptr<WarmingState> warming_state;
  // Handed-out searchers hold their own reference, so replacing this pointer does not free a
  // snapshot that is still in use.
  std::atomic<std::shared_ptr<const SearcherInner>> searcher;
  std::shared_ptr<std::atomic<uint64_t>> generation_counter;
  Inventory<SearcherGeneration> generation_inventory;

  // A searcher over the segments of the current meta.json, warmed.
  Result<std::shared_ptr<const SearcherInner>> create_searcher() const {
    auto meta_lock = index.directory().acquire_lock(files::directory::META_LOCK());
    if (!meta_lock)
      return std::unexpected(KestrowError::lock_failure(std::move(meta_lock.error())));
    auto segments = index.searchable_segments();
    if (!segments) return std::unexpected(std::move(segments.error()));
    std::vector<segment::index::SegmentReader> segment_readers;
    segment_readers.reserve(segments->size());
    for (const segment::index::Segment& segment : *segments) {
      auto reader = segment::index::SegmentReader::open(segment);
      if (!reader) return std::unexpected(std::move(reader.error()));
      segment_readers.push_back(std::move(*reader));
    }
    // The segments are open by now, so the lock is dropped before the warm-up, whose length
    // depends on the warmers. The error returns above release it through its destructor.
    meta_lock->release();

    // fetch_add returns the value before the increment, so the first searcher gets 0 and the next
    // 1. A failure after this point uses its number up and leaves a gap.
    const uint64_t generation_id = generation_counter->fetch_add(1);
    // The warming state was given the same inventory, which is how it learns whether this
    // generation is still alive.
    TrackedObject<SearcherGeneration> generation = generation_inventory.track(
        SearcherGeneration::from_segment_readers(segment_readers, generation_id));
    auto inner = SearcherInner::create(index, std::move(segment_readers), std::move(generation),
                                       doc_store_cache_num_blocks);
    if (!inner) return std::unexpected(std::move(inner.error()));
    if (auto warmed = warming_state->warm_new_searcher_generation(Searcher(*inner)); !warmed) {
      return std::unexpected(std::move(warmed.error()));
    }
    return std::move(*inner);
  }

  Result<void> reload() {
    auto created = create_searcher();
    if (!created) return std::unexpected(std::move(created.error()));
    searcher.store(std::move(*created));
    return {};
  }
};

Result<IndexReader> IndexReaderBuilder::try_into() const {
  Inventory<SearcherGeneration> inventory;
  auto inner = std::make_shared<IndexReader::Inner>(
      doc_store_cache_num_blocks_, index_,
      std::make_shared<WarmingState>(num_warming_threads_, warmers_, inventory), inventory);
  auto first = inner->create_searcher();
  if (!first) return std::unexpected(std::move(first.error()));
  // Stored before subscribing, so searcher() never finds an empty pointer and this first searcher
  // cannot overwrite one loaded by the watch.
  inner->searcher.store(std::move(*first));

  std::optional<files::directory::WatchHandle> watch_handle;
  if (refresh_policy_ == SearcherRefresh::OnMetaChange) {
    // The callback shares ownership of Inner, so the state it reloads exists for as long as the
    // callback does.
    auto handle = index_.directory().watch([inner] {
      if (auto reloaded = inner->reload(); !reloaded) {
        KESTROW_LOG_ERROR(kIndexReaderLog, "Error while loading searcher after commit was detected. {}",
                          reloaded.error().debug_string());
      }
    });
    if (!handle) return std::unexpected(std::move(handle.error()));
    watch_handle = std::move(*handle);
  }
  return IndexReader(std::move(inner), std::move(watch_handle));
}

Searcher IndexReader::searcher() const { return Searcher(inner_->searcher.load()); }

Result<void> IndexReader::reload() const { return inner_->reload(); }

}  // namespace kestrow::handle::reader

namespace kestrow::handle::index {

reader::IndexReaderBuilder Index::reader_builder() const {
  return reader::IndexReaderBuilder(*this);
}

Result<reader::IndexReader> Index::reader() const { return reader_builder().try_into(); }

}  // namespace kestrow::handle::index
