/*
 * Converts text with ready-made tokens to compact JSON and back, and replays the tokens as a
 * stream. Writing builds an ordered JSON tree, so keys come out in a fixed order. Reading parses a
 * tree, then fills the structs through one reader function per field; an error at any level
 * travels up and ends as one general message. The stream is a cursor over the token list, and a
 * token may be read once advance() has returned true.
 */
#include "kestrow/documents/tokenizer/pre_tokenized.h"

#include <array>

#include <nlohmann/json.hpp>

#include "kestrow_common/assert.h"
#include "marrowby_json/json.h"
#include "marrowby_json/record.h"

namespace kestrow::documents::tokenizer {
namespace {

using marrowby_json::Failure;
using marrowby_json::Node;

// Reads an object given as a map or as an array of its values in `keys` order.
Failure read_struct(const Node& n, const char* name, std::span<const std::string_view> keys,
                    std::span<const std::function<Failure(const Node&)>> readers) {
  // Positional form: `readers[k]` takes element k, so the count must match exactly. For a token,
  // [0, 5, 0, "hello", 1] means offsets 0 to 5, position 0, length 1.
  if (n.kind == Node::Kind::Array) {
    if (n.items.size() != keys.size()) return marrowby_json::invalid_value(n, name);
    for (size_t k = 0; k < keys.size(); ++k) {
      if (Failure f = readers[k](n.items[k])) return f;
    }
    return std::nullopt;
  }
  marrowby_json::RecordReader r(n, name);
  for (size_t k = 0; k < keys.size(); ++k) r.custom(keys[k], true, readers[k]);
  auto done = r.finish();
  if (!done) return done.error();
  return std::nullopt;
}

Failure read_token(const Node& n, Token& t) {
  // Entry k here belongs to entry k of `readers`, and the order is also the layout of the array
  // form, so both lists must change together.
  static constexpr std::array<std::string_view, 5> kKeys = {"offset_from", "offset_to", "position",
                                                            "text", "position_length"};
  const std::array<std::function<Failure(const Node&)>, 5> readers = {
      [&](const Node& v) { return marrowby_json::read(v, t.offset_from); },
      [&](const Node& v) { return marrowby_json::read(v, t.offset_to); },
      [&](const Node& v) { return marrowby_json::read(v, t.position); },
      [&](const Node& v) { return marrowby_json::read(v, t.text); },
      [&](const Node& v) { return marrowby_json::read(v, t.position_length); },
  };
  return read_struct(n, "struct Token", kKeys, readers);
}

}  // namespace

std::string PreTokenizedString::to_json_text() const {
  nlohmann::ordered_json j;
  j["text"] = text;
  j["tokens"] = nlohmann::ordered_json::array();
  for (const Token& t : tokens) {
    nlohmann::ordered_json o;
    o["offset_from"] = t.offset_from;
    o["offset_to"] = t.offset_to;
    o["position"] = t.position;
    o["text"] = t.text;
    o["position_length"] = t.position_length;
    j["tokens"].push_back(std::move(o));
  }
  return marrowby_json::dump_compact(j);
}

kestrow_common::IoResult<PreTokenizedString> PreTokenizedString::from_json_text(std::string_view json) {
  const auto fail = [] {
    return std::unexpected(kestrow_common::IoError::make(
        kestrow_common::IoErrorKind::Other, "Failed to parse string data as PreTokenizedString."));
  };
  auto tree = marrowby_json::parse_tree(json);
  if (!tree) return fail();
  PreTokenizedString out;
  static constexpr std::array<std::string_view, 2> kKeys = {"text", "tokens"};
  const std::array<std::function<Failure(const Node&)>, 2> readers = {
      [&](const Node& v) { return marrowby_json::read(v, out.text); },
      [&](const Node& v) -> Failure {
        if (v.kind != Node::Kind::Array) return marrowby_json::invalid_type(v, "a sequence");
        // Starting empty makes a repeated run of this reader replace the tokens rather than add to
        // them.
        out.tokens.clear();
        for (const Node& item : v.items) {
          Token t;
          if (Failure f = read_token(item, t)) return f;
          out.tokens.push_back(std::move(t));
        }
        return std::nullopt;
      },
  };
  // A Failure that holds a value is an error, so true is the failing branch; a half-filled `out`
  // is dropped with it.
  if (read_struct(*tree, "struct PreTokenizedString", kKeys, readers)) return fail();
  return out;
}

bool PreTokenizedStream::advance() {
  // The cursor also steps past the last token: with two tokens, 1 becomes 2 and the result is
  // false. The size is cast to a signed type so that a negative cursor compares correctly.
  cursor_ += 1;
  return cursor_ < static_cast<int64_t>(value_.tokens.size());
}

const Token& PreTokenizedStream::token() const {
  KESTROW_ASSERT(cursor_ >= 0, "TokenStream not initialized. You should call advance() at least once.");
  return value_.tokens[static_cast<size_t>(cursor_)];
}

Token& PreTokenizedStream::token_mut() {
  // Going through the const overload applies the same started-stream assertion here.
  return const_cast<Token&>(static_cast<const PreTokenizedStream&>(*this).token());
}

}  // namespace kestrow::documents::tokenizer
