// AllQuery: every document of every segment. Its weight's scorer is a BoostScorer over an
// AllScorer, so every document scores the boost; counting and explaining use the defaults (the
// count is the alive documents; an explanation is "AllQuery" with value 1.0 below max doc).
#pragma once

#include "kestrow/search/query/boost_scorer.h"
#include "kestrow/search/query/query.h"

namespace kestrow::search::query {

using formats::query::DocBlock;
using formats::query::DocId;
using formats::query::Explanation;
using formats::query::TERMINATED;
using segment::query::DocBlockCallback;

// Documents 0 to max_doc − 1, each scoring 1.0.
class AllScorer final : public WithDirectDefaults<AllScorer, Scorer> {
 public:
  explicit AllScorer(uint32_t max_doc) : doc_(max_doc > 0 ? 0 : TERMINATED), max_doc_(max_doc) {}

  DocId advance() override {
    if (doc_ == TERMINATED) return doc_;
    doc_ = doc_ + 1 < max_doc_ ? doc_ + 1 : TERMINATED;
    return doc_;
  }
  // Jumps straight to the target (the documents are consecutive).
  DocId seek(DocId target) override {
    if (target > doc_) doc_ = target < max_doc_ ? target : TERMINATED;
    return doc_;
  }
  // A block that cannot reach max_doc is written without per-document tests.
  size_t fill_buffer(DocBlock buffer) override;
  DocId doc() const override { return doc_; }
  uint32_t size_hint() const override { return max_doc_; }
  uint32_t count_including_deleted() override {
    const uint32_t n = doc_ == TERMINATED ? 0 : max_doc_ - doc_;
    doc_ = TERMINATED;
    return n;
  }
  float score() override { return 1.0f; }

 private:
  DocId doc_;
  uint32_t max_doc_;
};

class AllWeight final : public Weight {
 public:
  Result<BoxedScorer> scorer(const segment::index::SegmentReader& reader,
                             float boost) const override;
  Result<Explanation> explain(const segment::index::SegmentReader& reader,
                              DocId doc) const override;
  Result<void> for_each(const segment::index::SegmentReader& reader,
                        ScoredDocCallback callback) const override;
  Result<void> for_each_no_score(const segment::index::SegmentReader& reader,
                                 DocBlockCallback callback) const override;
  Result<void> for_each_pruning(float threshold, const segment::index::SegmentReader& reader,
                                PruningCallback callback) const override;

 private:
  static BoostScorer<AllScorer> all_scorer(const segment::index::SegmentReader& reader,
                                           float boost);
};

class AllQuery final : public Query {
 public:
  std::unique_ptr<Query> box_clone() const override { return std::make_unique<AllQuery>(); }
  std::string debug_string() const override { return "AllQuery"; }
  Result<BoxedWeight> weight(const ScoringMode& mode) const override;
};

}  // namespace kestrow::search::query
