#pragma once
// One JSON text handed on to a writer as if it had been parsed (marrowby_json::parse) and the
// value written (Writer::value): object members in ascending byte order of their keys, a repeated
// key keeping its last value, numbers and strings in the writer's forms. Text in the shapes event
// logs hold (plain strings and simple escapes, integers, decimals, shallow nesting) is written
// straight from the text, without building a value; anything else goes the long way, through
// parse and value, so the output never differs. The text must be valid UTF-8 (the logs are
// checked before their lines are handed out).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/tool.h"

namespace marrowby_mcp {

class JsonRelay {
 public:
  // Writes the text's value as the writer's next value; false, with nothing written, when the
  // text is not one JSON value.
  bool write(std::string_view text, TextWriter& out);
  // Whether the text is one JSON value.
  bool valid(std::string_view text);

 private:
  struct Token {
    enum class Type : uint8_t { Null, True, False, Int, Float, String, Escaped, Array, Object };
    Type type;
    uint32_t end;  // Array, Object: the index of the token after the container's last one
    std::string_view text;  // Int, String, Escaped: the digits or the characters between quotes
    double number;          // Float
  };
  struct Member {
    std::string_view key;
    uint32_t value;  // the token index of its value
  };

  // Reads the text into tokens_; false when it is not in the shapes written straight.
  bool scan(std::string_view text);
  bool scan_value(size_t depth);
  bool scan_string(std::string_view& content, bool& escaped);
  bool scan_number();
  void skip_ws();
  // Appends the token at `index` in the writer's form for nesting `depth` and returns the index
  // after it (and after its contents).
  uint32_t emit(uint32_t index, size_t depth, std::string& out);
  void line_break(size_t depth, std::string& out) const;

  bool pretty_ = true;
  bool quoted_ = false;

  std::string_view s_;
  size_t i_ = 0;
  std::vector<Token> tokens_;
  std::vector<Member> members_;
  std::string scratch_;
};

}  // namespace marrowby_mcp
