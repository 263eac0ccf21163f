// PhrasePrefixQuery: a phrase whose last term is only the beginning of a word. The exact terms
// must occur as an exact phrase; the prefix stands for the first `max_expansions` (50) terms of
// the segment's dictionary that begin with it, in byte order, looked for only on the documents
// where the exact part occurs. Scores come from the exact part alone: BM25 of the exact phrase
// for two or more exact terms, 1.0 for one. A query of the prefix alone is a term-range query
// from the prefix to its upper bound reading at most 50 terms.
//
// Where the prefix stands: at the last exact term's position plus max(P - M, 1), P being the
// prefix's offset and M the largest exact offset; both head forms use this rule, so a gap left
// before the prefix (a dropped token) is kept as a gap, and consecutive offsets mean "directly
// after".
#pragma once

#include <optional>
#include <variant>
#include <vector>

#include "kestrow/search/query/phrase_query.h"

namespace kestrow::search::query {

using formats::query::Bm25Weight;
using formats::query::DocId;
using formats::query::Explanation;

inline constexpr uint32_t PHRASE_PREFIX_MAX_EXPANSIONS = 50;

class PhrasePrefixScorer final : public WithDirectDefaults<PhrasePrefixScorer, Scorer> {
 public:
  struct SingleTermHead {
    formats::postings::SegmentPostings postings;
    std::vector<uint32_t> positions;  // filled once per document, on first use
    uint32_t shift;
  };

  // One exact term.
  PhrasePrefixScorer(SingleTermHead head,
                     std::vector<formats::postings::SegmentPostings> expansions);
  // Two or more exact terms (a PhraseScorer with slop 0 aligned where the prefix stands).
  PhrasePrefixScorer(PhraseScorer head, std::vector<formats::postings::SegmentPostings> expansions);

  DocId advance() override;
  DocId seek(DocId target) override;
  DocId doc() const override;
  uint32_t size_hint() const override;
  float score() override;

  // Whether an expansion stands where the prefix must stand in the head's current document.
  bool matches_prefix();
  uint32_t prefix_match_count() const { return prefix_match_count_; }

 private:
  std::span<const uint32_t> head_positions();

  std::variant<SingleTermHead, PhraseScorer> head_;
  std::vector<formats::postings::SegmentPostings> expansions_;
  std::vector<uint32_t> scratch_;
  uint32_t prefix_match_count_ = 0;
  // After a document on which no expansion stands: the nearest document an expansion stands on
  // (the head may skip to it); 0 otherwise.
  DocId skip_to_ = 0;
};

class PhrasePrefixQuery final : public Query {
 public:
  // The term with the largest offset (the last given among equals) is the prefix.
  explicit PhrasePrefixQuery(PhraseTerms terms);

  std::unique_ptr<Query> box_clone() const override {
    return std::make_unique<PhrasePrefixQuery>(*this);
  }
  // PhrasePrefixQuery { field: .., phrase_terms: [..], prefix: (1, Term(..)), max_expansions: 50 }
  std::string debug_string() const override;
  Result<BoxedWeight> weight(const ScoringMode& mode) const override;
  // The exact terms only, positions needed.
  void query_terms(TermVisitor visitor) const override;

  const PhraseTerms& phrase_terms() const { return terms_; }
  const std::pair<size_t, documents::schema::Term>& prefix() const { return prefix_; }

 private:
  documents::schema::Field field_;
  PhraseTerms terms_;
  std::pair<size_t, documents::schema::Term> prefix_;
  uint32_t max_expansions_ = PHRASE_PREFIX_MAX_EXPANSIONS;
};

class PhrasePrefixWeight final : public Weight {
 public:
  PhrasePrefixWeight(PhraseTerms terms, std::pair<size_t, documents::schema::Term> prefix,
                     std::optional<Bm25Weight> weight, uint32_t max_expansions)
      : terms_(std::move(terms)),
        prefix_(std::move(prefix)),
        weight_(std::move(weight)),
        max_expansions_(max_expansions) {}

  Result<std::optional<PhrasePrefixScorer>> phrase_scorer(
      const segment::index::SegmentReader& reader, float boost) const;
  Result<BoxedScorer> scorer(const segment::index::SegmentReader& reader,
                             float boost) const override;
  // "Phrase Prefix Scorer" with the score and, with a weight, BM25 of the prefix match count.
  Result<Explanation> explain(const segment::index::SegmentReader& reader,
                              DocId doc) const override;

 private:
  PhraseTerms terms_;
  std::pair<size_t, documents::schema::Term> prefix_;
  std::optional<Bm25Weight> weight_;
  uint32_t max_expansions_;
};

}  // namespace kestrow::search::query
