/*
 * Makes the weight for a single term from the scoring mode. Without statistics the weight carries
 * a fixed score; with them it gets BM25 values. When the statistics come from the searcher itself,
 * the term's dictionary entries met while counting document frequency are handed to the weight,
 * sparing a second lookup in each segment.
 */
#include "kestrow/search/query/term_query.h"

#include "kestrow/search/core/searcher.h"
#include "kestrow_common/debug_fmt.h"

namespace kestrow::search::query {

using formats::query::Bm25StatisticsProvider;
using formats::query::Bm25Weight;
using formats::query::Explanation;

namespace {

// The searcher's statistics, with the term's dictionary entry in each segment kept as its document
// frequency is counted.
class KeepingTermInfos final : public Bm25StatisticsProvider {
 public:
  explicit KeepingTermInfos(const core::Searcher& searcher) : searcher_(searcher) {}

  Result<uint64_t> total_num_tokens(documents::schema::Field field) const override {
    return searcher_.total_num_tokens(field);
  }
  Result<uint64_t> total_num_docs() const override { return searcher_.total_num_docs(); }
  Result<uint64_t> doc_freq(const documents::schema::Term& term) const override {
    // Each call starts afresh, so take() yields the entries of the last term counted. That
    // suffices here because for_terms is given one term.
    kept_.clear();
    kept_.reserve(searcher_.segment_readers().size());
    return searcher_.doc_freq_visiting(
        term, [&](const segment::index::SegmentReader& reader,
                  const std::optional<formats::postings::TermInfo>& info) {
          // info may be empty. Keeping that too records that the segment lacks the term, so the
          // weight need not search for it again.
          kept_.push_back(SegmentTermInfo{reader.segment_id(), info});
        });
  }

  std::vector<SegmentTermInfo> take() { return std::move(kept_); }

 private:
  const core::Searcher& searcher_;
  // Mutable because doc_freq is const in the interface yet has to record what it visits.
  mutable std::vector<SegmentTermInfo> kept_;
};

}  // namespace

std::string TermQuery::debug_string() const { return "TermQuery(" + term_.debug_string() + ")"; }

Result<TermWeight> TermQuery::specialized_weight(const ScoringMode& mode) const {
  const documents::schema::FieldEntry& entry = mode.schema().get_field_entry(term_.field());
  if (!entry.is_indexed()) {
    return std::unexpected(KestrowError::schema_error(
        "Field " + kestrow_common::debug_quote(entry.name()) + " is not indexed."));
  }
  const Bm25StatisticsProvider* statistics = mode.statistics_provider();
  // The cast makes both sides pointers to the same base, so the comparison is by object identity.
  // As statistics is not null, a match also proves that the searcher is not null.
  if (statistics && statistics == static_cast<const Bm25StatisticsProvider*>(mode.searcher())) {
    KeepingTermInfos keeping(*mode.searcher());
    auto weight =
        Bm25Weight::for_terms(keeping, std::span<const documents::schema::Term>(&term_, 1));
    if (!weight) return std::unexpected(std::move(weight.error()));
    // take() must follow for_terms, which is what fills the kept entries.
    return TermWeight(term_, index_record_option_, std::move(*weight), true, keeping.take());
  }
  if (statistics) {
    auto weight =
        Bm25Weight::for_terms(*statistics, std::span<const documents::schema::Term>(&term_, 1));
    if (!weight) return std::unexpected(std::move(weight.error()));
    // A separate provider gives no dictionary entries, so the weight looks the term up in each
    // segment.
    return TermWeight(term_, index_record_option_, std::move(*weight), true);
  }
  // Without scoring, term frequencies are of no use, so Basic replaces the requested record option
  // and a constant weight stands in for BM25.
  return TermWeight(term_, documents::schema::IndexRecordOption::Basic,
                    Bm25Weight::new_weight(Explanation("<no score>", 1.0f), 1.0f), false);
}

Result<BoxedWeight> TermQuery::weight(const ScoringMode& mode) const {
  auto weight = specialized_weight(mode);
  if (!weight) return std::unexpected(std::move(weight.error()));
  return std::make_unique<TermWeight>(std::move(*weight));
}

}  // namespace kestrow::search::query
