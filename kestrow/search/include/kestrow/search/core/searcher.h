// Searcher: a point-in-time view of an index: one SegmentReader and one StoreReader per segment of
// the commit it was made from, and the SearcherGeneration that records exactly which segments
// (and which of their deletes) it sees. A segment's ordinal is its position in the list.
//
// It runs queries over its segments on the index handle's executor, fetches stored documents by
// DocAddress and supplies the corpus statistics of BM25 scoring (both counts include deleted
// documents). A handle: copies share one snapshot, which lives until the last copy is released;
// read-only, so any number of threads may search on it at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "kestrow/documents/schema/document.h"
#include "kestrow/files/doc_address.h"
#include "kestrow/files/error.h"
#include "kestrow/files/inventory.h"
#include "kestrow/formats/query/bm25.h"
#include "kestrow/formats/store/reader.h"
#include "kestrow/search/collector/collector.h"
#include "kestrow/search/query/query.h"
#include "kestrow/segment/index/index_core.h"
#include "kestrow/segment/index/segment_reader.h"
#include "kestrow/segment/query/function_ref.h"

namespace kestrow::search::core {

// The identity of one searcher's view: its segments with the delete opstamp their readers use,
// and an id unique within its index reader (0 for the first searcher, then counting up).
struct SearcherGeneration {
  std::map<segment::index::SegmentId, std::optional<uint64_t>> segments;
  uint64_t generation_id = 0;

  static SearcherGeneration from_segment_readers(
      const std::vector<segment::index::SegmentReader>& segment_readers, uint64_t generation_id);
};

class SearcherInner {
 public:
  // Opens one store reader per segment reader with the cache size; the first I/O error is IoError.
  // Segment readers that are not exactly the generation's segments are a broken invariant.
  static Result<std::shared_ptr<const SearcherInner>> create(
      segment::index::IndexCore index, std::vector<segment::index::SegmentReader> segment_readers,
      TrackedObject<SearcherGeneration> generation, size_t doc_store_cache_num_blocks);

  const documents::schema::Schema& schema() const { return schema_; }
  const segment::index::IndexCore& index() const { return index_; }
  const std::vector<segment::index::SegmentReader>& segment_readers() const {
    return segment_readers_;
  }
  const std::vector<formats::store::StoreReader>& store_readers() const { return store_readers_; }
  const SearcherGeneration& generation() const { return *generation_; }

 private:
  SearcherInner(segment::index::IndexCore index,
                std::vector<segment::index::SegmentReader> segment_readers,
                std::vector<formats::store::StoreReader> store_readers,
                TrackedObject<SearcherGeneration> generation)
      : schema_(index.schema()),
        index_(std::move(index)),
        segment_readers_(std::move(segment_readers)),
        store_readers_(std::move(store_readers)),
        generation_(std::move(generation)) {}

  documents::schema::Schema schema_;
  segment::index::IndexCore index_;
  std::vector<segment::index::SegmentReader> segment_readers_;
  std::vector<formats::store::StoreReader> store_readers_;
  TrackedObject<SearcherGeneration> generation_;
};

class Searcher final : public formats::query::Bm25StatisticsProvider {
 public:
  explicit Searcher(std::shared_ptr<const SearcherInner> inner) : inner_(std::move(inner)) {}

  // The collector's merged result over every segment, the query compiled with scoring (statistics
  // from this searcher) when the collector requires it.
  template <collector::Collector C>
  Result<typename C::Fruit> search(const query::Query& query, const C& collector) const {
    return search_with_statistics_provider(query, collector, *this);
  }
  // The same with the BM25 statistics taken from `statistics`.
  template <collector::Collector C>
  Result<typename C::Fruit> search_with_statistics_provider(
      const query::Query& query, const C& collector,
      const formats::query::Bm25StatisticsProvider& statistics) const;

  // The stored document at the address. A segment ordinal outside the searcher is a broken
  // caller contract (assertion failure).
  Result<documents::schema::KestrowDocument> doc(DocAddress address) const;

  // The number of documents containing the term, summed over the segments (deleted documents
  // included); the first segment whose inverted index fails ends it with that error.
  Result<uint64_t> doc_freq(const documents::schema::Term& term) const override;
  // The same, handing each segment's dictionary entry for the term (nothing where the segment
  // lacks it) to `visit`, so that a weight can keep them for its scorers.
  Result<uint64_t> doc_freq_visiting(
      const documents::schema::Term& term,
      segment::query::FunctionRef<void(const segment::index::SegmentReader&,
                                       const std::optional<formats::postings::TermInfo>&)>
          visit) const;
  // The sum of max doc over the segments (deleted documents count). Never fails.
  Result<uint64_t> total_num_docs() const override;
  // The field's token total summed over the segments; the first failing segment ends it.
  Result<uint64_t> total_num_tokens(documents::schema::Field field) const override;

  const documents::schema::Schema& schema() const { return inner_->schema(); }
  const segment::index::IndexCore& index() const { return inner_->index(); }
  const std::vector<segment::index::SegmentReader>& segment_readers() const {
    return inner_->segment_readers();
  }
  // An ordinal outside the searcher is a broken caller contract (assertion failure).
  const segment::index::SegmentReader& segment_reader(uint32_t segment_ord) const;
  const std::vector<formats::store::StoreReader>& store_readers() const {
    return inner_->store_readers();
  }
  const SearcherGeneration& generation() const { return inner_->generation(); }
  const std::shared_ptr<const SearcherInner>& inner() const { return inner_; }

 private:
  std::shared_ptr<const SearcherInner> inner_;
};

template <collector::Collector C>
Result<typename C::Fruit> Searcher::search_with_statistics_provider(
    const query::Query& query, const C& collector,
    const formats::query::Bm25StatisticsProvider& statistics) const {
  const query::ScoringMode mode =
      collector.requires_scoring()
          ? query::ScoringMode::enabled_from_statistics_provider(statistics, *this)
          : query::ScoringMode::disabled_from_searcher(*this);
  auto weight = query.weight(mode);
  if (!weight) return std::unexpected(std::move(weight.error()));
  const query::Weight& compiled = **weight;
  const std::vector<segment::index::SegmentReader>& readers = segment_readers();
  std::vector<uint32_t> ordinals(readers.size());
  for (uint32_t ord = 0; ord < ordinals.size(); ++ord) ordinals[ord] = ord;
  auto fruits = index().executor().map(
      [&](uint32_t ord) { return collector.collect_segment(compiled, ord, readers[ord]); },
      std::move(ordinals));
  if (!fruits) return std::unexpected(std::move(fruits.error()));
  return collector.merge_fruits(std::move(*fruits));
}

}  // namespace kestrow::search::core

namespace kestrow {
using search::core::Searcher;
}  // namespace kestrow
