#pragma once
// JSON for the whole project. Values are nlohmann::json (sorted keys, for free-form maps) or
// nlohmann::ordered_json (records with a declared key order). Parsing goes through our own reader so that
// every layer reports faults in one wording ("expected value at line 1 column 1", "EOF while parsing an
// object", "trailing characters", "recursion limit exceeded"), and so that record readers can see
// repeated keys and positions (see record.h).
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace marrowby_json {

struct Error {
  std::string message;
  std::optional<std::pair<size_t, size_t>> position;  // line, column; both from 1 (column 0: empty input)

  // The message, followed by " at line L column C" when a position is known.
  std::string to_string() const;
};

struct Position {
  size_t line = 0;
  size_t column = 0;
};

// A parsed value that remembers where it ended and keeps every object member in document order,
// repeated keys included.
struct Node {
  enum class Kind { Null, Bool, UInt, Int, Float, String, Array, Object };
  struct Member;

  Kind kind = Kind::Null;
  bool boolean = false;
  uint64_t uint = 0;   // Kind::UInt: a non-negative integer
  int64_t sint = 0;    // Kind::Int: a negative integer
  double number = 0;   // Kind::Float
  std::string string;  // Kind::String
  std::vector<Node> items;
  std::vector<Member> members;
  std::optional<Position> end;  // last byte of the value in the source text; none for converted values

  bool is_null() const { return kind == Kind::Null; }
};

struct Node::Member {
  std::string key;
  std::optional<Position> key_end;
  Node value;
};

// Nesting deeper than this many arrays/objects fails with "recursion limit exceeded".
inline constexpr size_t kMaxDepth = 128;

// Parses into Nodes that remember where each value ends, for the strict record readers. A Node is
// far larger than the value it holds: meant for record files, not for arbitrary large documents.
std::expected<Node, Error> parse_tree(std::string_view text);

// Parses into a sorted map value in one pass, building the value in place; for a repeated key the
// last one wins. Peak memory stays within a small multiple of the resulting value's own size, and
// an error's position is worked out only when there is an error. Allocation failure throws
// std::bad_alloc.
std::expected<nlohmann::json, Error> parse(std::string_view text);

// Empties a value and leaves null, taking no memory. nlohmann's own destructor takes a second array
// as long as a large array or object it destroys, and ends the process when that memory is not to be
// had; a value that may be large (a parsed request) goes through here instead.
void dispose(nlohmann::json& value) noexcept;

Node to_node(const nlohmann::json& value);
nlohmann::json to_json(const Node& node);

// Two-space indentation, no trailing line feed; text with invalid UTF-8 is written with U+FFFD.
// Layout as nlohmann's own dump, except that a floating-point number is always written with the
// fewest digits that read back as the same double (nlohmann's printer sometimes gives 17 where 16
// or fewer do: 2.7498223999999998 for 2.7498224).
std::string dump_pretty(const nlohmann::json& value);
std::string dump_pretty(const nlohmann::ordered_json& value);
// One line, no spaces.
std::string dump_compact(const nlohmann::json& value);
std::string dump_compact(const nlohmann::ordered_json& value);

}  // namespace marrowby_json
