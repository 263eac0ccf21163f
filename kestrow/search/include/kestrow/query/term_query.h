// TermQuery: the documents holding one term, scored with BM25.
//
// Its weight takes the corpus statistics from the scoring mode's provider; with scoring disabled
// every document scores 1.0 and the postings are read without frequencies. A field that the schema
// does not index is the schema error "Field "<name>" is not indexed.".
// Debug text: TermQuery(<term's debug text>).
#pragma once

#include "kestrow/query/query.h"
#include "kestrow/query/term_weight.h"
#include "kestrow/schema/options.h"
#include "kestrow/schema/term.h"

namespace kestrow::query {

class TermQuery final : public Query {
 public:
  TermQuery(schema::Term term, schema::IndexRecordOption index_record_option)
      : term_(std::move(term)), index_record_option_(index_record_option) {}

  std::unique_ptr<Query> box_clone() const override {
    return std::make_unique<TermQuery>(term_, index_record_option_);
  }
  std::string debug_string() const override;
  Result<TermWeight> specialized_weight(const ScoringMode& mode) const;
  Result<BoxedWeight> weight(const ScoringMode& mode) const override;
  // The term, without positions.
  void query_terms(TermVisitor visitor) const override { visitor(term_, false); }

  const schema::Term& term() const { return term_; }
  schema::IndexRecordOption index_record_option() const { return index_record_option_; }

 private:
  schema::Term term_;
  schema::IndexRecordOption index_record_option_;
};

}  // namespace kestrow::query
