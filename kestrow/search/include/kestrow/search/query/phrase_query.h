// PhraseQuery and PhraseWeight: a sequence of terms of one field at fixed relative positions,
// exactly (slop 0) or within a slop, scored with BM25 over the phrase's terms.
//
// The terms carry their offset in the phrase (gaps and repeats allowed) and are kept sorted by
// offset. The field must record positions (SchemaError "Applied phrase query on field "<name>",
// which does not have positions indexed" otherwise). A term missing from a segment makes that
// segment's scorer empty. Fewer than two terms, or terms of different fields, are caller errors.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "kestrow/documents/schema/term.h"
#include "kestrow/search/query/phrase_scorer.h"
#include "kestrow/search/query/query.h"

namespace kestrow::search::query {

using formats::query::Bm25Weight;
using formats::query::DocId;
using formats::query::Explanation;

using PhraseTerms = std::vector<std::pair<size_t, documents::schema::Term>>;

// SchemaError unless the field is a text or JSON field whose indexing records positions.
Result<void> check_field_has_positions(const documents::schema::Schema& schema,
                                       documents::schema::Field field);
// The positions check, then the BM25 weight of the terms when the mode scores.
Result<std::optional<Bm25Weight>> phrase_bm25_weight(const ScoringMode& mode,
                                                     documents::schema::Field field,
                                                     const PhraseTerms& terms);
// The constant id-1 reader without a weight or without norms for the field, else the field's.
Result<formats::fieldnorm::FieldNormReader> phrase_fieldnorm_reader(
    const segment::index::SegmentReader& reader, documents::schema::Field field, bool scoring);
// The terms' postings with positions, one list per distinct term, or none when a term is missing
// from the segment.
Result<std::optional<PhrasePostings>> phrase_term_postings(
    const segment::index::SegmentReader& reader, const PhraseTerms& terms);

class PhraseQuery final : public Query {
 public:
  explicit PhraseQuery(PhraseTerms terms, uint32_t slop = 0);
  static PhraseQuery new_with_offset_and_slop(PhraseTerms terms, uint32_t slop) {
    return PhraseQuery(std::move(terms), slop);
  }

  std::unique_ptr<Query> box_clone() const override { return std::make_unique<PhraseQuery>(*this); }
  // PhraseQuery { field: Field(0), phrase_terms: [(0, Term(..)), ..], slop: 0 }
  std::string debug_string() const override;
  Result<BoxedWeight> weight(const ScoringMode& mode) const override;
  void query_terms(TermVisitor visitor) const override;

  documents::schema::Field field() const { return field_; }
  const PhraseTerms& phrase_terms() const { return terms_; }
  uint32_t slop() const { return slop_; }

 private:
  documents::schema::Field field_;
  PhraseTerms terms_;
  uint32_t slop_;
};

class PhraseWeight final : public Weight {
 public:
  PhraseWeight(PhraseTerms terms, std::optional<Bm25Weight> weight, uint32_t slop)
      : terms_(std::move(terms)), weight_(std::move(weight)), slop_(slop) {}

  // None when no document of the segment can match.
  Result<std::optional<PhraseScorer>> phrase_scorer(const segment::index::SegmentReader& reader,
                                                    float boost) const;
  Result<BoxedScorer> scorer(const segment::index::SegmentReader& reader,
                             float boost) const override;
  // Top-N collection passes over documents and blocks whose bound cannot beat the threshold.
  Result<void> for_each_pruning(float threshold, const segment::index::SegmentReader& reader,
                                PruningCallback callback) const override;
  // "Phrase Scorer" with the score and, with a weight, its BM25 explanation.
  Result<Explanation> explain(const segment::index::SegmentReader& reader,
                              DocId doc) const override;

 private:
  PhraseTerms terms_;
  std::optional<Bm25Weight> weight_;
  uint32_t slop_;
};

}  // namespace kestrow::search::query
