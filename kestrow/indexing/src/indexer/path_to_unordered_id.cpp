#include "kestrow/indexing/indexer/path_to_unordered_id.h"

#include <algorithm>
#include <cstring>

namespace kestrow::indexing::indexer {

uint32_t PathToUnorderedId::get_or_allocate_unordered_id(std::string_view path) {
  // A path is written to the dictionary with each byte 0 as "0", so it is numbered (and ranked) in
  // that form: "a\0" and "a0" are one path, and the written terms come out in byte order.
  if (std::memchr(path.data(), 0, path.size()) != nullptr) {
    std::string written(path);
    std::replace(written.begin(), written.end(), '\0', '0');
    return allocate(written);
  }
  return allocate(path);
}

uint32_t PathToUnorderedId::allocate(std::string_view path) {
  if (auto it = ids_.find(path); it != ids_.end()) return it->second;
  const auto id = static_cast<uint32_t>(ids_.size());
  ids_.emplace(std::string(path), id);
  return id;
}

std::vector<uint32_t> PathToUnorderedId::unordered_id_to_ordered_id() const {
  const std::vector<std::string> paths = ordered_paths();
  std::vector<uint32_t> ordered(ids_.size());
  for (size_t rank = 0; rank < paths.size(); ++rank) {
    ordered[ids_.find(paths[rank])->second] = static_cast<uint32_t>(rank);
  }
  return ordered;
}

std::vector<std::string> PathToUnorderedId::ordered_paths() const {
  std::vector<std::string> paths;
  paths.reserve(ids_.size());
  for (const auto& [path, id] : ids_) paths.push_back(path);
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace kestrow::indexing::indexer
