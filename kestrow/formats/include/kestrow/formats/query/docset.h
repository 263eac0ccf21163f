// DocSet: an iterator over the segment-local document ids that match, in increasing order.
//
// A doc set stands on its first document (or TERMINATED) from the moment it is made; advance and
// seek only move forward, and an exhausted set answers TERMINATED ever after. The defaults here
// are written over advance; concrete sets override the block-wise ones where they can do better.
// One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "kestrow/formats/fastfield/alive_bitset.h"

namespace kestrow::formats::query {

using DocId = uint32_t;

// The doc id an exhausted doc set reports (2^31 − 1); every real doc id is below it.
inline constexpr DocId TERMINATED = 2147483647;
// The length of the doc-id blocks that fill_buffer fills and block callbacks receive.
inline constexpr size_t DOC_BLOCK_LEN = 64;

using DocBlock = std::span<DocId, DOC_BLOCK_LEN>;

class DocSet {
 public:
  virtual ~DocSet() = default;

  // Moves to the next doc and returns it (TERMINATED when there is none).
  virtual DocId advance() = 0;
  // Moves to the first doc >= target and returns it; the caller ensures doc() <= target <=
  // TERMINATED. Default: advance while below target.
  virtual DocId seek(DocId target);
  // Writes the current doc and the following ones into the block, advancing past each; returns the
  // number written (64 unless the set ended). Default: one advance per doc.
  virtual size_t fill_buffer(DocBlock buffer);
  virtual DocId doc() const = 0;
  // An estimate of the number of docs the set produces.
  virtual uint32_t size_hint() const = 0;
  // The alive docs from the current one to the end; consumes the set.
  virtual uint32_t count(const fastfield::AliveBitSet& alive_bitset);
  // The docs from the current one to the end; consumes the set.
  virtual uint32_t count_including_deleted();
};

// The default operations over any doc set type D (calls on a final type are not virtual).
namespace docset_default {

template <typename D>
DocId seek(D& set, DocId target) {
  DocId d = set.doc();
  while (d < target) d = set.advance();
  return d;
}

template <typename D>
size_t fill_buffer(D& set, DocBlock buffer) {
  if (set.doc() == TERMINATED) return 0;
  for (size_t i = 0; i < buffer.size(); ++i) {
    buffer[i] = set.doc();
    if (set.advance() == TERMINATED) return i + 1;
  }
  return buffer.size();
}

template <typename D>
uint32_t count(D& set, const fastfield::AliveBitSet& alive_bitset) {
  uint32_t n = 0;
  for (DocId d = set.doc(); d != TERMINATED; d = set.advance()) n += alive_bitset.is_alive(d);
  return n;
}

template <typename D>
uint32_t count_including_deleted(D& set) {
  uint32_t n = 0;
  for (DocId d = set.doc(); d != TERMINATED; d = set.advance()) ++n;
  return n;
}

}  // namespace docset_default

}  // namespace kestrow::formats::query
