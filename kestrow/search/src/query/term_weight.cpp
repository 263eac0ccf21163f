#include "kestrow/search/query/term_weight.h"

#include "kestrow/search/query/block_wand.h"
#include "kestrow/segment/index/segment_reader.h"

namespace kestrow::search::query {

using formats::query::Bm25Weight;
using formats::query::DocId;
using formats::query::Explanation;
using segment::query::DocBlockCallback;

Result<TermScorer> TermWeight::specialized_scorer(const segment::index::SegmentReader& reader,
                                                  float boost) const {
  const documents::schema::Field field = term_.field();
  auto inverted = reader.inverted_index(field);
  if (!inverted) return std::unexpected(std::move(inverted.error()));

  std::optional<formats::fieldnorm::FieldNormReader> norms;
  if (scoring_enabled_) {
    auto section = reader.fieldnorms_readers().get_field(field);
    if (!section) return std::unexpected(std::move(section.error()));
    norms = std::move(*section);
  }
  const std::optional<float> segment_average = segment_average_fieldnorm(**inverted, norms);
  if (!norms) norms = formats::fieldnorm::FieldNormReader::constant(reader.max_doc(), 1);

  Bm25Weight weight = similarity_weight_.boost_by(boost);

  auto term_info = (*inverted)->get_term_info(term_);
  if (!term_info) return std::unexpected(std::move(term_info.error()));
  if (!*term_info) {
    return TermScorer(formats::postings::SegmentPostings::empty(), std::move(*norms),
                      std::move(weight), std::nullopt);
  }
  auto postings = (*inverted)->read_postings_from_terminfo(**term_info, index_record_option_);
  if (!postings) return std::unexpected(std::move(postings.error()));
  return TermScorer(std::move(*postings), std::move(*norms), std::move(weight), segment_average);
}

Result<BoxedScorer> TermWeight::scorer(const segment::index::SegmentReader& reader,
                                       float boost) const {
  auto scorer = specialized_scorer(reader, boost);
  if (!scorer) return std::unexpected(std::move(scorer.error()));
  return std::make_unique<TermScorer>(std::move(*scorer));
}

Result<Explanation> TermWeight::explain(const segment::index::SegmentReader& reader,
                                        DocId doc) const {
  auto scorer = specialized_scorer(reader, 1.0f);
  if (!scorer) return std::unexpected(std::move(scorer.error()));
  if (scorer->doc() > doc || scorer->seek(doc) != doc) {
    return std::unexpected(not_matching_error(doc));
  }
  Explanation explanation = scorer->explain();
  explanation.add_context("Term=" + term_.debug_string());
  return explanation;
}

Result<uint32_t> TermWeight::count(const segment::index::SegmentReader& reader) const {
  if (const formats::fastfield::AliveBitSet* alive = reader.alive_bitset()) {
    auto scorer = specialized_scorer(reader, 1.0f);
    if (!scorer) return std::unexpected(std::move(scorer.error()));
    return scorer->count(*alive);
  }
  auto inverted = reader.inverted_index(term_.field());
  if (!inverted) return std::unexpected(std::move(inverted.error()));
  auto term_info = (*inverted)->get_term_info(term_);
  if (!term_info) return std::unexpected(std::move(term_info.error()));
  return *term_info ? (*term_info)->doc_freq : 0u;
}

Result<void> TermWeight::for_each(const segment::index::SegmentReader& reader,
                                  ScoredDocCallback callback) const {
  return run_on_built(specialized_scorer(reader, 1.0f),
                      [&](TermScorer& s) { for_each_scored_doc(s, callback); });
}

Result<void> TermWeight::for_each_no_score(const segment::index::SegmentReader& reader,
                                           DocBlockCallback callback) const {
  return run_on_built(specialized_scorer(reader, 1.0f),
                      [&](TermScorer& s) { for_each_doc_block(s, callback); });
}

Result<void> TermWeight::for_each_pruning(float threshold,
                                          const segment::index::SegmentReader& reader,
                                          PruningCallback callback) const {
  return run_on_built(specialized_scorer(reader, 1.0f), [&](TermScorer& s) {
    if (s.has_block_bounds()) {
      block_wand_single_scorer(s, threshold, callback);
    } else {
      for_each_pruned_doc(threshold, s, callback);
    }
  });
}

}  // namespace kestrow::search::query
