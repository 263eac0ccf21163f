// BooleanQuery: sub-queries tagged Should (may match, adds to the score), Must (has to match) or
// MustNot (excludes). Its weight adds up the scores of the matching clauses. A query of MustNot
// clauses only matches nothing.
// Debug text: BooleanQuery { subqueries: [(Should, <query>), (Must, <query>)] }.
#pragma once

#include <utility>
#include <vector>

#include "kestrow/search/query/boolean_weight.h"
#include "kestrow/search/query/query.h"

namespace kestrow::search::query {

class BooleanQuery final : public Query {
 public:
  using Clause = std::pair<Occur, BoxedQuery>;

  explicit BooleanQuery(std::vector<Clause> subqueries) : subqueries_(std::move(subqueries)) {}

  std::unique_ptr<Query> box_clone() const override;
  std::string debug_string() const override;
  Result<BoxedWeight> weight(const ScoringMode& mode) const override;
  // Every sub-query's terms, in clause order.
  void query_terms(TermVisitor visitor) const override;

  const std::vector<Clause>& clauses() const { return subqueries_; }

 private:
  std::vector<Clause> subqueries_;
};

}  // namespace kestrow::search::query
