/*
 * Merges ordered streams through a heap holding at most one slot per stream. Union::next() takes
 * the smallest slot, then every other slot with the same key, and refills each from its own
 * stream. The first slot is refilled only on the following call, because the returned key points
 * into it.
 */
#include "kestrow_fst/raw/ops.h"

#include <algorithm>

namespace kestrow_fst::raw::ops {

namespace {

// std::*_heap build max-heaps: "greater" puts the smallest (key, output) on top.
struct Greater {
  bool operator()(const Slot& a, const Slot& b) const {
    const auto cmp = std::lexicographical_compare_three_way(a.input.begin(), a.input.end(),
                                                            b.input.begin(), b.input.end());
    if (cmp != 0) return cmp > 0;
    // Among equal keys the smaller output comes first: a with 5 in stream 0 and 2 in stream 1
    // yields the values {1, 2}, {0, 5}.
    return a.output > b.output;
  }
};

}  // namespace

StreamHeap::StreamHeap(std::vector<std::unique_ptr<stream::Streamer>> streams)
    : streams_(std::move(streams)) {
  heap_.reserve(streams_.size());
  for (size_t i = 0; i < streams_.size(); ++i) {
    Slot slot;
    slot.input.reserve(64);
    slot.idx = i;
    refill(std::move(slot));
  }
}

std::optional<Slot> StreamHeap::pop() {
  if (heap_.empty()) return std::nullopt;
  std::pop_heap(heap_.begin(), heap_.end(), Greater{});
  Slot slot = std::move(heap_.back());
  heap_.pop_back();
  return slot;
}

std::optional<Slot> StreamHeap::pop_if_equal(std::span<const uint8_t> key) {
  if (heap_.empty()) return std::nullopt;
  // The top is the smallest key left, so if it differs from the key just popped, no other slot
  // holds that key.
  const std::vector<uint8_t>& top = heap_.front().input;
  if (!std::equal(top.begin(), top.end(), key.begin(), key.end())) return std::nullopt;
  return pop();
}

void StreamHeap::refill(Slot slot) {
  auto item = streams_[slot.idx]->next();
  if (!item) return;
  // The stream's key is valid only until its next call, so it is copied, into storage the slot
  // already has.
  slot.input.assign(item->key.begin(), item->key.end());
  slot.output = item->output;
  heap_.push_back(std::move(slot));
  std::push_heap(heap_.begin(), heap_.end(), Greater{});
}

std::optional<Union::Item> Union::next() {
  if (cur_slot_) {
    Slot slot = std::move(*cur_slot_);
    cur_slot_.reset();
    heap_.refill(std::move(slot));
  }
  auto slot = heap_.pop();
  if (!slot) return std::nullopt;
  outs_.clear();
  outs_.push_back(IndexedValue{slot->idx, slot->output});
  while (auto other = heap_.pop_if_equal(slot->input)) {
    outs_.push_back(IndexedValue{other->idx, other->output});
    heap_.refill(std::move(*other));
  }
  // The slot must move before the item is built, since the item's key has to point into cur_slot_
  // and not into the local slot.
  cur_slot_ = std::move(slot);
  return Item{cur_slot_->input, outs_};
}

}  // namespace kestrow_fst::raw::ops
