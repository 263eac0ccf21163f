// DocAddress: a document of a searcher, as its segment's ordinal and its number in that segment.
// Ordered by segment ordinal, then document number.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

namespace kestrow {

struct DocAddress {
  uint32_t segment_ord = 0;
  uint32_t doc_id = 0;

  friend auto operator<=>(const DocAddress&, const DocAddress&) = default;
  // DocAddress { segment_ord: 1, doc_id: 2 }
  std::string debug_string() const {
    return "DocAddress { segment_ord: " + std::to_string(segment_ord) +
           ", doc_id: " + std::to_string(doc_id) + " }";
  }
};

}  // namespace kestrow
