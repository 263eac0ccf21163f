// Map: a transducer over an owned in-memory byte list, used by the term-set query for its terms.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kestrow_common/assert.h"
#include "kestrow_fst/raw/build.h"
#include "kestrow_fst/raw/fst.h"
#include "kestrow_fst/raw/stream.h"
#include "kestrow_fst/raw/streamer.h"

namespace kestrow_fst::inner_map {

// A plain stream over a map or a transducer.
using Stream = raw::StreamWithState<inner_automaton::AlwaysMatch>;

// Wraps a stream and yields the same (key, output) pairs (for a union of streams).
template <typename S>
class StreamOutput final : public stream::Streamer {
 public:
  explicit StreamOutput(S inner) : inner_(std::move(inner)) {}
  std::optional<stream::StreamItem> next() override { return inner_.next(); }

 private:
  S inner_;
};

class Map {
 public:
  // Builds the map of the terms' value bytes (each term's byte form without its 5-byte field and
  // type header), all with output 0. Terms must come sorted and without repeats (KeyOutOfOrder,
  // KeyRepeated).
  template <typename Terms>
  static Result<Map> from_iter(const Terms& terms) {
    std::vector<uint8_t> sink;
    sink.reserve(10'240);
    auto builder = raw::build::Builder<std::vector<uint8_t>>::new_type(std::move(sink), 0);
    if (!builder) return std::unexpected(std::move(builder.error()));
    for (const auto& term : terms) {
      const std::span<const uint8_t> bytes = term_bytes(term);
      KESTROW_ASSERT(bytes.size() >= 5, "assertion failed: term.len() >= 5");
      if (auto r = builder->insert(bytes.subspan(5), 0); !r)
        return std::unexpected(std::move(r.error()));
    }
    auto bytes = std::move(*builder).into_inner();
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return from_bytes(std::move(*bytes));
  }

  static Result<Map> from_bytes(std::vector<uint8_t> bytes) {
    auto fst = raw::Fst::from_vec(std::move(bytes));
    if (!fst) return std::unexpected(std::move(fst.error()));
    return Map(std::move(*fst));
  }

  std::optional<raw::Output> get(std::span<const uint8_t> key) const { return fst_.get(key); }
  bool contains_key(std::span<const uint8_t> key) const { return fst_.contains_key(key); }
  uint64_t len() const { return fst_.len(); }
  const raw::Fst& as_fst() const { return fst_; }
  Stream stream() const { return raw::range(fst_).into_stream(); }

 private:
  explicit Map(raw::Fst fst) : fst_(std::move(fst)) {}

  template <typename T>
  static std::span<const uint8_t> term_bytes(const T& term) {
    if constexpr (requires { term.as_slice(); }) {
      return term.as_slice();
    } else if constexpr (requires { term.serialized_term(); }) {
      return term.serialized_term();
    } else {
      return std::span<const uint8_t>(term);
    }
  }

  raw::Fst fst_;
};

}  // namespace kestrow_fst::inner_map
