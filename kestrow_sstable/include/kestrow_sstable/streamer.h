// Streams over a Dictionary: every key of the table, or those between an inclusive lower and an
// exclusive upper bound, in key order, with their values and their ordinals in the whole table.
//
// A block that fails to read in the middle of a stream ends it: advance() returns false and the
// error is kept; status() tells a finished stream from a damaged one, so a damaged table is
// reported and never read as a shorter one. Each stream has its own state; one thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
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
      const size_t keep = delta_reader_.common_prefix_len();
      const auto suffix = delta_reader_.suffix();
      set_key(keep, suffix);
      if (lower_) {
        if (below_lower_bound(keep)) continue;
        lower_.reset();
      }
      if (upper_ && !less(key(), *upper_)) {
        done_ = true;
        return false;
      }
      return true;
    }
  }

  // The current key, value and ordinal (valid after advance() returned true).
  std::span<const uint8_t> key() const { return {key_.data(), key_len_}; }
  const Value& value() const { return delta_reader_.value(); }
  uint64_t term_ord() const { return term_ord_.value_or(0); }

  // The error that ended the stream, if one did.
  const std::optional<IoError>& error() const { return error_; }
  IoResult<void> status() const {
    if (error_) return std::unexpected(*error_);
    return {};
  }

 private:
  // The previous key's first keep bytes, then the suffix. The buffer only grows, so that no key
  // costs an allocation or a fill once the longest has been seen.
  void set_key(size_t keep, std::span<const uint8_t> suffix) {
    const size_t len = keep + suffix.size();
    if (len > key_.size()) key_.resize(std::max(len, 2 * key_.size()));
    uint8_t* out = key_.data() + keep;
    if (suffix.size() <= 16) {
      for (size_t i = 0; i < suffix.size(); ++i) out[i] = suffix[i];
    } else {
      std::memcpy(out, suffix.data(), suffix.size());
    }
    key_len_ = len;
  }

  // Whether the current key lies below the lower bound. Within a block a key shares exactly keep
  // bytes with the previous key and is greater at the next byte, so, with cp the common prefix of
  // the previous key (which was below) and the bound: keep < cp puts the key above the bound,
  // keep > cp keeps it below, and only keep = cp needs the bytes compared.
  bool below_lower_bound(size_t keep) {
    const std::vector<uint8_t>& lower = *lower_;
    const std::span<const uint8_t> key = this->key();
    size_t from = 0;
    if (!delta_reader_.first_in_block() && lower_prefix_) {
      if (keep < *lower_prefix_) return false;
      if (keep > *lower_prefix_) return true;
      from = keep;
    }
    const size_t n = std::min(key.size(), lower.size());
    size_t cp = from;
    while (cp < n && key[cp] == lower[cp]) ++cp;
    lower_prefix_ = cp;
    if (cp < n) return key[cp] < lower[cp];
    return key.size() < lower.size();
  }

  static bool less(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
  }

  DeltaReader<typename K::ValueReader> delta_reader_;
  std::vector<uint8_t> key_;
  size_t key_len_ = 0;
  std::optional<uint64_t> term_ord_;
  std::optional<std::vector<uint8_t>> lower_;
  // Common prefix of the last key compared with the lower bound and the bound.
  std::optional<size_t> lower_prefix_;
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
