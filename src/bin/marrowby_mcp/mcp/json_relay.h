#pragma once
// One JSON text handed on to a writer as if it had been parsed (marrowby_json::parse) and the
// value written (Writer::value): object members in ascending byte order of their keys, a repeated
// key keeping its last value, numbers and strings in the writer's forms. Text in the shapes event
// logs hold (plain strings and simple escapes, integers, decimals, shallow nesting) is written
// straight from the text, without building a value; anything else goes the long way, through
// parse and value, so the output never differs. The text must be valid UTF-8 (the logs are
// checked before their lines are handed out).
//
// The straight way reads the text once into a list of tokens, then writes the value in one go
// into room reserved for it, escaped once more when the writer is quoted. A relay keeps the keys
// of the last few objects of scalars of different keys it wrote that way: a next line with the
// same keys in the same order as one of them (as the lines of one kind of event have) is matched
// against them and written without tokens or sorting, each string copied as it is checked. What is kept is never shared between relays.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/tool.h"

namespace marrowby_mcp {

class JsonRelay {
 public:
  // The longest line write_line() takes.
  static constexpr size_t kMaxShapedLine = 4096;

  // Writes the text's value as the writer's next value; false, with nothing written, when the
  // text is not one JSON value.
  bool write(std::string_view text, TextWriter& out);
  // Writes the line at the start of `text` (the rest of a log from a line's start) when it is an
  // object of the keys kept from the last line, its closing brace ending the line: followed by a
  // line feed (a carriage return before it) or the end of the text. Returns the bytes it took,
  // the line feed with them; 0, with nothing written, when it is not such a line (the caller then
  // cuts the line and hands it to write()). What it writes is what write() writes for the line.
  size_t write_line(std::string_view text, TextWriter& out);
  // Whether the text is one JSON value.
  bool valid(std::string_view text);

 private:
  enum class Kind : uint8_t { Null, True, False, Int, Float, String, Escaped, Array, Object };
  struct Token {
    union {
      const char* text;  // Int, String, Escaped: the digits or the characters between quotes
      double number;     // Float
    };
    uint32_t size;  // the length of the text
    uint32_t end;   // Array, Object: the index of the token after the container's last one
    Kind kind;
  };
  struct Member {
    const char* key;
    uint32_t size;
    uint32_t value;  // the token index of its value
  };
  // The keys of an object of scalars written straight, for a later line of the same keys in the
  // same order: what they take in compact text, and what they become in the writer's form in
  // ascending order, each with what comes before it (a comma, a line break).
  struct Shape {
    bool ready = false;
    bool pretty = false;
    bool quoted = false;
    size_t depth = 0;
    std::string text;               // '{' "k0" ':', then ',' "k1" ':' and so on
    std::vector<uint32_t> text_at;  // where each member's part of `text` begins, and its end
    std::vector<uint32_t> order;    // the members in ascending order of their keys
    std::string written;            // the written keys in that order, then the closing text
    std::vector<uint32_t> written_at;
  };

  // Reads the text into tokens_; false when it is not in the shapes written straight.
  bool scan(std::string_view text);
  bool scan_value(uint32_t depth);
  // A string, number, true, false or null at at_ into `t`.
  bool scan_scalar(Token& t);
  bool scan_string(const char*& content, uint32_t& size, bool& escaped);
  bool scan_number(Token& t);
  void skip_ws();
  Token& push(Kind kind) {
    Token& t = tokens_[count_++];
    t.kind = kind;
    return t;
  }
  // What may follow the closing brace of a line relay_shaped writes: nothing (the text is the
  // line), its line feed (a carriage return before it), or that or the end of the text.
  enum class Ending : uint8_t { End, LineFeed, LineFeedOrEnd };
  // Writes the line at the start of the text when it is an object of the shape's keys, in its
  // order, with scalar values and no white space, followed by `ending`: each value is read and
  // written in the writer's form to values_text_ in one pass, then the keys and values go out in
  // the written order. Returns the bytes taken, its line ending with them; 0, with nothing
  // written, when the line is not such an object or holds a value it leaves to the tokens.
  template <bool Quoted>
  size_t relay_shaped(const Shape& shape, std::string_view text, TextWriter& out, Ending ending);
  // The same by the first of the kept shapes that takes the line, which is then tried first.
  template <bool Quoted>
  size_t relay_kept_shapes(std::string_view text, TextWriter& out, Ending ending);
  // Keeps the keys of tokens_ as a shape when they are an object of scalars, each key once.
  void learn_shape(bool pretty, bool quoted, size_t depth);

  // Writes the token at `index` (and its contents) at `p` in the writer's form for nesting
  // `depth`, sets `index` to the token after it and returns the end of what it wrote.
  template <bool Pretty, bool Quoted>
  char* emit(uint32_t& index, size_t depth, char* p);
  template <bool Pretty, bool Quoted>
  char* emit_object(uint32_t& index, size_t depth, char* p);
  // A string, number, true, false or null.
  template <bool Quoted>
  char* emit_scalar(const Token& t, char* p);
  // Sets breaks_ to a line feed in the writer's form and the indentation of `levels` levels.
  void prepare_breaks(bool quoted, size_t levels);

  const char* begin_ = nullptr;  // the text being read: from begin_ to end_, at at_
  const char* at_ = nullptr;
  const char* end_ = nullptr;
  std::vector<Token> tokens_;
  uint32_t count_ = 0;
  // The shapes of the last few kinds of line written straight, the one used last first; those
  // kept come before those not.
  static constexpr size_t kShapes = 4;
  std::array<Shape, kShapes> shapes_;
  std::string values_text_;  // the values of a line of the shape, written, in text order
  std::vector<uint32_t> value_at_;  // where each of them begins in values_text_, and its end
  std::vector<Member> members_;
  std::string breaks_;
  bool breaks_quoted_ = false;
  std::string scratch_;
};

}  // namespace marrowby_mcp
