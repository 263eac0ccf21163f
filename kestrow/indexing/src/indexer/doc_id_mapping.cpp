/*
 * Builds the inverse of a new-to-old doc id list, so both directions are available by index: {2,
 * 0, 1} gives old_to_new {1, 2, 0}. Old ids absent from the list keep 0.
 */
#include "kestrow/indexing/indexer/doc_id_mapping.h"

#include <algorithm>

namespace kestrow::indexing::indexer {

DocIdMapping DocIdMapping::from_new_id_to_old_id(std::vector<uint32_t> new_to_old) {
  std::vector<uint32_t> old_to_new;
  if (!new_to_old.empty()) {
    const uint32_t max_old = *std::max_element(new_to_old.begin(), new_to_old.end());
    old_to_new.assign(size_t{max_old} + 1, 0);
    for (size_t new_id = 0; new_id < new_to_old.size(); ++new_id) {
      old_to_new[new_to_old[new_id]] = static_cast<uint32_t>(new_id);
    }
  }
  return DocIdMapping(std::move(new_to_old), std::move(old_to_new));
}

}  // namespace kestrow::indexing::indexer
