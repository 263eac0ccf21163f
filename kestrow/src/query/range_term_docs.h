// Gathering the documents of streamed dictionary terms into a bit set: what the term-range and
// automaton weights do per segment. Doc ids only (basic indexing), block after block.
#pragma once

#include <cstdint>
#include <optional>

#include "kestrow/error.h"
#include "kestrow/index/inverted_index_reader.h"
#include "kestrow_common/bitset.h"

namespace kestrow::query::detail {

// Sets the bit of every document of the term.
inline Result<void> add_term_docs(const index::InvertedIndexReader& inverted,
                                  const postings::TermInfo& info, kestrow_common::BitSet& docs) {
  auto block = inverted.read_block_postings_from_terminfo(info, schema::IndexRecordOption::Basic);
  if (!block) return std::unexpected(std::move(block.error()));
  for (;;) {
    const auto ids = block->docs();
    if (ids.empty()) return {};
    for (const DocId d : ids) docs.insert(d);
    block->advance();
  }
}

// Every term of the stream (at most `limit` of them), in dictionary order.
template <typename Stream>
Result<void> add_stream_docs(const index::InvertedIndexReader& inverted, Stream& stream,
                             std::optional<uint64_t> limit, kestrow_common::BitSet& docs) {
  uint64_t processed = 0;
  for (;;) {
    auto more = stream.advance();
    if (!more) return std::unexpected(KestrowError(std::move(more.error())));
    if (!*more) return {};
    if (limit && processed >= *limit) return {};
    if (auto added = add_term_docs(inverted, stream.value(), docs); !added) return added;
    ++processed;
  }
}

}  // namespace kestrow::query::detail
