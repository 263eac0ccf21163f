/*
 * Reads JSON text by recursive descent into a tree of Nodes, and converts between Nodes and
 * nlohmann values. parse() runs parse_tree() and then to_json(), so both report the same faults at
 * the same positions. The parser's methods share one cursor, i_: a value method is entered with it
 * on the value's first byte and leaves it just past the last. A fault is stored in error_ and
 * passed up as false through every level to run(), which returns it. The dump functions leave the
 * layout to nlohmann.
 */
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "marrowby_json/json.h"
#include "marrowby_json/utf8.h"

namespace marrowby_json {
namespace {

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {
    // Line feed offsets are gathered once, in ascending order, so that position_of() can search
    // them by halves. It is asked for the end of every value and key, and counting lines from the
    // start each time would make long texts slow.
    for (size_t k = 0; k < s_.size(); ++k) {
      if (s_[k] == '\n') newlines_.push_back(k);
    }
  }

  std::expected<Node, Error> run() {
    Node root;
    skip_ws();
    if (!value(root, 0)) return std::unexpected(std::move(error_));
    skip_ws();
    // One value makes up the whole text; for "1 2" the fault is at the 2.
    if (i_ < s_.size()) return fail_at("trailing characters", i_);
    return root;
  }

 private:
  // Position of the byte at `index` (1-based line and column).
  Position position_of(size_t index) const {
    if (s_.empty()) return Position{1, 0};
    // An index past the end counts as the last byte.
    if (index >= s_.size()) index = s_.size() - 1;
    // Newlines strictly before `index`.
    const auto it = std::lower_bound(newlines_.begin(), newlines_.end(), index);
    const size_t line = static_cast<size_t>(it - newlines_.begin()) + 1;
    const size_t column = it == newlines_.begin() ? index + 1 : index - *(it - 1);
    return Position{line, column};
  }

  // Error at the byte at `index`.
  std::unexpected<Error> fail_at(std::string message, size_t index) {
    Position p = position_of(index);
    return std::unexpected(Error{std::move(message), std::make_pair(p.line, p.column)});
  }
  // Always returns false, so a caller can record the fault and give up in one statement.
  bool fail(std::string message, size_t index) {
    error_ = fail_at(std::move(message), index).error();
    return false;
  }
  // Error at the end of input: positioned on the last byte read.
  bool fail_eof(const char* message) {
    if (s_.empty()) {
      error_ = Error{message, std::make_pair(size_t{1}, size_t{0})};
      return false;
    }
    return fail(message, s_.size() - 1);
  }

  void skip_ws() {
    // Just the four white-space bytes JSON allows; a no-break space, for instance, is refused as
    // the start of a value.
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r')) {
      ++i_;
    }
  }

  // Call it once i_ has moved past the value: the byte before i_ is then the value's last.
  void mark_end(Node& n) { n.end = position_of(i_ - 1); }

  // `depth` is the number of arrays and objects already open around this value; scalars ignore it.
  bool value(Node& out, size_t depth) {
    if (i_ >= s_.size()) return fail_eof("EOF while parsing a value");
    switch (s_[i_]) {
      case 'n': return literal("null", out, Node::Kind::Null, false);
      case 't': return literal("true", out, Node::Kind::Bool, true);
      case 'f': return literal("false", out, Node::Kind::Bool, false);
      case '"':
        out.kind = Node::Kind::String;
        if (!string(out.string)) return false;
        mark_end(out);
        return true;
      case '[': return array(out, depth + 1);
      case '{': return object(out, depth + 1);
      default:
        if (s_[i_] == '-' || (s_[i_] >= '0' && s_[i_] <= '9')) return number(out);
        return fail("expected value", i_);
    }
  }

  // Compares byte by byte to place the fault exactly: "nul" fails as end of input, "nulx" at the
  // x. "nullx" passes here, and the caller then refuses the x as it looks for what may follow a
  // value.
  bool literal(std::string_view word, Node& out, Node::Kind kind, bool b) {
    for (size_t k = 0; k < word.size(); ++k) {
      if (i_ + k >= s_.size()) {
        i_ = s_.size();
        return fail_eof("EOF while parsing a value");
      }
      if (s_[i_ + k] != word[k]) return fail("expected ident", i_ + k);
    }
    i_ += word.size();
    out.kind = kind;
    out.boolean = b;
    mark_end(out);
    return true;
  }

