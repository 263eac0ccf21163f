// Union of several ordered streams: every distinct key once, with the output of each stream holding
// it.
//
// The union keeps one item per stream in a min-heap (by key, then output) and asks a stream for its
// next item only after its previous one has been returned (lazy refill).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kestrow_fst/raw/node.h"
#include "kestrow_fst/raw/streamer.h"

namespace kestrow_fst::raw::ops {

struct IndexedValue {
  size_t index;  // position of the stream in the OpBuilder
  Output value;
  friend bool operator==(const IndexedValue&, const IndexedValue&) = default;
};

struct Slot {
  std::vector<uint8_t> input;
  size_t idx = 0;
  Output output = 0;
};

class StreamHeap {
 public:
  explicit StreamHeap(std::vector<std::unique_ptr<stream::Streamer>> streams);

  // The smallest slot, if any, taken out of the heap.
  std::optional<Slot> pop();
  // The smallest slot if its key equals key, taken out of the heap.
  std::optional<Slot> pop_if_equal(std::span<const uint8_t> key);
  // Fills the slot with its stream's next item and puts it back; an exhausted stream's slot is
  // dropped.
  void refill(Slot slot);

 private:
  std::vector<std::unique_ptr<stream::Streamer>> streams_;
  std::vector<Slot> heap_;
};

class Union {
 public:
  explicit Union(std::vector<std::unique_ptr<stream::Streamer>> streams)
      : heap_(std::move(streams)) {}

  struct Item {
    std::span<const uint8_t> key;          // valid until the next call
    std::span<const IndexedValue> values;  // one per stream holding the key
  };
  std::optional<Item> next();

 private:
  StreamHeap heap_;
  std::vector<IndexedValue> outs_;
  std::optional<Slot> cur_slot_;
};

class OpBuilder {
 public:
  OpBuilder& push(std::unique_ptr<stream::Streamer> streamer) {
    streams_.push_back(std::move(streamer));
    return *this;
  }
  size_t len() const { return streams_.size(); }
  Union into_union() && { return Union(std::move(streams_)); }

 private:
  std::vector<std::unique_ptr<stream::Streamer>> streams_;
};

}  // namespace kestrow_fst::raw::ops
