/*
 * Matches each document id below a segment's max_doc, without reading any postings. The methods of
 * the weight that walk documents build one boosted scorer through all_scorer and hand it to the
 * shared loops; only scorer() takes the caller's boost, the loops use 1.0. Deletes are not looked
 * at here, so a collector has to filter them, as TopDocs does with the alive bitset.
 */
#include "kestrow/search/query/all_query.h"

#include "kestrow/segment/index/segment_reader.h"

namespace kestrow::search::query {

namespace docset_default = formats::query::docset_default;
using formats::query::DOC_BLOCK_LEN;
using formats::query::DocBlock;
using formats::query::DocId;
using formats::query::Explanation;
using formats::query::TERMINATED;
using segment::query::DocBlockCallback;

size_t AllScorer::fill_buffer(DocBlock buffer) {
  if (doc_ == TERMINATED) return 0;
  // The fast path writes consecutive ids without advancing one by one. The comparison is strict so
  // that doc_ still stands on a real id afterwards: if exactly one block were left, adding its
  // length would put doc_ on max_doc_ instead of TERMINATED. That last stretch goes to the default
  // routine.
  if (doc_ + DOC_BLOCK_LEN < max_doc_) {
    for (size_t i = 0; i < DOC_BLOCK_LEN; ++i) buffer[i] = doc_ + static_cast<DocId>(i);
    doc_ += DOC_BLOCK_LEN;
    return DOC_BLOCK_LEN;
  }
  return docset_default::fill_buffer(*this, buffer);
}

BoostScorer<AllScorer> AllWeight::all_scorer(const segment::index::SegmentReader& reader,
                                             float boost) {
  return BoostScorer<AllScorer>(AllScorer(reader.max_doc()), boost);
}

Result<BoxedScorer> AllWeight::scorer(const segment::index::SegmentReader& reader,
                                      float boost) const {
  return std::make_unique<BoostScorer<AllScorer>>(all_scorer(reader, boost));
}

Result<Explanation> AllWeight::explain(const segment::index::SegmentReader& reader,
                                       DocId doc) const {
  // Ids run from 0 to max_doc - 1: with a max_doc of 10, document 9 is explained and 10 gives the
  // error.
  if (doc >= reader.max_doc()) return std::unexpected(not_matching_error(doc));
  return Explanation("AllQuery", 1.0f);
}

Result<void> AllWeight::for_each(const segment::index::SegmentReader& reader,
                                 ScoredDocCallback callback) const {
  auto scorer = all_scorer(reader, 1.0f);
  for_each_scored_doc(scorer, callback);
  return {};
}

Result<void> AllWeight::for_each_no_score(const segment::index::SegmentReader& reader,
                                          DocBlockCallback callback) const {
  auto scorer = all_scorer(reader, 1.0f);
  for_each_doc_block(scorer, callback);
  return {};
}

Result<void> AllWeight::for_each_pruning(float threshold,
                                         const segment::index::SegmentReader& reader,
                                         PruningCallback callback) const {
  auto scorer = all_scorer(reader, 1.0f);
  for_each_pruned_doc(threshold, scorer, callback);
  return {};
}

Result<BoxedWeight> AllQuery::weight(const ScoringMode&) const {
  return std::make_unique<AllWeight>();
}

}  // namespace kestrow::search::query
