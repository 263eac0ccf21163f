/*
 * Matches documents that hold given terms at given relative offsets, with an optional slop. The
 * query sorts and checks its terms, then makes a weight with BM25 data if the scoring mode
 * supplies statistics. For each segment the weight gathers norms and postings into a PhraseScorer,
 * which scorer(), for_each_pruning() and explain() all obtain through phrase_scorer(). The helpers
 * for the positions check, BM25, norms and postings also serve the phrase prefix query. A term
 * missing from a segment means no matches there, not an error.
 */
#include "kestrow/search/query/phrase_query.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "kestrow/search/query/empty_query.h"
#include "kestrow/segment/index/segment_reader.h"
#include "kestrow_common/assert.h"
#include "kestrow_common/debug_fmt.h"

namespace kestrow::search::query {

namespace bm25 = formats::query::bm25;
using formats::query::Bm25StatisticsProvider;
using formats::query::Bm25Weight;
using formats::query::DocId;
using formats::query::Explanation;

Result<void> check_field_has_positions(const documents::schema::Schema& schema,
                                       documents::schema::Field field) {
  const documents::schema::FieldEntry& entry = schema.get_field_entry(field);
  const auto tag = entry.field_type().tag();
  const documents::schema::TextFieldIndexing* indexing = entry.field_type().text_indexing();
  // Only text and json fields qualify, and indexing is tested for null before its record option is
  // read.
  const bool ok = (tag == documents::schema::FieldType::Tag::Str ||
                   tag == documents::schema::FieldType::Tag::JsonObject) &&
                  indexing != nullptr && documents::schema::has_positions(indexing->record);
  if (ok) return {};
  return std::unexpected(KestrowError::schema_error("Applied phrase query on field " +
                                                    kestrow_common::debug_quote(entry.name()) +
                                                    ", which does not have positions indexed"));
}

Result<std::optional<Bm25Weight>> phrase_bm25_weight(const ScoringMode& mode,
                                                     documents::schema::Field field,
                                                     const PhraseTerms& terms) {
  // The check comes before the statistics test, so a field without positions is an error even when
  // no scores are wanted.
  if (auto ok = check_field_has_positions(mode.schema(), field); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  const Bm25StatisticsProvider* statistics = mode.statistics_provider();
  // An empty optional is the signal for unscored matching; callers test it with has_value() to
  // decide whether norms are needed.
  if (statistics == nullptr) return std::nullopt;
  std::vector<documents::schema::Term> list;
  // A term the phrase repeats enters the list once per occurrence.
  for (const auto& [offset, term] : terms) list.push_back(term);
  auto w = Bm25Weight::for_terms(*statistics, list);
  if (!w) return std::unexpected(std::move(w.error()));
  return std::optional<Bm25Weight>(std::move(*w));
}

// Gives the field's stored norms when scoring and a constant reader of 1 otherwise. A field
// without stored norms also gets the constant, so callers receive a usable reader in each case but
// a read error.
Result<formats::fieldnorm::FieldNormReader> phrase_fieldnorm_reader(
    const segment::index::SegmentReader& reader, documents::schema::Field field, bool scoring) {
  if (scoring) {
    auto norms = reader.fieldnorms_readers().get_field(field);
    if (!norms) return std::unexpected(std::move(norms.error()));
    if (*norms) return std::move(**norms);
  }
  return formats::fieldnorm::FieldNormReader::constant(reader.max_doc(), 1);
}

// Opens the postings and records, for each phrase member, its offset and the index of its list. A
// phrase a b a at offsets 0, 1, 2 gives two distinct lists and the members (0, 0), (1, 1), (2, 0).
// An empty optional means that some term does not occur in this segment.
Result<std::optional<PhrasePostings>> phrase_term_postings(
    const segment::index::SegmentReader& reader, const PhraseTerms& terms) {
  PhrasePostings out;
  out.terms.reserve(terms.size());
  // Each distinct term is looked up and opened once, however often the phrase repeats it.
  std::unordered_map<std::string_view, uint32_t> seen;
  for (const auto& [offset, term] : terms) {
    const std::vector<uint8_t>& bytes = term.as_vec();
    // The key is a view of the term's bytes, not a copy, so terms must stay unchanged while the
    // map is in use.
    const std::string_view key(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // The index stored is the one the new list gets when pushed below. A failure in between
    // returns from the function, so no entry is left pointing at a missing list.
    const auto [at, fresh] = seen.try_emplace(key, static_cast<uint32_t>(out.distinct.size()));
    if (fresh) {
      auto inverted = reader.inverted_index(term.field());
      if (!inverted) return std::unexpected(std::move(inverted.error()));
      auto info = (*inverted)->get_term_info(term);
      if (!info) return std::unexpected(std::move(info.error()));
      if (!*info) return std::nullopt;
      auto postings = (*inverted)->read_postings_from_terminfo(
          **info, documents::schema::IndexRecordOption::WithFreqsAndPositions);
      if (!postings) return std::unexpected(std::move(postings.error()));
      out.distinct.push_back(std::move(*postings));
    }
    out.terms.emplace_back(offset, at->second);
  }
  return out;
}

PhraseQuery::PhraseQuery(PhraseTerms terms, uint32_t slop) : terms_(std::move(terms)), slop_(slop) {
  // The size is asserted before terms_[0] is read.
  KESTROW_ASSERT(terms_.size() > 1,
                 "A phrase query is required to have strictly more than one term.");
  // Callers may give the terms in any order. Offsets may have gaps, and equal offsets keep the
  // order given.
  std::stable_sort(terms_.begin(), terms_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  field_ = terms_[0].second.field();
  for (const auto& [offset, term] : terms_) {
    KESTROW_ASSERT(term.field() == field_,
                   "All terms from a phrase query must belong to the same field");
  }
}

std::string PhraseQuery::debug_string() const {
  return kestrow_common::DebugStruct("PhraseQuery")
      .field("field", field_)
      .field("phrase_terms", terms_)
      .field("slop", slop_)
      .finish();
}

// No postings are touched here; this only checks the field and gathers statistics, and the segment
// work waits for PhraseWeight.
Result<BoxedWeight> PhraseQuery::weight(const ScoringMode& mode) const {
  auto bm25 = phrase_bm25_weight(mode, field_, terms_);
  if (!bm25) return std::unexpected(std::move(bm25.error()));
  return std::make_unique<PhraseWeight>(terms_, std::move(*bm25), slop_);
}

void PhraseQuery::query_terms(TermVisitor visitor) const {
  for (const auto& [offset, term] : terms_) visitor(term, true);
}

// Builds the scorer the other methods share. Errors are returned as such, while an empty optional
// means the segment cannot match and leaves each caller to choose its own answer.
Result<std::optional<PhraseScorer>> PhraseWeight::phrase_scorer(
    const segment::index::SegmentReader& reader, float boost) const {
  std::optional<Bm25Weight> bm25;
  // The boost applies to a copy for this scorer; weight_ itself keeps its unboosted value for
  // later segments.
  if (weight_) bm25 = weight_->boost_by(boost);
  auto norms = phrase_fieldnorm_reader(reader, terms_[0].second.field(), weight_.has_value());
  if (!norms) return std::unexpected(std::move(norms.error()));
  auto postings = phrase_term_postings(reader, terms_);
  if (!postings) return std::unexpected(std::move(postings.error()));
  if (!*postings) return std::nullopt;
  // With an extra offset of 0 the last term sets the common position: offsets 0, 1, 2 are shifted
  // by 2, 1, 0, so occurrences at 5, 6, 7 all become 7 and can be compared directly.
  return PhraseScorer(std::move(**postings), std::move(bm25), std::move(*norms), slop_, 0);
}

Result<BoxedScorer> PhraseWeight::scorer(const segment::index::SegmentReader& reader,
                                         float boost) const {
  auto scorer = phrase_scorer(reader, boost);
  if (!scorer) return std::unexpected(std::move(scorer.error()));
  if (!*scorer) return std::make_unique<EmptyScorer>();
  return std::make_unique<PhraseScorer>(std::move(**scorer));
}

// Offers matches scoring above the threshold, which the callback's return value replaces after
// each offer. The boost is fixed at 1.
Result<void> PhraseWeight::for_each_pruning(float threshold,
                                            const segment::index::SegmentReader& reader,
                                            PruningCallback callback) const {
  auto scorer = phrase_scorer(reader, 1.0f);
  if (!scorer) return std::unexpected(std::move(scorer.error()));
  if (!*scorer) return {};
  BlockBound bound;
  // Without a weight the bound keeps its default state, and for_each_pruned() then takes its plain
  // document-by-document path.
  if (weight_) {
    const documents::schema::Field field = terms_[0].second.field();
    auto inverted = reader.inverted_index(field);
    if (!inverted) return std::unexpected(std::move(inverted.error()));
    // This reads the stored norms directly, without the constant fallback, because the average
    // length is derived from them together with the inverted index.
    auto norms = reader.fieldnorms_readers().get_field(field);
    if (!norms) return std::unexpected(std::move(norms.error()));
    // The rarest term leads the walk and its blocks are the ones skipped.
    bound = BlockBound(segment_average_fieldnorm(**inverted, *norms), *weight_,
                       (*scorer)->lead_reads_term_freqs());
  }
  (*scorer)->for_each_pruned(threshold, bound, callback);
  return {};
}

Result<Explanation> PhraseWeight::explain(const segment::index::SegmentReader& reader,
                                          DocId doc) const {
  auto scorer = phrase_scorer(reader, 1.0f);
  if (!scorer) return std::unexpected(std::move(scorer.error()));
  // The scorer already stands on its first match, so a doc before that, or between two matches,
  // comes back as a different document and is reported as not matching.
  if (!*scorer || (*scorer)->seek(doc) != doc) return std::unexpected(not_matching_error(doc));
  // The scorer took ownership of the earlier reader, so a second one is opened for the length of
  // doc.
  auto norms = phrase_fieldnorm_reader(reader, terms_[0].second.field(), weight_.has_value());
  if (!norms) return std::unexpected(std::move(norms.error()));
  Explanation out("Phrase Scorer", (*scorer)->score());
  // The occurrence count is worked out only when scoring; an unscored match stops at the first
  // fitting pair, so the detail depends on weight_.
  if (weight_) out.add_detail(weight_->explain(norms->fieldnorm_id(doc), (*scorer)->match_count()));
  return out;
}

}  // namespace kestrow::search::query
