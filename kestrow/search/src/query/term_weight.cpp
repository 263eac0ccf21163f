/*
 * Opens and runs the scorer for one term in one segment. open_scorer does the shared work of
 * loading field norms, finding the term and opening its postings, while its two callers decide
 * where the scorer lives. Counting, visiting and pruning all build on that scorer, except that a
 * segment without deletions is counted from the dictionary entry alone.
 */
#include "kestrow/search/query/term_weight.h"

#include "kestrow/search/query/block_wand.h"
#include "kestrow/segment/index/segment_reader.h"

namespace kestrow::search::query {

using formats::query::Bm25Weight;
using formats::query::DocId;
using formats::query::Explanation;
using segment::query::DocBlockCallback;

// Prefers the entries kept when the weight was made. A kept entry may be empty, which is a final
// answer that the segment lacks the term; only a segment not in the list costs a dictionary
// lookup.
Result<std::optional<formats::postings::TermInfo>> TermWeight::term_info(
    const segment::index::SegmentReader& reader,
    const segment::index::InvertedIndexReader& inverted) const {
  for (const SegmentTermInfo& kept : term_infos_) {
    if (kept.segment == reader.segment_id()) return kept.term_info;
  }
  return inverted.get_term_info(term_);
}

// place constructs the TermScorer in its final storage and returns a reference, so the postings
// are opened directly inside it. On both successful paths postings_opened is called last, to
// finish the scorer.
template <typename Place>
Result<void> TermWeight::open_scorer(const segment::index::SegmentReader& reader, float boost,
                                     Place&& place) const {
  const documents::schema::Field field = term_.field();
  auto inverted = reader.inverted_index(field);
  if (!inverted) return std::unexpected(std::move(inverted.error()));

  std::optional<formats::fieldnorm::FieldNormReader> norms;
  // Norms matter only to scores, so an unscored query does not read them. A field may also have
  // none, which leaves norms empty.
  if (scoring_enabled_) {
    auto section = reader.fieldnorms_readers().get_field(field);
    if (!section) return std::unexpected(std::move(section.error()));
    norms = std::move(*section);
  }
  // Must come before the next line, which replaces missing norms with a constant 1 for each
  // document; after that, absent norms could no longer be told from real ones.
  const std::optional<float> segment_average = segment_average_fieldnorm(**inverted, norms);
  if (!norms) norms = formats::fieldnorm::FieldNormReader::constant(reader.max_doc(), 1);

  auto term_info = this->term_info(reader, **inverted);
  if (!term_info) return std::unexpected(std::move(term_info.error()));
  TermScorer& scorer = place(std::move(*norms), similarity_weight_, boost);
  // A term missing from the segment is no error: the caller gets a scorer with no postings opened.
  if (!*term_info) {
    scorer.postings_opened(std::nullopt);
    return {};
  }
  auto opened = (*inverted)->open_postings_in(**term_info, index_record_option_, scorer.postings());
  if (!opened) return std::unexpected(std::move(opened.error()));
  scorer.postings_opened(segment_average);
  return {};
}

Result<TermScorer> TermWeight::specialized_scorer(const segment::index::SegmentReader& reader,
                                                  float boost) const {
  std::optional<TermScorer> out;
  auto opened = open_scorer(reader, boost, [&](auto&&... args) -> TermScorer& {
    return out.emplace(std::forward<decltype(args)>(args)...);
  });
  if (!opened) return std::unexpected(std::move(opened.error()));
  return std::move(*out);
}

Result<BoxedScorer> TermWeight::scorer(const segment::index::SegmentReader& reader,
                                       float boost) const {
  std::unique_ptr<TermScorer> out;
  auto opened = open_scorer(reader, boost, [&](auto&&... args) -> TermScorer& {
    out = std::make_unique<TermScorer>(std::forward<decltype(args)>(args)...);
    return *out;
  });
  if (!opened) return std::unexpected(std::move(opened.error()));
  return out;
}

Result<Explanation> TermWeight::explain(const segment::index::SegmentReader& reader,
                                        DocId doc) const {
  auto scorer = specialized_scorer(reader, 1.0f);
  if (!scorer) return std::unexpected(std::move(scorer.error()));
  // A new scorer already stands on its first match and can only move forward, so an earlier doc is
  // rejected before seeking. With matches 4 and 9, doc 2 fails the first test, and doc 6 fails the
  // second because seek lands on 9.
  if (scorer->doc() > doc || scorer->seek(doc) != doc) {
    return std::unexpected(not_matching_error(doc));
  }
  Explanation explanation = scorer->explain();
  explanation.add_context("Term=" + term_.debug_string());
  return explanation;
}

// The dictionary's doc_freq still includes deleted documents, so it is the answer only when the
// segment has no alive bit set. Otherwise the postings are walked and checked against that set.
Result<uint32_t> TermWeight::count(const segment::index::SegmentReader& reader) const {
  if (const formats::fastfield::AliveBitSet* alive = reader.alive_bitset()) {
    auto scorer = specialized_scorer(reader, 1.0f);
    if (!scorer) return std::unexpected(std::move(scorer.error()));
    return scorer->count(*alive);
  }
  auto inverted = reader.inverted_index(term_.field());
  if (!inverted) return std::unexpected(std::move(inverted.error()));
  auto term_info = this->term_info(reader, **inverted);
  if (!term_info) return std::unexpected(std::move(term_info.error()));
  // An absent term counts as 0.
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
    // Skipping whole blocks requires an upper bound on the scores in each; without such bounds the
    // general pruning loop is used.
    if (s.has_block_bounds()) {
      block_wand_single_scorer(s, threshold, callback);
    } else {
      for_each_pruned_doc(threshold, s, callback);
    }
  });
}

}  // namespace kestrow::search::query
