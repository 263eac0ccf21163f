// DocIdMapping: the document order of a segment sorted by a fast field.
//
// new_to_old[i] is the old id of the document that gets new id i; old_to_new is its inverse, with
// one entry for every id up to the largest old id (ids that no new id names map to 0). An empty
// mapping has two empty lists. Immutable once built.
//
// SegmentDocIdMapping: the document order of a merge: the old address (segment ordinal, doc id)
// of every new document, with each segment's alive set. Concatenated mappings lay the segments'
// alive documents one after the other; a sorted one interleaves them by the sort field.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kestrow/files/doc_address.h"
#include "kestrow/formats/fastfield/alive_bitset.h"

namespace kestrow::indexing::indexer {

class DocIdMapping {
 public:
  static DocIdMapping from_new_id_to_old_id(std::vector<uint32_t> new_to_old);

  uint32_t get_new_doc_id(uint32_t old_doc) const { return old_to_new_[old_doc]; }
  uint32_t get_old_doc_id(uint32_t new_doc) const { return new_to_old_[new_doc]; }
  std::span<const uint32_t> new_to_old() const { return new_to_old_; }
  std::span<const uint32_t> old_to_new() const { return old_to_new_; }
  size_t num_new_doc_ids() const { return new_to_old_.size(); }
  size_t num_old_doc_ids() const { return old_to_new_.size(); }

 private:
  DocIdMapping(std::vector<uint32_t> new_to_old, std::vector<uint32_t> old_to_new)
      : new_to_old_(std::move(new_to_old)), old_to_new_(std::move(old_to_new)) {}

  std::vector<uint32_t> new_to_old_;
  std::vector<uint32_t> old_to_new_;
};

enum class DocIdMappingKind : uint8_t {
  Concatenated = 0,             // no segment has deletes
  ConcatenatedWithDeletes = 1,  // at least one has
  SortedByField = 2,
};

class SegmentDocIdMapping {
 public:
  SegmentDocIdMapping(std::vector<DocAddress> new_to_old, DocIdMappingKind kind,
                      std::vector<std::optional<formats::fastfield::AliveBitSet>> per_segment_alive)
      : new_to_old_(std::move(new_to_old)),
        per_segment_alive_(std::move(per_segment_alive)),
        kind_(kind) {}

  std::span<const DocAddress> new_to_old() const { return new_to_old_; }
  // Per segment its alive set, none when it has no deletes.
  const std::vector<std::optional<formats::fastfield::AliveBitSet>>& per_segment_alive() const {
    return per_segment_alive_;
  }
  DocIdMappingKind kind() const { return kind_; }
  // Every segment's new ids are consecutive and grow with the segment ordinal and old id.
  bool is_trivial() const { return kind_ != DocIdMappingKind::SortedByField; }

 private:
  std::vector<DocAddress> new_to_old_;
  std::vector<std::optional<formats::fastfield::AliveBitSet>> per_segment_alive_;
  DocIdMappingKind kind_;
};

}  // namespace kestrow::indexing::indexer
