#pragma once
// A JSON writer that appends text to a string as values are handed to it, without building a value
// first. Its output is byte for byte that of dump_pretty / dump_compact (json.h): nlohmann's layout
// (two-space indentation, ": " after a key, "[]" and "{}" for empty containers, no final line
// feed), nlohmann's string escapes (\" \\ \b \f \n \r \t, other characters below U+0020 as \u00xx,
// everything else as its own UTF-8 bytes, invalid UTF-8 as U+FFFD) and the shortest numbers.
//
// A quoted writer writes the same text as the content of a JSON string in an enclosing document:
// every byte it produces is escaped once more as it is written (a quote as \", a line feed as \n),
// so a document can be written straight into the string field of another one in the same buffer.
//
// The caller keeps the structure sound: key() before each member's value, one value at the top,
// every container closed. Keys are written in the order given.
#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace marrowby_json {

namespace detail {

// A comma, then a line feed, escaped or not, and the indentation of up to kBreakDepth levels
// after it.
inline constexpr size_t kBreakDepth = 30;
constexpr std::array<char, 3 + 2 * kBreakDepth> make_break(bool quoted) {
  std::array<char, 3 + 2 * kBreakDepth> text{};
  for (char& c : text) c = ' ';
  text[0] = ',';
  if (quoted) {
    text[1] = '\\';
    text[2] = 'n';
  } else {
    text[1] = '\n';
  }
  return text;
}
inline constexpr auto kBreak = make_break(false);
inline constexpr auto kQuotedBreak = make_break(true);

}  // namespace detail

class Writer {
 public:
  enum class Layout : uint8_t { Compact, Pretty };

  explicit Writer(std::string& out, Layout layout = Layout::Compact, bool quoted = false);

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The name of the next member of the open object.
  void key(std::string_view name);

  void null();
  void boolean(bool v);
  void number(uint64_t v);
  void number(int64_t v);
  void number(int v) { number(static_cast<int64_t>(v)); }
  // The fewest digits that read back as the same double; null when not finite.
  void number(double v);
  void string(std::string_view text);
  // A whole value; object members in the value's own order (sorted for nlohmann::json).
  void value(const nlohmann::json& v);
  void value(const nlohmann::ordered_json& v);

  // Opens a string value whose content the caller appends, already escaped, to buffer() (through a
  // quoted writer on the same buffer, or append_escaped()); end_string() closes it.
  void begin_string();
  void end_string();
  // Plain text as it stands: appended unchanged, or, when quoted, escaped as string content.
  void text(std::string_view bytes);

  std::string& buffer() { return out_; }

  // Opens the next value for a caller that lays it out itself, as this writer would: for the
  // nesting depth() and layout, escaped once more when quoted(). It appends the value to the
  // buffer returned.
  std::string& begin_raw_value();
  // The same, but what goes before the value (a comma, a line break and its indentation) is
  // handed to the caller in `before` to write ahead of the value, rather than appended; it stays
  // valid as long as the writer.
  std::string& begin_raw_value(std::string_view& before);
  size_t depth() const { return filled_.size(); }
  bool pretty() const { return pretty_; }
  bool quoted() const { return quoted_; }

 private:
  template <class Json>
  void write_value(const Json& v);
  void before_value();
  void line_break(size_t depth);
  void quote();
  void close(char bracket);
  // A string's text between its quotes, after `before` (a separator) and before `after`, escaped
  // as need be: a text that needs no escape goes out with the rest in one step.
  void put_string(std::string_view before, std::string_view text, std::string_view after);

  std::string& out_;
  bool pretty_;
  bool quoted_;
  bool after_key_ = false;
  // Per open container: a member or element has been written (bytes, not bits: it is asked before
  // every value).
  std::vector<uint8_t> filled_;
};

// Appends `text` escaped as the content of a JSON string (no quotes around it); `twice` escapes the
// result once more, for a string inside a string. Invalid UTF-8 is written as U+FFFD.
void append_escaped(std::string& out, std::string_view text, bool twice = false);

// Kept inline: a caller may write many short values so.
inline std::string& Writer::begin_raw_value(std::string_view& before) {
  before = {};
  const size_t depth = filled_.size();
  if (after_key_ || depth == 0 || depth > detail::kBreakDepth) return begin_raw_value();
  uint8_t& filled = filled_.back();
  const bool comma = filled != 0;
  filled = 1;
  if (!pretty_) {
    before = std::string_view(detail::kBreak.data(), comma ? 1 : 0);
    return out_;
  }
  // The comma, then the line break.
  const size_t size = (quoted_ ? 2 : 1) + 2 * depth;
  const char* const text = (quoted_ ? detail::kQuotedBreak : detail::kBreak).data();
  before = comma ? std::string_view(text, 1 + size) : std::string_view(text + 1, size);
  return out_;
}

}  // namespace marrowby_json
