// Streams over a Dictionary: every key of the table, or those between an inclusive lower and an
// exclusive upper bound, in key order, with their values and their ordinals in the whole table.
//
// A block that fails to read in the middle of a stream ends it: advance() returns false and the
// error is kept; status() tells a finished stream from a damaged one, so a damaged table is
// reported and never read as a shorter one. Each stream has its own state; one thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kestrow_common/owned_bytes.h"
#include "kestrow_sstable/delta_reader.h"
#include "kestrow_sstable/error.h"

namespace kestrow_sstable {

class DictionaryCore;

template <typename K>
class Streamer {
 public:
  using Value = typename K::Value;

  Streamer(kestrow_common::OwnedBytes bytes, std::optional<uint64_t> ordinal_before,
           std::optional<std::vector<uint8_t>> lower, std::optional<std::vector<uint8_t>> upper)
      : delta_reader_(std::move(bytes)),
        term_ord_(ordinal_before),
        lower_(std::move(lower)),
        upper_(std::move(upper)) {}

  // true when positioned on the next key within the bounds; false at the end, after a block read
  // error (see status()), and ever after.
  bool advance() {
    if (done_) return false;
    for (;;) {
      auto r = delta_reader_.advance();
      if (!r) {
        error_ = std::move(r.error());
        done_ = true;
        return false;
      }
      if (!*r) {
        done_ = true;
        return false;
      }
      term_ord_ = term_ord_ ? *term_ord_ + 1 : 0;
      key_.resize(delta_reader_.common_prefix_len());
      const auto suffix = delta_reader_.suffix();
      key_.insert(key_.end(), suffix.begin(), suffix.end());
      if (lower_) {
        if (less(key_, *lower_)) continue;
        lower_.reset();
      }
      if (upper_ && !less(key_, *upper_)) {
        done_ = true;
        return false;
      }
      return true;
    }
  }

  // The current key, value and ordinal (valid after advance() returned true).
  std::span<const uint8_t> key() const { return key_; }
  const Value& value() const { return delta_reader_.value(); }
  uint64_t term_ord() const { return term_ord_.value_or(0); }

  // The error that ended the stream, if one did.
  const std::optional<IoError>& error() const { return error_; }
  IoResult<void> status() const {
    if (error_) return std::unexpected(*error_);
    return {};
  }

 private:
  static bool less(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
  }

  DeltaReader<typename K::ValueReader> delta_reader_;
  std::vector<uint8_t> key_;
  std::optional<uint64_t> term_ord_;
  std::optional<std::vector<uint8_t>> lower_;
  std::optional<std::vector<uint8_t>> upper_;
  std::optional<IoError> error_;
  bool done_ = false;
};

template <typename K>
class StreamerBuilder {
 public:
  explicit StreamerBuilder(std::shared_ptr<const DictionaryCore> dictionary)
      : dictionary_(std::move(dictionary)) {}

  // Inclusive lower bound.
  StreamerBuilder& ge(std::span<const uint8_t> key) {
    lower_.emplace(key.begin(), key.end());
    return *this;
  }
  // Exclusive upper bound.
  StreamerBuilder& lt(std::span<const uint8_t> key) {
    upper_.emplace(key.begin(), key.end());
    return *this;
  }
  StreamerBuilder& ge(std::string_view key) { return ge(as_bytes(key)); }
  StreamerBuilder& lt(std::string_view key) { return lt(as_bytes(key)); }

  // Reads the blocks that can hold the keys between the bounds; a read error is returned.
  IoResult<Streamer<K>> into_stream() const;

 private:
  static std::span<const uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
  }

  std::shared_ptr<const DictionaryCore> dictionary_;
  std::optional<std::vector<uint8_t>> lower_;
  std::optional<std::vector<uint8_t>> upper_;
};

}  // namespace kestrow_sstable
