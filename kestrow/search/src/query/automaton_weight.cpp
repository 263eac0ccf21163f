/*
 * Turns a byte prefix into an upper limit for the keys that start with it, and gathers the
 * documents of a term into a bit set.
 */
#include "kestrow/search/query/automaton_weight.h"

namespace kestrow::search::query {

using formats::query::DocId;

std::optional<std::vector<uint8_t>> prefix_upper_bound(std::span<const uint8_t> prefix) {
  std::vector<uint8_t> bound(prefix.begin(), prefix.end());
  while (!bound.empty() && bound.back() == 0xFF) bound.pop_back();
  if (bound.empty()) return std::nullopt;
  // {0x61, 0xFF} loses its last byte and becomes {0x62}. An empty or all-0xFF prefix has no such
  // limit, hence nullopt above.
  ++bound.back();
  return bound;
}

namespace detail {

Result<void> add_term_docs(const segment::index::InvertedIndexReader& inverted,
                           const formats::postings::TermInfo& info, kestrow_common::BitSet& docs) {
  auto block =
      inverted.read_block_postings_from_terminfo(info, documents::schema::IndexRecordOption::Basic);
  if (!block) return std::unexpected(std::move(block.error()));
  for (;;) {
    const auto ids = block->docs();
    // An empty block marks the end of the postings.
    if (ids.empty()) return {};
    for (const DocId d : ids) docs.insert(d);
    block->advance();
  }
}

}  // namespace detail

}  // namespace kestrow::search::query
