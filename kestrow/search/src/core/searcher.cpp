/*
 * Serves documents and index-wide statistics from a fixed list of segment readers.
 * SearcherInner::create pairs each segment reader with a store reader at the same position, so one
 * segment ordinal picks from both lists. A document address is such an ordinal plus a doc id
 * inside that segment. Term and token counts are sums over the segments, and the first segment
 * that fails ends the call with its error instead of a partial total.
 */
#include "kestrow/search/core/searcher.h"

#include <string>

#include "kestrow_common/assert.h"

namespace kestrow::search::core {

namespace {

// The text of an out-of-range index, as every other broken caller contract of the engine reads.
std::string out_of_bounds(size_t len, size_t index) {
  return "index out of bounds: the len is " + std::to_string(len) + " but the index is " +
         std::to_string(index);
}

}  // namespace

// Keys each segment id to its delete opstamp, so a segment whose opstamp differs makes two
// generations differ even when the ids are the same.
SearcherGeneration SearcherGeneration::from_segment_readers(
    const std::vector<segment::index::SegmentReader>& segment_readers, uint64_t generation_id) {
  SearcherGeneration generation;
  generation.generation_id = generation_id;
  for (const segment::index::SegmentReader& reader : segment_readers) {
    generation.segments.emplace(reader.segment_id(), reader.delete_opstamp());
  }
  return generation;
}

Result<std::shared_ptr<const SearcherInner>> SearcherInner::create(
    segment::index::IndexCore index, std::vector<segment::index::SegmentReader> segment_readers,
    TrackedObject<SearcherGeneration> generation, size_t doc_store_cache_num_blocks) {
  // Only the segment maps are compared, so the generation id passed here does not matter and 0
  // will do. The check has to read segment_readers before they are moved into the result below.
  KESTROW_ASSERT(
      SearcherGeneration::from_segment_readers(segment_readers, 0).segments == generation->segments,
      "Set of segments referenced by this Searcher and its SearcherGeneration must match");
  std::vector<formats::store::StoreReader> store_readers;
  store_readers.reserve(segment_readers.size());
  // Stores are appended in reader order, which keeps position i of both lists on the same segment;
  // doc() relies on it.
  for (const segment::index::SegmentReader& reader : segment_readers) {
    auto store = reader.get_store_reader(doc_store_cache_num_blocks);
    if (!store) return std::unexpected(std::move(store.error()));
    store_readers.push_back(std::move(*store));
  }
  return std::shared_ptr<const SearcherInner>(
      new SearcherInner(std::move(index), std::move(segment_readers), std::move(store_readers),
                        std::move(generation)));
}

const segment::index::SegmentReader& Searcher::segment_reader(uint32_t segment_ord) const {
  const auto& readers = segment_readers();
  // With 3 segments the ordinals 0 to 2 pass, while 3 fails with "the len is 3 but the index is
  // 3".
  KESTROW_ASSERT(segment_ord < readers.size(), out_of_bounds(readers.size(), segment_ord));
  return readers[segment_ord];
}

Result<documents::schema::KestrowDocument> Searcher::doc(DocAddress address) const {
  const auto& stores = store_readers();
  // Only the ordinal is checked here. The doc id goes on to the segment's store, whose result is
  // returned as it is.
  KESTROW_ASSERT(address.segment_ord < stores.size(),
                 out_of_bounds(stores.size(), address.segment_ord));
  return stores[address.segment_ord].get(address.doc_id);
}

Result<uint64_t> Searcher::doc_freq(const documents::schema::Term& term) const {
  return doc_freq_visiting(term, [](const segment::index::SegmentReader&,
                                    const std::optional<formats::postings::TermInfo>&) {});
}

Result<uint64_t> Searcher::doc_freq_visiting(
    const documents::schema::Term& term,
    segment::query::FunctionRef<void(const segment::index::SegmentReader&,
                                     const std::optional<formats::postings::TermInfo>&)>
        visit) const {
  uint64_t total = 0;
  const documents::schema::Field field = term.field();
  for (const segment::index::SegmentReader& reader : segment_readers()) {
    auto inverted = reader.inverted_index(field);
    if (!inverted) return std::unexpected(std::move(inverted.error()));
    auto info = (*inverted)->get_term_info(term);
    if (!info) return std::unexpected(std::move(info.error()));
    // Called for a segment without the term too, with an empty info, so the visitor meets the
    // segments in order until an error. A term in 4 documents of one segment, absent from the next
    // and in 3 of a third gives three visits and a total of 7.
    visit(reader, *info);
    if (*info) total += (*info)->doc_freq;
  }
  return total;
}

Result<uint64_t> Searcher::total_num_docs() const {
  uint64_t total = 0;
  // Adds up max_doc, the end of each segment's id range, without consulting the alive bitset.
  for (const segment::index::SegmentReader& reader : segment_readers()) total += reader.max_doc();
  return total;
}

Result<uint64_t> Searcher::total_num_tokens(documents::schema::Field field) const {
  uint64_t total = 0;
  for (const segment::index::SegmentReader& reader : segment_readers()) {
    auto inverted = reader.inverted_index(field);
    if (!inverted) return std::unexpected(std::move(inverted.error()));
    total += (*inverted)->total_num_tokens();
  }
  return total;
}

}  // namespace kestrow::search::core
