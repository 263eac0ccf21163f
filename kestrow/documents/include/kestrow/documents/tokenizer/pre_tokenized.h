#pragma once
// Text whose tokens were made elsewhere, and its stored form: the compact JSON text
// {"text":…,"tokens":[{"offset_from":…,"offset_to":…,"position":…,"text":…,"position_length":…},…]}
// written as an engine string (VInt byte length, then the bytes).
#include <cstdint>
#include <string>
#include <vector>

#include "kestrow/documents/tokenizer/token_stream.h"
#include "kestrow_common/io_error.h"
#include "kestrow_common/serialize.h"

namespace kestrow::documents::tokenizer {

struct PreTokenizedString {
  std::string text;
  std::vector<Token> tokens;
  bool operator==(const PreTokenizedString&) const = default;

  std::string to_json_text() const;
  // Keys in any order, unknown keys ignored, every key required, repeated keys refused; an object may
  // also be given as an array of its values in key order.
  static kestrow_common::IoResult<PreTokenizedString> from_json_text(std::string_view json);

  template <class W>
  kestrow_common::IoResult<void> serialize(W& w) const {
    return kestrow_common::serialize::BinarySerializable<std::string>::serialize(to_json_text(), w);
  }
  template <class R>
  static kestrow_common::IoResult<PreTokenizedString> deserialize(R& r) {
    auto text = kestrow_common::serialize::BinarySerializable<std::string>::deserialize(r);
    if (!text) return std::unexpected(text.error());
    return from_json_text(*text);
  }
};

// Gives the stored tokens as they are.
class PreTokenizedStream final : public TokenStream {
 public:
  explicit PreTokenizedStream(PreTokenizedString value) : value_(std::move(value)) {}
  bool advance() override;
  const Token& token() const override;
  Token& token_mut() override;

 private:
  PreTokenizedString value_;
  int64_t cursor_ = -1;
};

}  // namespace kestrow::documents::tokenizer
