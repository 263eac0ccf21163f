#pragma once
// A query narrowed to the documents that hold, in each group of terms, at least one of the group's
// terms: the lecture search's course filter (one group: the course's term) and source filter (one
// group: the allowed sources' terms). The narrowing is part of the query, so the best hits are
// chosen among the documents inside the filter, and each keeps the score the inner query alone
// gives it: the filter adds nothing to a score. A group without terms lets no document through.
//
// Per segment, the filter's documents are found through the terms' postings (document ids only).
// Top-N collection takes one of two walks. Where the filter holds a large share of the segment,
// the inner query's own pruning walk runs, and the documents outside the filter are turned away as
// they are offered (the threshold then rises only with the documents inside). Where the filter
// holds a small share, its documents lead: the inner query's scorer is moved onto each of them in
// turn. Both offer a document only when its score is strictly greater than the threshold, as every
// pruning walk does. A segment the filter leaves empty is not walked at all.
#include <vector>

#include "kestrow/documents/schema/term.h"
#include "kestrow/search/query/query.h"

namespace marrowby_lib::index {

using TermGroups = std::vector<std::vector<kestrow::documents::schema::Term>>;

// Which walk collects a segment; `Auto` chooses by the filter's share of the segment.
enum class FilterWalk { Auto, InnerLeads, FilterLeads };

class FilteredQuery final : public kestrow::search::query::Query {
 public:
  FilteredQuery(kestrow::search::query::BoxedQuery inner, TermGroups groups,
                FilterWalk walk = FilterWalk::Auto)
      : inner_(std::move(inner)), groups_(std::move(groups)), walk_(walk) {}

  std::unique_ptr<Query> box_clone() const override;
  // FilteredQuery { query: <inner>, groups: [[<term>, ...], ...] }
  std::string debug_string() const override;
  kestrow::Result<kestrow::search::query::BoxedWeight> weight(
      const kestrow::search::query::ScoringMode& mode) const override;
  // The inner query's terms; the filter's terms are not scored.
  void query_terms(kestrow::search::query::TermVisitor visitor) const override {
    inner_->query_terms(visitor);
  }

 private:
  kestrow::search::query::BoxedQuery inner_;
  TermGroups groups_;
  FilterWalk walk_;
};

}  // namespace marrowby_lib::index
