// TermWeight: a term query compiled for one searcher: the term, the record option to read its
// postings with, and its BM25 weight. Per segment it makes a TermScorer; its iterations run over
// that concrete scorer. Counting a segment without deletes reads only the term dictionary.
// Immutable; shared by the threads that collect segments.
#pragma once

#include <optional>
#include <vector>

#include "kestrow/documents/schema/options.h"
#include "kestrow/documents/schema/term.h"
#include "kestrow/formats/postings/term_info.h"
#include "kestrow/formats/query/bm25.h"
#include "kestrow/search/query/term_scorer.h"
#include "kestrow/search/query/weight.h"
#include "kestrow/segment/index/inverted_index_reader.h"
#include "kestrow/segment/index/segment_id.h"

namespace kestrow::search::query {

using formats::query::Bm25Weight;
using formats::query::DocId;
using formats::query::Explanation;
using segment::query::DocBlockCallback;

// A segment's dictionary entry for the weight's term, found while its statistics were gathered
// (nothing where the segment lacks the term).
struct SegmentTermInfo {
  segment::index::SegmentId segment;
  std::optional<formats::postings::TermInfo> term_info;
};

class TermWeight final : public Weight {
 public:
  // `term_infos`: the term's entries in the segments they name, which the scorers then take
  // instead of looking the term up again; a segment not among them is looked up.
  TermWeight(documents::schema::Term term, documents::schema::IndexRecordOption index_record_option,
             Bm25Weight similarity_weight, bool scoring_enabled,
             std::vector<SegmentTermInfo> term_infos = {})
      : term_(std::move(term)),
        index_record_option_(index_record_option),
        similarity_weight_(std::move(similarity_weight)),
        scoring_enabled_(scoring_enabled),
        term_infos_(std::move(term_infos)) {}

  // The term's scorer in the segment; an absent term gives a scorer that is exhausted at once.
  Result<TermScorer> specialized_scorer(const segment::index::SegmentReader& reader,
                                        float boost) const;

  Result<BoxedScorer> scorer(const segment::index::SegmentReader& reader,
                             float boost) const override;
  // The scorer's explanation with the context "Term=<term>", or the not-matching error.
  Result<Explanation> explain(const segment::index::SegmentReader& reader,
                              DocId doc) const override;
  Result<uint32_t> count(const segment::index::SegmentReader& reader) const override;
  Result<void> for_each(const segment::index::SegmentReader& reader,
                        ScoredDocCallback callback) const override;
  Result<void> for_each_no_score(const segment::index::SegmentReader& reader,
                                 DocBlockCallback callback) const override;
  // Skips whole blocks whose bound is below the threshold when the segment records block maxima
  // for the term; otherwise scores every document.
  Result<void> for_each_pruning(float threshold, const segment::index::SegmentReader& reader,
                                PruningCallback callback) const override;

  const documents::schema::Term& term() const { return term_; }
  documents::schema::IndexRecordOption index_record_option() const { return index_record_option_; }
  const Bm25Weight& similarity_weight() const { return similarity_weight_; }

 private:
  // Makes the segment's scorer through place(norms, weight, boost) -> TermScorer&, which
  // constructs it where it is to live, and opens its postings there.
  template <typename Place>
  Result<void> open_scorer(const segment::index::SegmentReader& reader, float boost,
                           Place&& place) const;
  // The term's entry in the segment: the kept one, else the segment's dictionary's.
  Result<std::optional<formats::postings::TermInfo>> term_info(
      const segment::index::SegmentReader& reader,
      const segment::index::InvertedIndexReader& inverted) const;

  documents::schema::Term term_;
  documents::schema::IndexRecordOption index_record_option_;
  Bm25Weight similarity_weight_;
  bool scoring_enabled_;
  std::vector<SegmentTermInfo> term_infos_;
};

}  // namespace kestrow::search::query
