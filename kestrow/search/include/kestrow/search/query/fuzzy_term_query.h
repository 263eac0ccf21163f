// FuzzyTermQuery: the documents holding a term of the field within a Levenshtein distance (0, 1
// or 2) of a text, or, in its prefix form, a term that begins with such a text. Every match
// scores the boost (an AutomatonWeight over the text's DFA).
//
// The text is a Str term's value, or everything after a JSON term's type code (path included,
// and the stream is bounded to the path). The DFA comes from the process-wide builder of
// (distance, transposition counts as one edit). Checks happen when the weight is built: a distance
// above 2, a non-string term or bytes that are not UTF-8 fail with InvalidArgument.
#pragma once

#include "kestrow/documents/schema/term.h"
#include "kestrow/search/query/query.h"

namespace kestrow::search::query {

class FuzzyTermQuery final : public Query {
 public:
  FuzzyTermQuery(documents::schema::Term term, uint8_t distance, bool transposition_cost_one)
      : term_(std::move(term)),
        distance_(distance),
        transposition_cost_one_(transposition_cost_one) {}
  static FuzzyTermQuery new_prefix(documents::schema::Term term, uint8_t distance,
                                   bool transposition_cost_one) {
    FuzzyTermQuery q(std::move(term), distance, transposition_cost_one);
    q.prefix_ = true;
    return q;
  }

  std::unique_ptr<Query> box_clone() const override {
    return std::make_unique<FuzzyTermQuery>(*this);
  }
  // FuzzyTermQuery { term: Term(..), distance: 1, transposition_cost_one: true, prefix: false }
  std::string debug_string() const override;
  Result<BoxedWeight> weight(const ScoringMode& mode) const override;

  const documents::schema::Term& term() const { return term_; }
  uint8_t distance() const { return distance_; }
  bool transposition_cost_one() const { return transposition_cost_one_; }
  bool prefix() const { return prefix_; }

 private:
  documents::schema::Term term_;
  uint8_t distance_;
  bool transposition_cost_one_;
  bool prefix_ = false;
};

}  // namespace kestrow::search::query
