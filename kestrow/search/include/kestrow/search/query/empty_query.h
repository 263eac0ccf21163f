// EmptyQuery, its weight and scorer: a query that matches nothing, whatever the scoring mode.
#pragma once

#include "kestrow/search/query/query.h"

namespace kestrow::search::query {

using formats::query::DocBlock;
using formats::query::DocId;
using formats::query::Explanation;
using formats::query::TERMINATED;

class EmptyScorer final : public Scorer {
 public:
  DocId advance() override { return TERMINATED; }
  DocId seek(DocId) override { return TERMINATED; }
  size_t fill_buffer(DocBlock) override { return 0; }
  DocId doc() const override { return TERMINATED; }
  uint32_t size_hint() const override { return 0; }
  uint32_t count(const formats::fastfield::AliveBitSet&) override { return 0; }
  uint32_t count_including_deleted() override { return 0; }
  float score() override { return 0.0f; }
};

// Its iterations, over the empty scorer, call nothing (for_each_no_score: once, with an empty
// block) and count 0.
class EmptyWeight final : public Weight {
 public:
  Result<BoxedScorer> scorer(const segment::index::SegmentReader& reader,
                             float boost) const override;
  // Always the not-matching error.
  Result<Explanation> explain(const segment::index::SegmentReader& reader,
                              DocId doc) const override;
};

class EmptyQuery final : public Query {
 public:
  std::unique_ptr<Query> box_clone() const override { return std::make_unique<EmptyQuery>(); }
  std::string debug_string() const override { return "EmptyQuery"; }
  Result<BoxedWeight> weight(const ScoringMode& mode) const override;
  // 0, without building a weight.
  Result<uint64_t> count(const core::Searcher& searcher) const override;
};

}  // namespace kestrow::search::query
