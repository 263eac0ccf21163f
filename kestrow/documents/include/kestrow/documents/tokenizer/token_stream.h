#pragma once
// Tokens and token streams: the interface every tokenizer pipeline exposes to indexing and query parsing.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrow_common/short_copy.h"

namespace kestrow::documents::tokenizer {

struct Token {
  uint64_t offset_from = 0;  // byte offset of the first byte in the source text
  uint64_t offset_to = 0;    // one past the last byte
  uint64_t position = std::numeric_limits<uint64_t>::max();
  std::string text;
  uint64_t position_length = 1;

  // The reset state: offsets 0, position 2^64-1 (so the first increment gives 0), empty text.
  void reset() {
    offset_from = 0;
    offset_to = 0;
    position = std::numeric_limits<uint64_t>::max();
    text.clear();
    position_length = 1;
  }
  bool operator==(const Token&) const = default;
};

// Tokens handed over many at a time, for a caller that uses each token's text as the end of a
// key (the indexing side puts a term's field header before the word): every token's text is
// written into one buffer after a copy of the run's prefix, the keys back to back, with the
// token's offsets and position beside it. A run holds at most kCapacity tokens; its buffers keep
// their memory from one run to the next.
class TokenRun {
 public:
  static constexpr size_t kCapacity = 64;

  struct Entry {
    uint32_t key_start;  // where prefix + text starts in the buffer
    uint32_t text_len;
    uint64_t offset_from;
    uint64_t offset_to;
    uint64_t position;
    uint64_t position_length;
  };

  TokenRun() : entries_(kCapacity) {}

  // Empties the run and gives its keys this prefix.
  void reset(std::span<const uint8_t> prefix) {
    // Kept with zeros up to 16 bytes, so that a short prefix is copied as one piece.
    prefix_len_ = prefix.size();
    prefix_.assign(std::max<size_t>(prefix.size(), 16), 0);
    std::copy(prefix.begin(), prefix.end(), prefix_.begin());
    clear();
  }
  // Empties the run, keeping its prefix.
  void clear() {
    used_ = 0;
    size_ = 0;
  }
  bool full() const { return size_ == kCapacity; }
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  const Entry& operator[](size_t i) const { return entries_[i]; }
  const Entry* begin() const { return entries_.data(); }
  const Entry* end() const { return entries_.data() + size_; }

  size_t prefix_len() const { return prefix_len_; }
  // The prefix and the token's text.
  std::span<const uint8_t> key(const Entry& e) const {
    return {bytes_.data() + e.key_start, prefix_len_ + e.text_len};
  }
  std::string_view text(const Entry& e) const {
    return {reinterpret_cast<const char*>(bytes_.data()) + e.key_start + prefix_len_, e.text_len};
  }

  // Appends a copy of the token.
  void add(const Token& token) {
    uint8_t* text = open_key(token.text.size(), token.offset_from, token.offset_to, token.position,
                             token.position_length);
    kestrow_common::copy_short(text, token.text.data(), token.text.size());
  }
  // Appends a token of `len` ASCII bytes at `word`, with 'A' to 'Z' lower-cased.
  void add_ascii_lowercased(const char* word, size_t len, uint64_t offset_from, uint64_t position) {
    uint8_t* text = open_key(len, offset_from, offset_from + len, position, 1);
    kestrow_common::copy_short(text, word, len);
    // Eight bytes at a time: the buffer has room past the text (kSlack), and what is written
    // there is no key's.
    for (size_t i = 0; i < len; i += 8) {
      uint64_t w;
      std::memcpy(&w, text + i, 8);
      w = ascii_lowercase_word(w);
      std::memcpy(text + i, &w, 8);
    }
  }

  // Appends a token of `len` <= 16 bytes whose text, already lower-cased, is the start of the 16
  // bytes at `lowered16`.
  void add_lowered16(const unsigned char* lowered16, size_t len, uint64_t offset_from,
                     uint64_t position) {
    uint8_t* text = open_key(len, offset_from, offset_from + len, position, 1);
    std::memcpy(text, lowered16, 16);  // the bytes past the text fall in the slack
  }

  // The eight bytes with every byte 'A' to 'Z' lower-cased and every other byte as it is.
  static uint64_t ascii_lowercase_word(uint64_t w) {
    constexpr uint64_t kOnes = 0x0101010101010101u;
    const uint64_t low7 = w & (0x7F * kOnes);
    const uint64_t at_least_a = low7 + (0x80 - 'A') * kOnes;    // high bit: byte >= 'A'
    const uint64_t beyond_z = low7 + (0x80 - 'Z' - 1) * kOnes;  // high bit: byte > 'Z'
    const uint64_t upper = at_least_a & ~beyond_z & ~w & (0x80 * kOnes);
    return w | (upper >> 2);
  }

 private:
  // Bytes the buffer keeps past the last key, for the eight-byte steps above.
  static constexpr size_t kSlack = 16;

  // Room for one key whose text has `text_len` bytes: the prefix written, the entry added with
  // the token's offsets and position; where the text goes.
  uint8_t* open_key(size_t text_len, uint64_t offset_from, uint64_t offset_to, uint64_t position,
                    uint64_t position_length) {
    const size_t key_len = prefix_len_ + text_len;
    if (used_ + key_len + kSlack > bytes_.size()) [[unlikely]]
      bytes_.resize(std::max(used_ + key_len + kSlack, 2 * bytes_.size()));
    uint8_t* out = bytes_.data() + used_;
    if (prefix_len_ <= 16) {
      std::memcpy(out, prefix_.data(), 16);  // zeros past the prefix, in the text or the slack
    } else {
      std::memcpy(out, prefix_.data(), prefix_len_);
    }
    entries_[size_++] = {static_cast<uint32_t>(used_),
                         static_cast<uint32_t>(text_len),
                         offset_from,
                         offset_to,
                         position,
                         position_length};
    used_ += key_len;
    return out + prefix_len_;
  }

  std::vector<uint8_t> prefix_;  // at least 16 bytes, zeros after the prefix
  size_t prefix_len_ = 0;
  std::vector<uint8_t> bytes_;
  size_t used_ = 0;
  std::vector<Entry> entries_;  // kCapacity of them, the first size_ in use
  size_t size_ = 0;
};

class TokenStream {
 public:
  virtual ~TokenStream() = default;
  virtual bool advance() = 0;
  virtual const Token& token() const = 0;
  virtual Token& token_mut() = 0;

  // Adds the next tokens to `run` until it is full or the stream ends; whether it added any. The
  // same tokens as advance() gives, one after the other; a stream may take a quicker way.
  virtual bool next_run(TokenRun& run) {
    const size_t before = run.size();
    while (!run.full() && advance()) run.add(token());
    return run.size() > before;
  }

  // advance, then the current token; nullptr when the stream is done.
  const Token* next() { return advance() ? &token() : nullptr; }
  // Calls sink with each remaining token.
  template <class Sink>
  void process(Sink&& sink) {
    while (advance()) sink(token());
  }
};

// An owning handle to a stream of any kind.
class BoxTokenStream final : public TokenStream {
 public:
  BoxTokenStream() = default;
  explicit BoxTokenStream(std::unique_ptr<TokenStream> inner) : inner_(std::move(inner)) {}
  bool advance() override { return inner_->advance(); }
  const Token& token() const override { return inner_->token(); }
  Token& token_mut() override { return inner_->token_mut(); }
  bool next_run(TokenRun& run) override { return inner_->next_run(run); }

 private:
  std::unique_ptr<TokenStream> inner_;
};

}  // namespace kestrow::documents::tokenizer
