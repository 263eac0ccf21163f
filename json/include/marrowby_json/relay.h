#pragma once
// One JSON text handed on to a writer as if it had been parsed (parse, json.h) and the value
// written (Writer::value): object members in ascending byte order of their keys, a repeated key
// keeping its last value, numbers and strings in the writer's forms. Text in the shapes event logs
// hold (strings with escapes of one character, integers of up to 18 digits, decimals, nesting up
// to 32 levels) is read once into a list of tokens, and the value is laid out from them in one
// pass into room reserved in the writer's buffer, with the writer's break strings and escape
// table, without building a value; anything else goes the long way, through parse and value, so
// the output never differs. The text must be valid UTF-8 (logs are checked before their lines are
// handed out).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "marrowby_json/writer.h"

namespace marrowby_json {

class Relay {
 public:
  // Writes the text's value as the writer's next value; false, with nothing written, when the text
  // is not one JSON value.
  bool write(std::string_view text, Writer& out);
  // Whether the text is one JSON value.
  bool valid(std::string_view text);

 private:
  enum class Kind : uint8_t { Null, True, False, Int, Float, String, Escaped, Array, Object };
  // Twelve bytes: a text's tokens take at most twelve times its size.
  struct Token {
    uint32_t at;    // where its text starts (Int, Float, String, Escaped: between the quotes)
    uint32_t size;  // the length of that text; Array, Object: the token after its last one
    Kind kind;
  };
  struct Member {
    uint64_t prefix;  // the key's first eight bytes, the first highest (zeros past its end)
    uint32_t key;     // the token of its key
    uint32_t value;   // the token of its value
  };

  // Reads the text into tokens_; false when it is not in the shapes handed on straight.
  bool scan(std::string_view text);
  bool scan_value(uint32_t depth);
  bool scan_scalar();
  bool scan_string(Kind& kind);
  bool scan_number();
  void skip_ws();
  void push(Kind kind) { tokens_.push_back({static_cast<uint32_t>(at_ - begin_), 0, kind}); }

  // Writes the token at `index` (and what it holds) at `p` as the writer lays it out at nesting
  // `depth`, with the writer's break strings and escapes (its line breaks all fit those strings),
  // sets `index` to the token after it and returns the end of what it wrote.
  template <bool Pretty, bool Quoted>
  char* put(uint32_t& index, size_t depth, char* p);
  template <bool Pretty, bool Quoted>
  char* put_object(uint32_t& index, size_t depth, char* p);
  // Sorts the members of the object token at `index` into members_ from `base` on, and returns
  // their end there.
  size_t sorted_members(uint32_t index, size_t base);
  std::string_view text_of(const Token& t) const { return {begin_ + t.at, t.size}; }
  uint64_t key_prefix(const Token& key) const;
  bool key_less(const Member& a, const Member& b) const;

  const char* begin_ = nullptr;  // the text being read: from begin_ to end_, at at_
  const char* at_ = nullptr;
  const char* end_ = nullptr;
  uint32_t nesting_ = 0;  // the deepest nesting met by scan()
  std::vector<Token> tokens_;
  std::vector<Member> members_;
  std::string number_;
};

}  // namespace marrowby_json
