// AutomatonWeight<A>: the weight of queries that match through any term of one field that an
// automaton accepts (fuzzy and term-set queries).
//
// Per segment it streams the field's term dictionary under the automaton (for a JSON field, only
// between its path bytes and their successor), sets the bit of every document of every accepted
// term and returns a constant scorer over that bit set with the boost as score. Deleted documents
// stay in; the collector drops them. The automaton is shared, so copies of the weight do not copy
// it; the weight is read-only and may serve several segments at once.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "kestrow/documents/schema/field.h"
#include "kestrow/search/query/bitset_docset.h"
#include "kestrow/search/query/const_scorer.h"
#include "kestrow/search/query/weight.h"
#include "kestrow/segment/index/segment_reader.h"
#include "kestrow_fst/raw/automaton.h"

namespace kestrow::search::query {

using formats::query::DocId;
using formats::query::Explanation;

// The smallest byte string above every string that begins with `prefix`: trailing 0xFF bytes
// dropped, the last remaining byte raised by one; none when every byte is 0xFF (or there is none).
std::optional<std::vector<uint8_t>> prefix_upper_bound(std::span<const uint8_t> prefix);

namespace detail {
// Sets the bit of every document of the term (doc ids only, block after block).
Result<void> add_term_docs(const segment::index::InvertedIndexReader& inverted,
                           const formats::postings::TermInfo& info, kestrow_common::BitSet& docs);

// Every document of every term the stream yields (of its first `limit` terms when given), in
// dictionary order, into the bit set; a stream or postings failure is returned.
Result<void> collect_stream_docs(const segment::index::InvertedIndexReader& inverted, auto& stream,
                                 kestrow_common::BitSet& docs,
                                 std::optional<uint64_t> limit = std::nullopt) {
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
}  // namespace detail

template <kestrow_fst::inner_automaton::Automaton A>
class AutomatonWeight final : public Weight {
 public:
  AutomatonWeight(documents::schema::Field field, std::shared_ptr<const A> automaton)
      : field_(field), automaton_(std::move(automaton)) {}
  // `json_path_bytes`: the path bytes of a JSON term, end-of-path byte included.
  static AutomatonWeight new_for_json_path(documents::schema::Field field,
                                           std::shared_ptr<const A> automaton,
                                           std::vector<uint8_t> json_path_bytes) {
    AutomatonWeight w(field, std::move(automaton));
    w.json_path_bytes_ = std::move(json_path_bytes);
    return w;
  }

  Result<BoxedScorer> scorer(const segment::index::SegmentReader& reader,
                             float boost) const override {
    auto docs = matching_docs(reader);
    if (!docs) return std::unexpected(std::move(docs.error()));
    return std::make_unique<ConstScorer<BitSetDocSet>>(BitSetDocSet(std::move(*docs)), boost);
  }

  // "AutomatonScorer" with value 1.0, or InvalidArgument "Document does not exist".
  Result<Explanation> explain(const segment::index::SegmentReader& reader,
                              DocId doc) const override {
    auto docs = matching_docs(reader);
    if (!docs) return std::unexpected(std::move(docs.error()));
    BitSetDocSet set(std::move(*docs));
    if (set.seek(doc) != doc) {
      return std::unexpected(KestrowError::invalid_argument("Document does not exist"));
    }
    return Explanation("AutomatonScorer", 1.0f);
  }

  const std::optional<std::vector<uint8_t>>& json_path_bytes() const { return json_path_bytes_; }

  // The segment's documents of every accepted term.
  Result<kestrow_common::BitSet> matching_docs(const segment::index::SegmentReader& reader) const {
    kestrow_common::BitSet docs = kestrow_common::BitSet::with_max_value(reader.max_doc());
    auto inverted = reader.inverted_index(field_);
    if (!inverted) return std::unexpected(std::move(inverted.error()));
    auto builder = (*inverted)->terms().search(automaton_);
    if (json_path_bytes_) {
      builder.ge(*json_path_bytes_);
      if (auto upper = prefix_upper_bound(*json_path_bytes_)) builder.lt(*upper);
    }
    auto stream = builder.into_stream();
    if (auto added = detail::collect_stream_docs(**inverted, stream, docs); !added) {
      return std::unexpected(std::move(added.error()));
    }
    return docs;
  }

 private:
  documents::schema::Field field_;
  std::shared_ptr<const A> automaton_;
  std::optional<std::vector<uint8_t>> json_path_bytes_;
};

}  // namespace kestrow::search::query
