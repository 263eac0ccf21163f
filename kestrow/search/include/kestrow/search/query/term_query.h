// TermQuery: the documents holding one term, scored with BM25.
//
// Its weight takes the corpus statistics from the scoring mode's provider; with scoring disabled
// every document scores 1.0 and the postings are read without frequencies. A field that the schema
// does not index is the schema error "Field "<name>" is not indexed.".
// Debug text: TermQuery(<term's debug text>).
#pragma once

#include "kestrow/documents/schema/options.h"
#include "kestrow/documents/schema/term.h"
#include "kestrow/search/query/query.h"
#include "kestrow/search/query/term_weight.h"

namespace kestrow::search::query {

class TermQuery final : public Query {
 public:
  TermQuery(documents::schema::Term term, documents::schema::IndexRecordOption index_record_option)
      : term_(std::move(term)), index_record_option_(index_record_option) {}

  std::unique_ptr<Query> box_clone() const override {
    return std::make_unique<TermQuery>(term_, index_record_option_);
  }
  std::string debug_string() const override;
  Result<TermWeight> specialized_weight(const ScoringMode& mode) const;
  Result<BoxedWeight> weight(const ScoringMode& mode) const override;
  // The term, without positions.
  void query_terms(TermVisitor visitor) const override { visitor(term_, false); }

  const documents::schema::Term& term() const { return term_; }
  documents::schema::IndexRecordOption index_record_option() const { return index_record_option_; }

 private:
  documents::schema::Term term_;
  documents::schema::IndexRecordOption index_record_option_;
};

}  // namespace kestrow::search::query
