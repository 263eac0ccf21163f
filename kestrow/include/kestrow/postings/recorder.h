// Recorders: the value of one term in the in-memory term map of a segment under construction. Each
// appends the term's documents (and frequencies or positions) to a byte list in the segment's list
// arena, as VInts:
//   DocIdRecorder            per document: the doc delta.
//   TermFrequencyRecorder    per document: the doc delta, then (once the next document of the term
//                            arrives) the frequency; the last document's frequency stays here.
//   TfAndPositionRecorder    per document: the doc delta, then position + 1 per occurrence, then
//                            (once the next document arrives) 0 as the end mark.
// Doc deltas start from 0, so the first is the document id itself. Recorders are trivially
// copyable, updated in place in the arena, and read once when the segment is written.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kestrow/indexer/doc_id_mapping.h"
#include "kestrow/postings/inverted_index_serializer.h"
#include "kestrow_stacker/expull.h"
#include "kestrow_stacker/memory_arena.h"

namespace kestrow::postings {

// Two buffers reused by all the terms of a field while it is written.
struct BufferLender {
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> u32s;
};

class DocIdRecorder {
 public:
  static constexpr bool RECORDS_FREQS = false;

  void new_doc(uint32_t doc, kestrow_stacker::MemoryArena& arena) {
    kestrow_stacker::ExpUnrolledLinkedListWriter(stack_, arena).write_u32_vint(doc - current_doc_);
    current_doc_ = doc;
  }
  void record_position(uint32_t, kestrow_stacker::MemoryArena&) {}
  void close_doc(kestrow_stacker::MemoryArena&) {}
  uint32_t current_doc() const { return current_doc_; }
  // Not tracked by this kind.
  uint32_t term_doc_freq() const { return 0; }
  void serialize(const kestrow_stacker::MemoryArena& arena, const indexer::DocIdMapping* mapping,
                 FieldSerializer& serializer, BufferLender& buffers) const;

 private:
  kestrow_stacker::ExpUnrolledLinkedList stack_;
  uint32_t current_doc_ = 0;
};

class TermFrequencyRecorder {
 public:
  static constexpr bool RECORDS_FREQS = true;

  void new_doc(uint32_t doc, kestrow_stacker::MemoryArena& arena) {
    ++term_doc_freq_;
    kestrow_stacker::ExpUnrolledLinkedListWriter(stack_, arena).write_u32_vint(doc - current_doc_);
    current_doc_ = doc;
  }
  void record_position(uint32_t, kestrow_stacker::MemoryArena&) { ++current_tf_; }
  void close_doc(kestrow_stacker::MemoryArena& arena) {
    kestrow_stacker::ExpUnrolledLinkedListWriter(stack_, arena).write_u32_vint(current_tf_);
    current_tf_ = 0;
  }
  uint32_t current_doc() const { return current_doc_; }
  uint32_t term_doc_freq() const { return term_doc_freq_; }
  void serialize(const kestrow_stacker::MemoryArena& arena, const indexer::DocIdMapping* mapping,
                 FieldSerializer& serializer, BufferLender& buffers) const;

 private:
  kestrow_stacker::ExpUnrolledLinkedList stack_;
  uint32_t current_doc_ = 0;
  uint32_t current_tf_ = 0;
  uint32_t term_doc_freq_ = 0;
};

class TfAndPositionRecorder {
 public:
  static constexpr bool RECORDS_FREQS = true;

  void new_doc(uint32_t doc, kestrow_stacker::MemoryArena& arena) {
    ++term_doc_freq_;
    kestrow_stacker::ExpUnrolledLinkedListWriter(stack_, arena).write_u32_vint(doc - current_doc_);
    current_doc_ = doc;
  }
  void record_position(uint32_t position, kestrow_stacker::MemoryArena& arena) {
    kestrow_stacker::ExpUnrolledLinkedListWriter(stack_, arena).write_u32_vint(position + 1);
  }
  void close_doc(kestrow_stacker::MemoryArena& arena) {
    kestrow_stacker::ExpUnrolledLinkedListWriter(stack_, arena).write_u32_vint(0);
  }
  uint32_t current_doc() const { return current_doc_; }
  uint32_t term_doc_freq() const { return term_doc_freq_; }
  void serialize(const kestrow_stacker::MemoryArena& arena, const indexer::DocIdMapping* mapping,
                 FieldSerializer& serializer, BufferLender& buffers) const;

 private:
  kestrow_stacker::ExpUnrolledLinkedList stack_;
  uint32_t current_doc_ = 0;
  uint32_t term_doc_freq_ = 0;
};

}  // namespace kestrow::postings
