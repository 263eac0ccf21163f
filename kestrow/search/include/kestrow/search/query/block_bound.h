// BlockBound: how the skip entries of one term's postings bound the BM25 scores of their blocks
// under a weight whose average field length may differ from the one the segment wrote them with.
//
// A full block's skip entry holds the frequency f and length norm n of its best document under
// the segment's average length, so every document of it has freq / norm >= f / n there. Under the
// weight's average a norm shrinks by at most the ratio of the averages s (1 when the segment's is
// the larger), hence the bound weight × f / (s × n + f); equal averages give exactly the best
// document's score. A score computed with a lower frequency of the same document (a phrase's
// occurrence count is at most the frequency of each of its terms) stays under the same bound.
#pragma once

#include <optional>

#include "kestrow/formats/fieldnorm/fieldnorm_reader.h"
#include "kestrow/formats/postings/block_segment_postings.h"
#include "kestrow/formats/query/bm25.h"
#include "kestrow/segment/index/inverted_index_reader.h"

namespace kestrow::search::query {

namespace bm25 = formats::query::bm25;
using formats::query::Bm25Weight;

// The field's average length in the segment, with which the segment chose the block maxima of its
// skip entries; none without field norms (no block maxima are recorded then).
std::optional<float> segment_average_fieldnorm(
    const segment::index::InvertedIndexReader& inverted,
    const std::optional<formats::fieldnorm::FieldNormReader>& norms);

class BlockBound {
 public:
  // No bounds: blocks are never skipped on them.
  BlockBound() = default;
  // reads_term_freqs: whether the postings decode frequencies (without them the skip entries
  // carry no maximum and their bound reads 0.0 while documents score above it).
  BlockBound(std::optional<float> segment_average_fieldnorm, const Bm25Weight& weight,
             bool reads_term_freqs);

  // Whether block_max_score bounds every score of its block, so that blocks may be skipped on it.
  bool enabled() const { return enabled_; }

  // The bound of the scores of the block the cursor's skip reader stands on.
  float block_max_score(formats::postings::BlockSegmentPostings& cursor,
                        const formats::fieldnorm::FieldNormReader& fieldnorm_reader,
                        const Bm25Weight& weight) const {
    const formats::postings::BlockInfo& info = cursor.skip_reader().block_info();
    if (info.is_tail || !enabled_ ||
        (length_scale_ == 1.0f && segment_average_ == weight.average_fieldnorm())) {
      return cursor.block_max_score(fieldnorm_reader, weight);
    }
    return cursor.block_max_score_once([&] {
      const float tf = static_cast<float>(info.block_wand_term_freq);
      const float norm = bm25::length_normalisation(info.block_wand_fieldnorm_id, segment_average_);
      return weight.weight() * (tf / (length_scale_ * norm + tf));
    });
  }

 private:
  bool enabled_ = false;
  float segment_average_ = 0.0f;
  float length_scale_ = 1.0f;
};

}  // namespace kestrow::search::query
