/*
 * Decides whether block score bounds can be used for a term in a segment, and how far to scale
 * lengths for them. They need field norms and term frequencies.
 */
#include "kestrow/search/query/block_bound.h"

namespace kestrow::search::query {

using formats::query::Bm25Weight;

std::optional<float> segment_average_fieldnorm(
    const segment::index::InvertedIndexReader& inverted,
    const std::optional<formats::fieldnorm::FieldNormReader>& norms) {
  // Also keeps the division below from having a zero divisor.
  if (!norms || norms->num_docs() == 0) return std::nullopt;
  return static_cast<float>(inverted.total_num_tokens()) / static_cast<float>(norms->num_docs());
}

BlockBound::BlockBound(std::optional<float> segment_average_fieldnorm, const Bm25Weight& weight,
                       bool reads_term_freqs)
    : enabled_(segment_average_fieldnorm.has_value() && reads_term_freqs) {
  if (!enabled_) return;
  segment_average_ = *segment_average_fieldnorm;
  // Averages of 8 in the segment and 10 in the weight give 0.8, scaled to 0.799992; 12 and 10 give
  // 1.
  const float ratio = segment_average_ / weight.average_fieldnorm();
  // A little below the ratio, so that rounding never lowers the bound under a score.
  length_scale_ = ratio < 1.0f ? ratio * 0.99999f : 1.0f;
}

}  // namespace kestrow::search::query
