// DocIdMapping: the document order of a segment sorted by a fast field.
//
// new_to_old[i] is the old id of the document that gets new id i; old_to_new is its inverse, with
// one entry for every id up to the largest old id (ids that no new id names map to 0). An empty
// mapping has two empty lists. Immutable once built.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kestrow::indexer {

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

}  // namespace kestrow::indexer
