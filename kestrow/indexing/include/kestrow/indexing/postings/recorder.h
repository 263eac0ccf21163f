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
#include <type_traits>
#include <vector>

#include "kestrow/formats/postings/inverted_index_serializer.h"
#include "kestrow/indexing/indexer/doc_id_mapping.h"
#include "kestrow_stacker/expull.h"
#include "kestrow_stacker/memory_arena.h"

namespace kestrow::indexing::postings {

using formats::postings::FieldSerializer;

// Two buffers reused by all the terms of a field while it is written.
struct BufferLender {
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> u32s;
};

// The byte list and the current document that every kind keeps.
//
// Each kind records an occurrence of its term with two operations: `first` for the first one
// (the new recorder's document, appended as its delta from 0), `next` for every later one, in
// increasing document order. A later document first closes the current one (the kind's closing
// step: nothing, the frequency, or the end mark 0), then is appended as its delta and made
// current; then the occurrence itself is recorded (nothing, a count, or position + 1). The VInts
// of one call are written in one go.
class RecorderBase {
 public:
  uint32_t current_doc() const { return current_doc_; }

 protected:
  template <typename... Values>
  void append(kestrow_stacker::MemoryArena& arena, Values... values) {
    kestrow_stacker::ExpUnrolledLinkedListWriter(stack_, arena).write_u32_vints(values...);
  }

  kestrow_stacker::ExpUnrolledLinkedList stack_;
  uint32_t current_doc_ = 0;
};

// The frequency and position kinds also count the term's documents.
class CountingRecorderBase : public RecorderBase {
 public:
  static constexpr bool RECORDS_FREQS = true;

  uint32_t term_doc_freq() const { return term_doc_freq_; }

 protected:
  uint32_t term_doc_freq_ = 0;
};

class DocIdRecorder : public RecorderBase {
 public:
  static constexpr bool RECORDS_FREQS = false;

  void first(uint32_t doc, uint32_t, kestrow_stacker::MemoryArena& arena) {
    append(arena, doc);
    current_doc_ = doc;
  }
  void next(uint32_t doc, uint32_t, kestrow_stacker::MemoryArena& arena) {
    if (doc == current_doc_) return;
    append(arena, doc - current_doc_);
    current_doc_ = doc;
  }
  // Not tracked by this kind.
  uint32_t term_doc_freq() const { return 0; }
  void serialize(const kestrow_stacker::MemoryArena& arena, const indexer::DocIdMapping* mapping,
                 FieldSerializer& serializer, BufferLender& buffers) const;
};

class TermFrequencyRecorder : public CountingRecorderBase {
 public:
  void first(uint32_t doc, uint32_t, kestrow_stacker::MemoryArena& arena) {
    ++term_doc_freq_;
    append(arena, doc);
    current_doc_ = doc;
    current_tf_ = 1;
  }
  void next(uint32_t doc, uint32_t, kestrow_stacker::MemoryArena& arena) {
    if (doc == current_doc_) {
      ++current_tf_;
      return;
    }
    ++term_doc_freq_;
    append(arena, current_tf_, doc - current_doc_);
    current_doc_ = doc;
    current_tf_ = 1;
  }
  void serialize(const kestrow_stacker::MemoryArena& arena, const indexer::DocIdMapping* mapping,
                 FieldSerializer& serializer, BufferLender& buffers) const;

 private:
  uint32_t current_tf_ = 0;
};

class TfAndPositionRecorder : public CountingRecorderBase {
 public:
  void first(uint32_t doc, uint32_t position, kestrow_stacker::MemoryArena& arena) {
    ++term_doc_freq_;
    append(arena, doc, position + 1);
    current_doc_ = doc;
  }
  void next(uint32_t doc, uint32_t position, kestrow_stacker::MemoryArena& arena) {
    if (doc == current_doc_) {
      append(arena, position + 1);
      return;
    }
    ++term_doc_freq_;
    append(arena, 0u, doc - current_doc_, position + 1);
    current_doc_ = doc;
  }
  void serialize(const kestrow_stacker::MemoryArena& arena, const indexer::DocIdMapping* mapping,
                 FieldSerializer& serializer, BufferLender& buffers) const;
};

static_assert(std::is_trivially_copyable_v<TfAndPositionRecorder>);

}  // namespace kestrow::indexing::postings
