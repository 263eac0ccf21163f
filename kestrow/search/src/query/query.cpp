/*
 * Compiles a query into a weight against a searcher, with scoring on to explain one document and
 * off to count, then runs that weight on one segment or sums it over all of them; the first error
 * ends the work.
 */
#include "kestrow/search/query/query.h"

#include "kestrow/search/core/searcher.h"

namespace kestrow::search::query {

using formats::query::Explanation;

Result<Explanation> Query::explain(const core::Searcher& searcher, DocAddress address) const {
  auto compiled = weight(ScoringMode::enabled_from_searcher(searcher));
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  return (*compiled)->explain(searcher.segment_reader(address.segment_ord), address.doc_id);
}

Result<uint64_t> Query::count(const core::Searcher& searcher) const {
  auto compiled = weight(ScoringMode::disabled_from_searcher(searcher));
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  uint64_t total = 0;
  for (const segment::index::SegmentReader& reader : searcher.segment_readers()) {
    auto n = (*compiled)->count(reader);
    if (!n) return std::unexpected(std::move(n.error()));
    total += *n;
  }
  return total;
}

// Leaves the visitor uncalled.
void Query::query_terms(TermVisitor) const {}

}  // namespace kestrow::search::query
