/*
 * A query that matches nothing: its weight hands out an EmptyScorer whatever the segment or boost,
 * explain answers with the not-matching error for the document, and count returns zero without
 * consulting the searcher.
 */
#include "kestrow/search/query/empty_query.h"

namespace kestrow::search::query {

using formats::query::DocId;
using formats::query::Explanation;

Result<BoxedScorer> EmptyWeight::scorer(const segment::index::SegmentReader&, float) const {
  return std::make_unique<EmptyScorer>();
}

Result<Explanation> EmptyWeight::explain(const segment::index::SegmentReader&, DocId doc) const {
  return std::unexpected(not_matching_error(doc));
}

Result<BoxedWeight> EmptyQuery::weight(const ScoringMode&) const {
  return std::make_unique<EmptyWeight>();
}

Result<uint64_t> EmptyQuery::count(const core::Searcher&) const { return uint64_t{0}; }

}  // namespace kestrow::search::query
