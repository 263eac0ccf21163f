// TermMerger: the union of several segments' term streams, each distinct key once, with the
// (segment index, term ordinal) pairs of the segments that hold it, in increasing segment index.
// The merger keeps each stream's dictionary so that its TermInfos can be looked up. One thread.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "kestrow/formats/termdict/term_dictionary.h"
#include "kestrow_fst/raw/ops.h"

namespace kestrow::formats::termdict {

class TermMerger {
 public:
  using Streamer = TermStreamer<kestrow_fst::inner_automaton::AlwaysMatch>;

  // One streamer per segment, in segment order (index = segment index).
  explicit TermMerger(std::vector<Streamer> streamers);

  // Moves to the next distinct key; false at the end (and ever after).
  bool advance();

  std::span<const uint8_t> key() const { return key_; }
  // (segment index, term ordinal) of every segment holding the current key, by segment index.
  std::span<const std::pair<size_t, uint64_t>> matching_segments() const { return current_; }
  const TermDictionary& dictionary(size_t segment) const { return dictionaries_[segment]; }
  size_t num_segments() const { return dictionaries_.size(); }

 private:
  std::vector<TermDictionary> dictionaries_;
  kestrow_fst::raw::ops::Union union_;
  std::vector<uint8_t> key_;
  std::vector<std::pair<size_t, uint64_t>> current_;
};

}  // namespace kestrow::formats::termdict