  // Checks the JSON grammar by hand before converting, since strtoll and strtod accept more than
  // JSON does, such as leading zeros or "inf".
  bool number(Node& out) {
    const size_t start = i_;
    bool negative = false;
    if (s_[i_] == '-') {
      negative = true;
      ++i_;
      if (i_ >= s_.size()) return fail_eof("EOF while parsing a value");
    }
    if (s_[i_] == '0') {
      ++i_;
      // A leading zero stands alone: "01" fails at the 1, while "0.1" and "0e1" go on below.
      if (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') return fail("invalid number", i_);
    } else if (s_[i_] >= '1' && s_[i_] <= '9') {
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    } else {
      return fail("invalid number", i_);
    }
    // A fraction or an exponent makes the number a Float even when its value is whole: 1.0 and 1e2
    // never become integers.
    bool is_float = false;
    if (i_ < s_.size() && s_[i_] == '.') {
      is_float = true;
      ++i_;
      if (i_ >= s_.size()) return fail_eof("EOF while parsing a value");
      if (!(s_[i_] >= '0' && s_[i_] <= '9')) return fail("invalid number", i_);
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= s_.size()) return fail_eof("EOF while parsing a value");
      if (!(s_[i_] >= '0' && s_[i_] <= '9')) return fail("invalid number", i_);
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    // The copy supplies the terminating zero the C functions need, which a string_view does not
    // promise.
    const std::string text(s_.substr(start, i_ - start));
    if (!is_float) {
      // These functions set errno on overflow but do not clear it on success, so an old value
      // would look like an overflow.
      errno = 0;
      if (negative) {
        long long v = std::strtoll(text.c_str(), nullptr, 10);
        if (errno == 0) {
          out.kind = v == 0 ? Node::Kind::UInt : Node::Kind::Int;  // "-0" is the integer 0
          out.sint = v;
          out.uint = 0;
          mark_end(out);
          return true;
        }
      } else {
        unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
        if (errno == 0) {
          out.kind = Node::Kind::UInt;
          out.uint = v;
          mark_end(out);
          return true;
        }
      }
      // Too large for a 64-bit integer: held as a floating-point number.
    }
    // Reached by an integer too: 18446744073709551616 is one above the uint64_t range and is held
    // as about 1.8446744073709552e19.
    const double d = std::strtod(text.c_str(), nullptr);
    // 1e400 overflows to infinity, which JSON cannot express, so it fails at its last digit. A
    // number too small for a double is not refused.
    if (std::isinf(d)) return fail("number out of range", i_ - 1);
    out.kind = Node::Kind::Float;
    out.number = d;
    mark_end(out);
    return true;
  }

  // Reads exactly four hex digits at i_ and moves past them: "00e9" gives 0xE9.
  bool hex4(uint32_t& v) {
    v = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= s_.size()) return fail_eof("EOF while parsing a string");
      const char c = s_[i_];
      uint32_t d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return fail("invalid escape", i_);
      v = v * 16 + d;
      ++i_;
    }
    return true;
  }

  // Decodes a string or a key; i_ must be on the opening quote and ends up past the closing one.
  // `out` holds the decoded text, and only part of it after a fault.
  bool string(std::string& out) {
    ++i_;  // opening quote
    out.clear();
    for (;;) {
      if (i_ >= s_.size()) return fail_eof("EOF while parsing a string");
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      // Raw control characters, a line feed or tab among them, must be written as escapes.
      if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string", i_);
      if (c == '\\') {
        ++i_;
        if (i_ >= s_.size()) return fail_eof("EOF while parsing a string");
        const char e = s_[i_++];
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            uint32_t cp;
            if (!hex4(cp)) return false;
            // The second half of a surrogate pair cannot come first.
            if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape", i_ - 1);
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
                if (i_ >= s_.size()) return fail_eof("EOF while parsing a string");
                return fail("unexpected end of hex escape", i_);
              }
              i_ += 2;
              uint32_t lo;
              if (!hex4(lo)) return false;
              if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape", i_ - 1);
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            }
            utf8::append(out, cp);
            break;
          }
          default:
            return fail("invalid escape", i_ - 1);
        }
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++i_;
        continue;
      }
      size_t pos = i_;
      // Decoding a copy of the cursor leaves i_ on the sequence's first byte, where the fault is
      // reported if it is invalid. Valid bytes are copied as they are.
      if (!utf8::decode(s_, pos)) return fail("invalid unicode code point", i_);
      out.append(s_.substr(i_, pos - i_));
      i_ = pos;
    }
  }

  bool array(Node& out, size_t depth) {
    // Bounds the recursion and with it the stack used. The outermost container has depth 1, so 127
    // nested ones pass and the 128th fails at its opening bracket.
    if (depth >= kMaxDepth) return fail("recursion limit exceeded", i_);
    out.kind = Node::Kind::Array;
    ++i_;
    skip_ws();
    if (i_ >= s_.size()) return fail_eof("EOF while parsing a list");
    if (s_[i_] == ']') {
      ++i_;
      mark_end(out);
      return true;
    }
    for (;;) {
      out.items.emplace_back();
      // The item is filled in place; nested calls grow only the item's own vectors, so the
      // reference stays valid.
      if (!value(out.items.back(), depth)) return false;
      skip_ws();
      if (i_ >= s_.size()) return fail_eof("EOF while parsing a list");
      if (s_[i_] == ']') {
        ++i_;
        mark_end(out);
        return true;
      }
      if (s_[i_] != ',') return fail("expected `,` or `]`", i_);
      ++i_;
      skip_ws();
      if (i_ >= s_.size()) return fail_eof("EOF while parsing a value");
      // Caught here, because value() would otherwise report "[1,]" as "expected value".
      if (s_[i_] == ']') return fail("trailing comma", i_);
    }
  }

  bool object(Node& out, size_t depth) {
    if (depth >= kMaxDepth) return fail("recursion limit exceeded", i_);
    out.kind = Node::Kind::Object;
    ++i_;
    skip_ws();
    if (i_ >= s_.size()) return fail_eof("EOF while parsing an object");
    if (s_[i_] == '}') {
      ++i_;
      mark_end(out);
      return true;
    }
    for (;;) {
      // i_ is within the text on every pass: the end was checked before the loop and again after
      // each comma.
      if (s_[i_] != '"') return fail("key must be a string", i_);
      Node::Member m;
      if (!string(m.key)) return false;
      // The position of the key's closing quote.
      m.key_end = position_of(i_ - 1);
      skip_ws();
      if (i_ >= s_.size()) return fail_eof("EOF while parsing an object");
      if (s_[i_] != ':') return fail("expected `:`", i_);
      ++i_;
      skip_ws();
      if (!value(m.value, depth)) return false;
      // Stored even when the key came before; record readers need to see the repeat to refuse it.
      out.members.push_back(std::move(m));
      skip_ws();
      if (i_ >= s_.size()) return fail_eof("EOF while parsing an object");
      if (s_[i_] == '}') {
        ++i_;
        mark_end(out);
        return true;
      }
      if (s_[i_] != ',') return fail("expected `,` or `}`", i_);
      ++i_;
      skip_ws();
      if (i_ >= s_.size()) return fail_eof("EOF while parsing a value");
      if (s_[i_] == '}') return fail("trailing comma", i_);
    }
  }

  std::string_view s_;
  std::vector<size_t> newlines_;
  size_t i_ = 0;
  // Means something only after a method has returned false.
  Error error_;
};

}  // namespace

