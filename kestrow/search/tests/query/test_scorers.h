// Scorers over fixed lists, for tests of the combinators and collectors, and a weight made of one.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "kestrow/search/query/scorer.h"
#include "kestrow/search/query/weight.h"

namespace kestrow::search::query::testing {

namespace docset_default = formats::query::docset_default;
using formats::query::DocId;
using formats::query::Explanation;
using formats::query::TERMINATED;

struct ScoredDoc {
  DocId doc;
  float score;
};

// The docs in the given (increasing) order with their scores; counts the seeks it receives.
class VecScorer final : public Scorer {
 public:
  explicit VecScorer(std::vector<ScoredDoc> docs) : docs_(std::move(docs)) {}
  static VecScorer of_docs(const std::vector<DocId>& docs, float score = 1.0f) {
    std::vector<ScoredDoc> out;
    for (DocId d : docs) out.push_back({d, score});
    return VecScorer(std::move(out));
  }

  DocId advance() override {
    if (i_ < docs_.size()) ++i_;
    return doc();
  }
  DocId seek(DocId target) override {
    ++seeks_;
    return docset_default::seek(*this, target);
  }
  DocId doc() const override { return i_ < docs_.size() ? docs_[i_].doc : TERMINATED; }
  uint32_t size_hint() const override { return static_cast<uint32_t>(docs_.size()); }
  float score() override {
    ++scores_;
    return docs_[i_].score;
  }

  size_t seeks() const { return seeks_; }
  size_t scores() const { return scores_; }

 private:
  std::vector<ScoredDoc> docs_;
  size_t i_ = 0;
  size_t seeks_ = 0;
  size_t scores_ = 0;
};

// A weight whose scorer, in every segment, is a VecScorer over the docs (boost multiplied in).
class VecWeight final : public Weight {
 public:
  explicit VecWeight(std::vector<ScoredDoc> docs) : docs_(std::move(docs)) {}

  Result<BoxedScorer> scorer(const segment::index::SegmentReader&, float boost) const override {
    std::vector<ScoredDoc> boosted = docs_;
    for (ScoredDoc& d : boosted) d.score *= boost;
    return std::make_unique<VecScorer>(std::move(boosted));
  }
  Result<Explanation> explain(const segment::index::SegmentReader&, DocId doc) const override {
    for (const ScoredDoc& d : docs_) {
      if (d.doc == doc) return Explanation("vec", d.score);
    }
    return std::unexpected(not_matching_error(doc));
  }

 private:
  std::vector<ScoredDoc> docs_;
};

}  // namespace kestrow::search::query::testing
