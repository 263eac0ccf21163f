// TermScorer: the BM25 scorer over one term's posting list in one segment, with the block-wise
// operations that block-max pruning uses.
//
// It starts on the term's first document and moves forward only. `shallow_seek` moves only the
// skip reader (no decoding); the pruning loops always `seek` after it. `block_max_score` is a bound
// of the scores in the block the skip reader stands on. The type is final, so calls through a
// TermScorer& (the unions, intersections and WAND over term scorers) are direct.
#pragma once

#include <optional>
#include <utility>

#include "kestrow/formats/fieldnorm/fieldnorm_reader.h"
#include "kestrow/formats/postings/segment_postings.h"
#include "kestrow/formats/query/bm25.h"
#include "kestrow/search/query/block_bound.h"
#include "kestrow/search/query/scorer.h"

namespace kestrow::search::query {

using formats::query::Bm25Weight;
using formats::query::DocId;
using formats::query::Explanation;

class TermScorer final : public WithDirectDefaults<TermScorer, Scorer> {
 public:
  // `segment_average_fieldnorm`: the field's average length in this segment, with which the
  // segment chose the block maxima of its skip entries; absent where it recorded none (no field
  // norms), and then no block may be skipped on its bounds.
  TermScorer(formats::postings::SegmentPostings postings,
             formats::fieldnorm::FieldNormReader fieldnorm_reader, Bm25Weight similarity_weight,
             std::optional<float> segment_average_fieldnorm)
      : postings_(std::move(postings)),
        fieldnorm_reader_(std::move(fieldnorm_reader)),
        similarity_weight_(std::move(similarity_weight)),
        bound_(segment_average_fieldnorm, similarity_weight_, reads_term_freqs()) {}

  // Without documents, the weight boosted: the postings are then opened in place
  // (`postings()`'s `open_postings_in`) and `postings_opened` called.
  TermScorer(formats::fieldnorm::FieldNormReader fieldnorm_reader, const Bm25Weight& weight,
             float boost)
      : fieldnorm_reader_(std::move(fieldnorm_reader)),
        similarity_weight_(weight.boost_by(boost)) {}
  // The bounds taken for the postings opened in place (see the first constructor).
  void postings_opened(std::optional<float> segment_average_fieldnorm) {
    bound_ = BlockBound(segment_average_fieldnorm, similarity_weight_, reads_term_freqs());
  }

  DocId advance() override { return postings_.advance(); }
  DocId seek(DocId target) override { return postings_.seek(target); }
  DocId doc() const override { return postings_.doc(); }
  uint32_t size_hint() const override { return postings_.size_hint(); }

  float score() override { return score_of(doc(), term_freq()); }
  // The score of a document of these postings that holds the term term_freq times.
  float score_of(DocId doc, uint32_t term_freq) const {
    return similarity_weight_.score(fieldnorm_reader_.fieldnorm_id(doc), term_freq);
  }
  Explanation explain() const { return similarity_weight_.explain(fieldnorm_id(), term_freq()); }

  uint32_t term_freq() const { return postings_.term_freq(); }
  uint8_t fieldnorm_id() const { return fieldnorm_reader_.fieldnorm_id(doc()); }
  float max_score() const { return similarity_weight_.max_score(); }

  // The bound of the scores in the skip reader's current block (see BlockBound).
  float block_max_score() {
    return bound_.block_max_score(postings_.block_cursor(), fieldnorm_reader_, similarity_weight_);
  }
  // TERMINATED for the final short block.
  DocId last_doc_in_block() const {
    return postings_.block_cursor().skip_reader().last_doc_in_block();
  }
  void shallow_seek(DocId target) { (void)postings_.block_cursor().shallow_seek(target); }

  // Whether the postings decode term frequencies (the field records them and they were asked for).
  bool reads_term_freqs() const {
    return postings_.block_cursor().freq_reading_option() ==
           formats::postings::FreqReadingOption::ReadFreq;
  }
  // Whether block_max_score bounds every score of its block, so that blocks may be skipped on it.
  // Without frequencies, or without field norms, the skip entries carry no block maximum and
  // their bound reads 0.0 while documents score above it.
  bool has_block_bounds() const { return bound_.enabled(); }

  const Bm25Weight& similarity_weight() const { return similarity_weight_; }
  formats::postings::SegmentPostings& postings() { return postings_; }

 private:
  formats::postings::SegmentPostings postings_;
  formats::fieldnorm::FieldNormReader fieldnorm_reader_;
  Bm25Weight similarity_weight_;
  BlockBound bound_;
};

}  // namespace kestrow::search::query
