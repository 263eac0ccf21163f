/*
 * Walks several sorted term streams as one, giving each distinct key once together with the inputs
 * that hold it. Streams standing on the present key are in current_, the others that still have
 * terms in a min-heap; advance() moves the first group on and then takes the next smallest key off
 * the heap.
 */
#include "kestrow_columnar/merge/term_merger.h"

#include <algorithm>

namespace kestrow_columnar::columnar::merge {

TermMerger::TermMerger(std::vector<TermStreamer> streams) : streams_(std::move(streams)) {
  // Before the first advance every stream counts as positioned, so that it is advanced once.
  for (uint32_t i = 0; i < streams_.size(); ++i) current_.push_back(i);
}

bool TermMerger::heap_less(uint32_t a, uint32_t b) const {
  const auto ka = streams_[a].key();
  const auto kb = streams_[b].key();
  // Equal keys are ordered by input number, so current_ lists its inputs in ascending order.
  if (std::equal(ka.begin(), ka.end(), kb.begin(), kb.end())) return a < b;
  return std::lexicographical_compare(ka.begin(), ka.end(), kb.begin(), kb.end());
}

kestrow_common::IoResult<bool> TermMerger::advance() {
  // std::*_heap builds a max-heap: order by "greater" for a min-heap.
  const auto greater = [this](uint32_t a, uint32_t b) { return heap_less(b, a); };
  for (uint32_t input : current_) {
    TermStreamer& stream = streams_[input];
    if (stream.advance()) {
      heap_.push_back(input);
      // A stream that ends without an error is not pushed back and so leaves the merge.
      std::push_heap(heap_.begin(), heap_.end(), greater);
    } else if (auto r = stream.status(); !r) {
      return std::unexpected(r.error());
    }
  }
  current_.clear();
  if (heap_.empty()) return false;
  std::pop_heap(heap_.begin(), heap_.end(), greater);
  current_.push_back(heap_.back());
  heap_.pop_back();
  const auto key = streams_[current_.front()].key();
  while (!heap_.empty()) {
    const auto next = streams_[heap_.front()].key();
    if (!std::equal(next.begin(), next.end(), key.begin(), key.end())) break;
    std::pop_heap(heap_.begin(), heap_.end(), greater);
    current_.push_back(heap_.back());
    heap_.pop_back();
  }
  return true;
}

}  // namespace kestrow_columnar::columnar::merge
