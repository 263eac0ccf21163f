// PathToUnorderedId: numbers the JSON paths met in a segment in order of first appearance; the
// ordered ids (ranks in byte order) replace them when the postings are written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kestrow::indexing::indexer {

class PathToUnorderedId {
 public:
  // The path's id, a new one (the number of paths known) when the path is new. Paths are kept in
  // their written form, byte 0 replaced by "0".
  uint32_t get_or_allocate_unordered_id(std::string_view path);
  size_t len() const { return ids_.size(); }

  // For each unordered id, the rank of its path among all paths in byte order.
  std::vector<uint32_t> unordered_id_to_ordered_id() const;
  // The paths in byte order (index = ordered id).
  std::vector<std::string> ordered_paths() const;

 private:
  uint32_t allocate(std::string_view written_path);

  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>> ids_;
};

}  // namespace kestrow::indexing::indexer
