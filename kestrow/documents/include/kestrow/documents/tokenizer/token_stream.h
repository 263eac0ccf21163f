#pragma once
// Tokens and token streams: the interface every tokenizer pipeline exposes to indexing and query parsing.
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>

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

class TokenStream {
 public:
  virtual ~TokenStream() = default;
  virtual bool advance() = 0;
  virtual const Token& token() const = 0;
  virtual Token& token_mut() = 0;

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

 private:
  std::unique_ptr<TokenStream> inner_;
};

}  // namespace kestrow::documents::tokenizer
