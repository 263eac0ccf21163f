// TopNComputer: keeps the best `top_n` of the (score, doc) hits pushed into it.
//
// Hits are appended to a buffer of fixed capacity 2 × max(top_n, 1); when it is full a linear-time
// selection keeps the top_n best and the best dropped score becomes the threshold, below which
// later hits are ignored at once (a hit equal to the threshold is still taken). The buffer never
// grows and is sorted once, at the end.
//
// Order (ComparableDoc): higher score first; equal scores by smaller doc. Scores are compared in a
// total order, so the order stays a strict weak ordering whatever reaches it: -0.0 equals 0.0 and
// a NaN score ranks below every other score (a NaN is never kept ahead of a real hit, and never
// becomes the threshold: a NaN rank leaves the threshold absent, which admits the same hits).
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace kestrow::search::collector {

// A key with the order of the scores described above.
inline uint32_t score_order_key(float score) {
  if (std::isnan(score)) return 0;
  if (score == 0.0f) score = 0.0f;  // -0.0 ranks as 0.0
  const uint32_t bits = std::bit_cast<uint32_t>(score);
  return (bits >> 31) != 0 ? ~bits : bits | 0x8000'0000u;
}

template <typename Doc>
struct ComparableDoc {
  float score;
  Doc doc;

  // Whether this hit ranks before (is better than) the other.
  friend bool operator<(const ComparableDoc& a, const ComparableDoc& b) {
    const uint32_t ka = score_order_key(a.score);
    const uint32_t kb = score_order_key(b.score);
    if (ka != kb) return ka > kb;
    return a.doc < b.doc;
  }
};

template <typename Doc>
class TopNComputer {
 public:
  explicit TopNComputer(size_t top_n) : top_n_(top_n), capacity_(2 * std::max<size_t>(top_n, 1)) {
    buffer_.reserve(capacity_);
  }

  void push(float score, Doc doc) {
    if (threshold_ && score_order_key(score) < threshold_key_) return;
    if (buffer_.size() == capacity_) set_threshold(truncate_top_n());
    buffer_.push_back(ComparableDoc<Doc>{score, doc});
  }

  // Keeps the top_n best hits (in no particular order) and returns the best score dropped. Only
  // for a buffer holding more than top_n hits.
  float truncate_top_n() {
    auto nth = buffer_.begin() + static_cast<std::ptrdiff_t>(top_n_);
    std::nth_element(buffer_.begin(), nth, buffer_.end());
    const float score = nth->score;
    buffer_.resize(top_n_);
    return score;
  }

  // The best top_n hits, best first.
  std::vector<ComparableDoc<Doc>> into_sorted_vec() && {
    if (buffer_.size() > top_n_) (void)truncate_top_n();
    std::sort(buffer_.begin(), buffer_.end());
    return std::move(buffer_);
  }

  // Absent until the buffer was first truncated.
  std::optional<float> threshold() const { return threshold_; }
  size_t top_n() const { return top_n_; }
  size_t len() const { return buffer_.size(); }

 private:
  void set_threshold(float score) {
    if (std::isnan(score)) return;
    threshold_ = score;
    threshold_key_ = score_order_key(score);
  }

  size_t top_n_;
  size_t capacity_;
  std::vector<ComparableDoc<Doc>> buffer_;
  std::optional<float> threshold_;
  uint32_t threshold_key_ = 0;
};

}  // namespace kestrow::search::collector
