/*
 * Holds a list of clauses, each an occur with a subquery it owns, and answers each call by passing
 * it down to the subqueries in order. The matching itself is left to the BooleanWeight built here.
 */
#include "kestrow/search/query/boolean_query.h"

namespace kestrow::search::query {

std::unique_ptr<Query> BooleanQuery::box_clone() const {
  std::vector<Clause> copy;
  copy.reserve(subqueries_.size());
  // The clauses own their queries, so a copy has to clone each one in depth.
  for (const auto& [occur, query] : subqueries_) copy.emplace_back(occur, query->box_clone());
  return std::make_unique<BooleanQuery>(std::move(copy));
}

std::string BooleanQuery::debug_string() const {
  std::string out = "BooleanQuery { subqueries: [";
  for (size_t i = 0; i < subqueries_.size(); ++i) {
    if (i > 0) out += ", ";
    out += "(";
    out += kestrow_query_grammar::occur::to_string(subqueries_[i].first);
    out += ", " + subqueries_[i].second->debug_string() + ")";
  }
  return out + "] }";
}

Result<BoxedWeight> BooleanQuery::weight(const ScoringMode& mode) const {
  std::vector<std::pair<Occur, BoxedWeight>> weights;
  weights.reserve(subqueries_.size());
  for (const auto& [occur, query] : subqueries_) {
    auto weight = query->weight(mode);
    if (!weight) return std::unexpected(std::move(weight.error()));
    weights.emplace_back(occur, std::move(*weight));
  }
  // The combiner type is the same in both modes; the flag tells the weight whether to use it or
  // the do-nothing one.
  return std::make_unique<BooleanWeight<SumWithCoordsCombiner>>(std::move(weights),
                                                                mode.is_scoring_enabled());
}

void BooleanQuery::query_terms(TermVisitor visitor) const {
  for (const auto& [occur, query] : subqueries_) query->query_terms(visitor);
}

}  // namespace kestrow::search::query
