#include "kestrow/search/query/term_query.h"

#include "kestrow_common/debug_fmt.h"

namespace kestrow::search::query {

using formats::query::Bm25StatisticsProvider;
using formats::query::Bm25Weight;
using formats::query::Explanation;

std::string TermQuery::debug_string() const { return "TermQuery(" + term_.debug_string() + ")"; }

Result<TermWeight> TermQuery::specialized_weight(const ScoringMode& mode) const {
  const documents::schema::FieldEntry& entry = mode.schema().get_field_entry(term_.field());
  if (!entry.is_indexed()) {
    return std::unexpected(KestrowError::schema_error(
        "Field " + kestrow_common::debug_quote(entry.name()) + " is not indexed."));
  }
  if (const Bm25StatisticsProvider* statistics = mode.statistics_provider()) {
    auto weight =
        Bm25Weight::for_terms(*statistics, std::span<const documents::schema::Term>(&term_, 1));
    if (!weight) return std::unexpected(std::move(weight.error()));
    return TermWeight(term_, index_record_option_, std::move(*weight), true);
  }
  return TermWeight(term_, documents::schema::IndexRecordOption::Basic,
                    Bm25Weight::new_weight(Explanation("<no score>", 1.0f), 1.0f), false);
}

Result<BoxedWeight> TermQuery::weight(const ScoringMode& mode) const {
  auto weight = specialized_weight(mode);
  if (!weight) return std::unexpected(std::move(weight.error()));
  return std::make_unique<TermWeight>(std::move(*weight));
}

}  // namespace kestrow::search::query
