// Union<T, C>: every document that at least one child yields, scored by the combiner C over the
// children that hold it (DoNothingCombiner: 1.0; SumWithCoordsCombiner: the sum of their scores).
//
// The children (boxed scorers, or TermScorer values whose calls are then direct) are run through a
// window of 4096 documents at a time: one bit per document in 64 words, one combiner per slot.
// The union holds no ordered structure over its children; a child is dropped once it ends. Stands
// on its first document once built; single-threaded.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <memory>
#include <type_traits>
#include <vector>

#include "kestrow/search/query/score_combiner.h"
#include "kestrow/search/query/scorer.h"

namespace kestrow::search::query {

using formats::query::DocId;
using formats::query::TERMINATED;

inline constexpr uint32_t HORIZON = 4096;
inline constexpr size_t HORIZON_NUM_WORDS = HORIZON / 64;

template <typename T, score_combiner::ClauseScoreCombiner C = DoNothingCombiner>
class Union final : public WithDirectDefaults<Union<T, C>, Scorer> {
 public:
  // Every window slot starts as a copy of `initial` (the combiner factory's value).
  static Union build(std::vector<T> children, C initial = C{}) {
    return Union(std::move(children), initial);
  }

  DocId advance() override {
    for (;;) {
      if (advance_buffered()) return doc_;
      if (!refill()) {
        doc_ = TERMINATED;
        return doc_;
      }
    }
  }

  DocId seek(DocId target) override {
    if (doc_ >= target) return doc_;
    const uint32_t gap = target - offset_;
    if (gap < HORIZON) {
      const size_t new_cursor = gap / 64;
      for (size_t w = cursor_; w < new_cursor; ++w) clear_word(w);
      cursor_ = new_cursor;
      while (doc_ < target) advance();
      return doc_;
    }
    for (size_t w = 0; w < HORIZON_NUM_WORDS; ++w) clear_word(w);
    for (size_t i = 0; i < children_.size();) {
      auto& child = as_ref(children_[i]);
      if (child.doc() < target) child.seek(target);
      if (child.doc() == TERMINATED) {
        remove_child(i);
      } else {
        ++i;
      }
    }
    if (!refill()) {
      doc_ = TERMINATED;
      return doc_;
    }
    return advance();
  }

  DocId doc() const override { return doc_; }
  uint32_t size_hint() const override {
    uint32_t hint = 0;
    for (const T& child : children_) hint = std::max(hint, as_ref(child).size_hint());
    return hint;
  }
  float score() override { return score_; }

  // Consumes the union.
  uint32_t count_including_deleted() override {
    if (doc_ == TERMINATED) return 0;
    uint32_t n = 1;
    for (size_t w = cursor_; w < HORIZON_NUM_WORDS; ++w) {
      n += static_cast<uint32_t>(std::popcount((*bitsets_)[w]));
      (*bitsets_)[w] = 0;
    }
    while (refill()) {
      for (uint64_t& word : *bitsets_) {
        n += static_cast<uint32_t>(std::popcount(word));
        word = 0;
      }
    }
    cursor_ = HORIZON_NUM_WORDS;
    doc_ = TERMINATED;
    return n;
  }

  size_t num_children() const { return children_.size(); }

 private:
  static constexpr bool kStateless = std::is_empty_v<C>;

  Union(std::vector<T> children, C initial)
      : children_(std::move(children)),
        bitsets_(std::make_unique<std::array<uint64_t, HORIZON_NUM_WORDS>>()),
        initial_(initial) {
    std::erase_if(children_, [](const T& child) { return as_ref(child).doc() == TERMINATED; });
    bitsets_->fill(0);
    if constexpr (!kStateless) {
      scores_ = std::make_unique<C[]>(HORIZON);
      std::fill_n(scores_.get(), HORIZON, initial_);
    }
    if (!refill()) {
      doc_ = TERMINATED;
    } else {
      advance();
    }
  }

  C& slot(size_t i) {
    if constexpr (kStateless) {
      return initial_;
    } else {
      return scores_[i];
    }
  }

  void clear_word(size_t w) {
    (*bitsets_)[w] = 0;
    if constexpr (!kStateless) {
      for (size_t i = w * 64; i < w * 64 + 64; ++i) scores_[i].reset();
    }
  }

  void remove_child(size_t i) {
    if (i + 1 != children_.size()) children_[i] = std::move(children_.back());
    children_.pop_back();
  }

  // Takes the next buffered document, if any.
  bool advance_buffered() {
    for (; cursor_ < HORIZON_NUM_WORDS; ++cursor_) {
      uint64_t& word = (*bitsets_)[cursor_];
      if (word == 0) continue;
      const auto bit = static_cast<uint32_t>(std::countr_zero(word));
      word &= word - 1;
      const size_t s = cursor_ * 64 + bit;
      doc_ = offset_ + static_cast<uint32_t>(s);
      C& combiner = slot(s);
      score_ = combiner.combined_score();
      combiner.reset();
      return true;
    }
    return false;
  }

  // Buffers the next window of documents, starting at the smallest child document.
  bool refill() {
    if (children_.empty()) return false;
    DocId min = TERMINATED;
    for (const T& child : children_) min = std::min(min, as_ref(child).doc());
    offset_ = min;
    cursor_ = 0;
    doc_ = min;
    for (size_t i = 0; i < children_.size();) {
      auto& child = as_ref(children_[i]);
      DocId d = child.doc();
      while (d < min + HORIZON && d != TERMINATED) {
        const uint32_t delta = d - min;
        (*bitsets_)[delta / 64] |= uint64_t{1} << (delta % 64);
        slot(delta).add_clause(child);
        d = child.advance();
      }
      if (d == TERMINATED) {
        remove_child(i);
      } else {
        ++i;
      }
    }
    return true;
  }

  std::vector<T> children_;
  std::unique_ptr<std::array<uint64_t, HORIZON_NUM_WORDS>> bitsets_;
  std::unique_ptr<C[]> scores_;
  C initial_;
  size_t cursor_ = HORIZON_NUM_WORDS;
  DocId offset_ = 0;
  DocId doc_ = 0;
  float score_ = 0.0f;
};

}  // namespace kestrow::search::query