std::string Error::to_string() const {
  if (!position) return message;
  return fmt::format("{} at line {} column {}", message, position->first, position->second);
}

std::expected<Node, Error> parse_tree(std::string_view text) { return Parser(text).run(); }

nlohmann::json to_json(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null: return nullptr;
    case Node::Kind::Bool: return n.boolean;
    case Node::Kind::UInt: return n.uint;
    case Node::Kind::Int: return n.sint;
    case Node::Kind::Float: return n.number;
    case Node::Kind::String: return n.string;
    case Node::Kind::Array: {
      nlohmann::json a = nlohmann::json::array();
      for (const Node& item : n.items) a.push_back(to_json(item));
      return a;
    }
    case Node::Kind::Object: {
      nlohmann::json o = nlohmann::json::object();
      // operator[] creates or overwrites, so of a repeated key the last value remains, and the map
      // sorts the keys.
      for (const Node::Member& m : n.members) o[m.key] = to_json(m.value);
      return o;
    }
  }
  return nullptr;
}

Node to_node(const nlohmann::json& v) {
  Node n;
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: n.kind = Node::Kind::Null; break;
    case nlohmann::json::value_t::boolean: n.kind = Node::Kind::Bool; n.boolean = v.get<bool>(); break;
    case nlohmann::json::value_t::number_unsigned:
      n.kind = Node::Kind::UInt;
      n.uint = v.get<uint64_t>();
      break;
    case nlohmann::json::value_t::number_integer: {
      const int64_t i = v.get<int64_t>();
      // Sign decides the kind, not the stored type, so equal numbers get equal kinds whether built
      // in code or read from text.
      if (i >= 0) {
        n.kind = Node::Kind::UInt;
        n.uint = static_cast<uint64_t>(i);
      } else {
        n.kind = Node::Kind::Int;
        n.sint = i;
      }
      break;
    }
    case nlohmann::json::value_t::number_float: n.kind = Node::Kind::Float; n.number = v.get<double>(); break;
    case nlohmann::json::value_t::string: n.kind = Node::Kind::String; n.string = v.get<std::string>(); break;
    case nlohmann::json::value_t::binary: n.kind = Node::Kind::Null; break;
    case nlohmann::json::value_t::array:
      n.kind = Node::Kind::Array;
      for (const auto& item : v) n.items.push_back(to_node(item));
      break;
    case nlohmann::json::value_t::object:
      n.kind = Node::Kind::Object;
      for (auto it = v.begin(); it != v.end(); ++it) {
        // Members come in the map's key order, each key once, and without positions.
        n.members.push_back(Node::Member{it.key(), std::nullopt, to_node(it.value())});
      }
      break;
  }
  return n;
}

// The whole tree exists beside the result until the conversion is done. Repeated keys are settled
// in to_json(), not while reading.
std::expected<nlohmann::json, Error> parse(std::string_view text) {
  auto tree = parse_tree(text);
  if (!tree) return std::unexpected(std::move(tree.error()));
  return to_json(*tree);
}

std::string dump_pretty(const nlohmann::json& v) {
  return v.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}
std::string dump_pretty(const nlohmann::ordered_json& v) {
  return v.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
std::string dump_compact(const nlohmann::json& v) {
  // An indent of -1 selects nlohmann's one-line form; 0 would still break lines.
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
std::string dump_compact(const nlohmann::ordered_json& v) {
  return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace marrowby_json
