// RangeDocSet<T>: the documents of a fast-field column with a value in an inclusive range, found
// window by window.
//
// Each fetch scans the doc ids [next_fetch_start, next_fetch_start + horizon) of the column and
// keeps the ascending ids whose value lies in the range; the horizon starts at 128 and doubles with
// every fetch that does not reach the end (at most 100,000). A seek never scans the ids it skips,
// and a seek of 128 or more ids beyond the previous seek's target (or the first seek) starts the
// horizon at 128 again. T is uint64_t or Ipv6Addr. size_hint is 0, so an intersection puts a
// range first. One thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "kestrow/formats/query/docset.h"
#include "kestrow/search/query/scorer.h"
#include "kestrow_columnar/column/column.h"

namespace kestrow::search::query {

using formats::query::DocId;
using formats::query::DocSet;
using formats::query::TERMINATED;

inline constexpr uint32_t RANGE_FETCH_HORIZON_START = 128;
inline constexpr uint32_t RANGE_FETCH_HORIZON_MAX = 100'000;

template <typename T>
class RangeDocSet final : public WithDirectDefaults<RangeDocSet<T>, DocSet> {
 public:
  // Fetches the first block.
  RangeDocSet(T low, T high, kestrow_columnar::Column<T> column)
      : range_{low, high}, column_(std::move(column)), num_docs_(column_.num_docs()) {
    loaded_.reserve(32);
    fetch_block();
  }

  DocId advance() override {
    if (cursor_ < loaded_.size()) ++cursor_;
    if (cursor_ < loaded_.size()) return loaded_[cursor_];
    if (next_fetch_start_ >= num_docs_) return TERMINATED;
    fetch_block();
    return doc();
  }

  DocId seek(DocId target) override {
    if (!last_seek_pos_ || target - *last_seek_pos_ >= RANGE_FETCH_HORIZON_START) {
      fetch_horizon_ = RANGE_FETCH_HORIZON_START;
    }
    if (target > next_fetch_start_) next_fetch_start_ = target;
    DocId d = doc();
    while (d < target) d = advance();
    last_seek_pos_ = target;
    return d;
  }

  DocId doc() const override { return cursor_ < loaded_.size() ? loaded_[cursor_] : TERMINATED; }
  uint32_t size_hint() const override { return 0; }

  uint32_t fetch_horizon() const { return fetch_horizon_; }
  uint32_t next_fetch_start() const { return next_fetch_start_; }

 private:
  // Does nothing while loaded docs remain.
  void fetch_block() {
    if (cursor_ < loaded_.size()) return;
    for (;;) {
      uint32_t end = next_fetch_start_ + fetch_horizon_;
      const bool reaches_end = end >= num_docs_;
      if (reaches_end) end = num_docs_;
      std::optional<DocId> last;
      if (!loaded_.empty()) last = loaded_.back();
      loaded_.clear();
      cursor_ = 0;
      if (next_fetch_start_ < end) {
        const auto rows = column_.index.docid_range_to_rowids(next_fetch_start_, end);
        column_.values->get_row_ids_for_value_range(range_, rows, loaded_);
        column_.index.select_batch_in_place(next_fetch_start_, loaded_);
        if (last) {
          size_t skip = 0;
          while (skip < loaded_.size() && loaded_[skip] == *last) ++skip;
          loaded_.erase(loaded_.begin(), loaded_.begin() + static_cast<ptrdiff_t>(skip));
        }
      }
      next_fetch_start_ = std::max(next_fetch_start_, end);
      if (reaches_end) return;
      fetch_horizon_ = std::min(fetch_horizon_ * 2, RANGE_FETCH_HORIZON_MAX);
      if (!loaded_.empty()) return;
    }
  }

  kestrow_columnar::column_values::ValueRange<T> range_;
  kestrow_columnar::Column<T> column_;
  uint32_t num_docs_;
  std::vector<DocId> loaded_;
  size_t cursor_ = 0;
  uint32_t next_fetch_start_ = 0;
  uint32_t fetch_horizon_ = RANGE_FETCH_HORIZON_START;
  std::optional<DocId> last_seek_pos_;
};

}  // namespace kestrow::search::query
