/*
 * Decodes the per-term lists gathered during indexing and passes their documents to the field
 * serializer. Each recorder copies its list from the arena into a lent buffer, decodes it there,
 * and leaves it to write_documents to emit at once or to renumber and sort first.
 */
#include "kestrow/indexing/postings/recorder.h"

#include <algorithm>

#include "kestrow_common/vint.h"

namespace kestrow::indexing::postings {

using formats::postings::FieldSerializer;

namespace {

using Bytes = std::span<const uint8_t>;

// The lists are our own in-memory bytes: every VInt in them is complete.
uint32_t read_vint(Bytes& bytes) {
  // Reading also shortens the caller's span, which is what ends the decoding loops.
  uint32_t v = 0;
  (void)kestrow_common::try_read_u32_vint(bytes, v);
  return v;
}

// Hands each document of the list to write_doc: straight away without a mapping, otherwise with
// its new id and in new-id order.
template <typename Decode>
void write_documents(const indexer::DocIdMapping* mapping, FieldSerializer& serializer,
                     Decode&& decode) {
  if (mapping == nullptr) {
    decode([&](uint32_t doc, uint32_t tf, std::span<const uint32_t> deltas) {
      serializer.write_doc(doc, tf, deltas);
    });
    return;
  }
  struct Remapped {
    uint32_t doc, tf;
    size_t positions_start, positions_len;
  };
  // The decoded deltas sit in a buffer that the next document overwrites, so they are copied into
  // one flat vector and each document keeps its start and length. Two documents with 2 and 3
  // deltas start at 0 and 2.
  std::vector<Remapped> docs;
  std::vector<uint32_t> positions;
  decode([&](uint32_t doc, uint32_t tf, std::span<const uint32_t> deltas) {
    docs.push_back({mapping->get_new_doc_id(doc), tf, positions.size(), deltas.size()});
    positions.insert(positions.end(), deltas.begin(), deltas.end());
  });
  // New ids are unique, so the order of equal elements does not matter.
  std::sort(docs.begin(), docs.end(),
            [](const Remapped& a, const Remapped& b) { return a.doc < b.doc; });
  for (const Remapped& d : docs) {
    serializer.write_doc(
        d.doc, d.tf,
        std::span<const uint32_t>(positions).subspan(d.positions_start, d.positions_len));
  }
}

// The returned view points into the lent buffer and holds only until the next call with the same
// lender.
Bytes read_list(const kestrow_stacker::ExpUnrolledLinkedList& list,
                const kestrow_stacker::MemoryArena& arena, BufferLender& buffers) {
  buffers.bytes.clear();
  list.read_to_end(arena, buffers.bytes);
  return buffers.bytes;
}

}  // namespace

void DocIdRecorder::serialize(const kestrow_stacker::MemoryArena& arena,
                              const indexer::DocIdMapping* mapping, FieldSerializer& serializer,
                              BufferLender& buffers) const {
  Bytes bytes = read_list(stack_, arena, buffers);
  write_documents(mapping, serializer, [&](auto&& emit) {
    // Ids are stored as differences, the first from 0: the values 3, 2, 4 stand for documents 3, 5
    // and 9.
    uint32_t doc = 0;
    while (!bytes.empty()) {
      doc += read_vint(bytes);
      emit(doc, 0, {});
    }
  });
}

void TermFrequencyRecorder::serialize(const kestrow_stacker::MemoryArena& arena,
                                      const indexer::DocIdMapping* mapping,
                                      FieldSerializer& serializer, BufferLender& buffers) const {
  Bytes bytes = read_list(stack_, arena, buffers);
  write_documents(mapping, serializer, [&](auto&& emit) {
    // Differences and frequencies alternate. The list 3, 2, 4 with current_tf_ = 5 gives document
    // 3 with frequency 2 and document 7 with frequency 5.
    uint32_t doc = 0;
    while (!bytes.empty()) {
      doc += read_vint(bytes);
      // The last document's frequency is not in the list.
      const uint32_t tf = bytes.empty() ? current_tf_ : read_vint(bytes);
      emit(doc, tf, {});
    }
  });
}

void TfAndPositionRecorder::serialize(const kestrow_stacker::MemoryArena& arena,
                                      const indexer::DocIdMapping* mapping,
                                      FieldSerializer& serializer, BufferLender& buffers) const {
  Bytes bytes = read_list(stack_, arena, buffers);
  std::vector<uint32_t>& deltas = buffers.u32s;
  write_documents(mapping, serializer, [&](auto&& emit) {
    uint32_t doc = 0;
    while (!bytes.empty()) {
      doc += read_vint(bytes);
      deltas.clear();
      // Positions are stored plus one, which leaves 0 free to end a document. The values 4, 8, 0
      // mean positions 3 and 7 and yield the deltas 3 and 4.
      uint32_t previous = 0;
      // The last document may have no closing 0, so the end of the list ends it too.
      while (!bytes.empty()) {
        const uint32_t v = read_vint(bytes);
        if (v == 0) break;
        deltas.push_back(v - 1 - previous);
        previous = v - 1;
      }
      emit(doc, static_cast<uint32_t>(deltas.size()), deltas);
    }
  });
}

}  // namespace kestrow::indexing::postings
