#pragma once
// The JSON grammar, read in one pass straight into the caller's value type. A builder decides what
// a value is (an nlohmann::json, a positioned Node) and whether end positions are recorded; the
// parser only walks the text. Line feeds are counted only when the builder records positions
// (incrementally, as white space is skipped); an error's line and column are found by scanning the
// text once, when the error happens. Nesting is bounded by kMaxDepth, so the recursion depth is
// too.
#include <locale.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "marrowby_json/json.h"
#include "marrowby_json/utf8.h"
#include "string_bytes.h"

namespace marrowby_json::detail {

// Line and column (both from 1) of the byte at `index`; column 0 on empty input. Scans the text.
inline Position position_in(std::string_view s, size_t index) {
  if (s.empty()) return Position{1, 0};
  if (index >= s.size()) index = s.size() - 1;
  const char* begin = s.data();
  const size_t line = 1 + static_cast<size_t>(std::count(begin, begin + index, '\n'));
  const void* last_nl = ::memrchr(begin, '\n', index);
  const size_t column =
      last_nl == nullptr ? index + 1
                         : index - static_cast<size_t>(static_cast<const char*>(last_nl) - begin);
  return Position{line, column};
}

// strtod in the "C" locale, whatever locale the process runs in (a decimal comma would cut "1.5").
inline double c_locale_strtod(const std::string& text) {
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return ::strtod_l(text.c_str(), nullptr, c_locale);
}

// Builder concept (all static members of B):
//   using Value; static constexpr bool kPositions;
//   set_null/set_bool/set_uint/set_int/set_float(Value&, ...), std::string& set_string(Value&),
//   begin_array(Value&), Value& push_item(Value& array), begin_object(Value&),
//   Value& add_member(Value& object, std::string&& key, Position key_end),
//   mark_end(Value&, Position)   (called only when kPositions)
template <class B>
class Parser {
 public:
  using Value = typename B::Value;

  explicit Parser(std::string_view text) : s_(text) {}

  std::expected<void, Error> run(Value& root) {
    skip_ws();
    if (!value(root, 0)) return std::unexpected(std::move(error_));
    skip_ws();
    if (i_ < s_.size()) {
      fail("trailing characters", i_);
      return std::unexpected(std::move(error_));
    }
    return {};
  }

 private:
  // Position of a byte after the last line feed skipped; valid for the last byte of any value,
  // which is never a line feed. Only meaningful when B::kPositions.
  Position tracked(size_t index) const { return Position{line_, index - line_start_ + 1}; }

  void end_value(Value& v) {
    if constexpr (B::kPositions) B::mark_end(v, tracked(i_ - 1));
  }

  bool fail(const char* message, size_t index) {
    const Position p = position_in(s_, index);
    error_ = Error{message, std::make_pair(p.line, p.column)};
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
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\r') {
        ++i_;
      } else if (c == '\n') {
        ++i_;
        if constexpr (B::kPositions) {
          ++line_;
          line_start_ = i_;
        }
      } else {
        return;
      }
    }
  }

  bool value(Value& out, size_t depth) {
    if (i_ >= s_.size()) return fail_eof("EOF while parsing a value");
    switch (s_[i_]) {
      case 'n':
        if (!literal("null")) return false;
        B::set_null(out);
        break;
      case 't':
        if (!literal("true")) return false;
        B::set_bool(out, true);
        break;
      case 'f':
        if (!literal("false")) return false;
        B::set_bool(out, false);
        break;
      case '"':
        if (!string(B::set_string(out))) return false;
        break;
      case '[':
        return array(out, depth + 1);
      case '{':
        return object(out, depth + 1);
      default:
        if (s_[i_] == '-' || (s_[i_] >= '0' && s_[i_] <= '9')) {
          if (!number(out)) return false;
          break;
        }
        return fail("expected value", i_);
    }
    end_value(out);
    return true;
  }

  bool literal(std::string_view word) {
    for (size_t k = 0; k < word.size(); ++k) {
      if (i_ + k >= s_.size()) {
        i_ = s_.size();
        return fail_eof("EOF while parsing a value");
      }
      if (s_[i_ + k] != word[k]) return fail("expected ident", i_ + k);
    }
    i_ += word.size();
    return true;
  }

  bool digit_at(size_t k) const { return k < s_.size() && s_[k] >= '0' && s_[k] <= '9'; }

  bool number(Value& out) {
    const size_t start = i_;
    const bool negative = s_[i_] == '-';
    if (negative) {
      ++i_;
      if (i_ >= s_.size()) return fail_eof("EOF while parsing a value");
    }
    // Integer part, accumulated as it is scanned; `overflow` once it no longer fits 64 bits.
    uint64_t magnitude = 0;
    bool overflow = false;
    if (s_[i_] == '0') {
      ++i_;
      if (digit_at(i_)) return fail("invalid number", i_);
    } else if (s_[i_] >= '1' && s_[i_] <= '9') {
      while (digit_at(i_)) {
        const uint64_t d = static_cast<uint64_t>(s_[i_] - '0');
        if (magnitude > (UINT64_MAX - d) / 10) overflow = true;
        magnitude = magnitude * 10 + d;
        ++i_;
      }
    } else {
      return fail("invalid number", i_);
    }
    bool is_float = false;
    if (i_ < s_.size() && s_[i_] == '.') {
      is_float = true;
      ++i_;
      if (i_ >= s_.size()) return fail_eof("EOF while parsing a value");
      if (!digit_at(i_)) return fail("invalid number", i_);
      while (digit_at(i_)) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= s_.size()) return fail_eof("EOF while parsing a value");
      if (!digit_at(i_)) return fail("invalid number", i_);
      while (digit_at(i_)) ++i_;
    }
    if (!is_float && !overflow) {
      if (!negative) {
        B::set_uint(out, magnitude);
        return true;
      }
      if (magnitude == 0) {  // "-0" is the integer 0
        B::set_uint(out, 0);
        return true;
      }
      if (magnitude <= static_cast<uint64_t>(INT64_MAX) + 1) {
        B::set_int(out, static_cast<int64_t>(0 - magnitude));
        return true;
      }
    }
    // A fraction, an exponent or an integer beyond 64 bits: a floating-point number.
    const char* first = s_.data() + start;
    const char* last = s_.data() + i_;
    double d = 0;
    const auto [ptr, ec] = std::from_chars(first, last, d);
    if (ec == std::errc::result_out_of_range) {
      // Too large is an error; too small becomes 0 or a subnormal, as strtod gives it.
      d = c_locale_strtod(std::string(first, last));
      if (d == HUGE_VAL || d == -HUGE_VAL) return fail("number out of range", i_ - 1);
    } else if (ec != std::errc() || ptr != last) {
      return fail("invalid number", start);
    }
    B::set_float(out, d);
    return true;
  }

  bool hex4(uint32_t& v) {
    v = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= s_.size()) return fail_eof("EOF while parsing a string");
      const char c = s_[i_];
      uint32_t d;
      if (c >= '0' && c <= '9') {
        d = static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return fail("invalid escape", i_);
      }
      v = v * 16 + d;
      ++i_;
    }
    return true;
  }

  bool escape(std::string& out) {
    ++i_;  // the backslash
    if (i_ >= s_.size()) return fail_eof("EOF while parsing a string");
    const char e = s_[i_++];
    switch (e) {
      case '"':
        out += '"';
        return true;
      case '\\':
        out += '\\';
        return true;
      case '/':
        out += '/';
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        break;
      default:
        return fail("invalid escape", i_ - 1);
    }
    uint32_t cp;
    if (!hex4(cp)) return false;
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
    return true;
  }

  // Reads a string (at its opening quote) into `out`. Runs of plain characters, UTF-8 sequences
  // included, are copied in one piece; plain ASCII is skipped eight bytes at a time.
  bool string(std::string& out) {
    ++i_;  // opening quote
    for (;;) {
      const size_t run = i_;
      while (i_ < s_.size()) {
        if (s_.size() - i_ >= 8 && plain_ascii8(s_.data() + i_)) {
          i_ += 8;
          continue;
        }
        const unsigned char c = static_cast<unsigned char>(s_[i_]);
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
          ++i_;
        } else if (c >= 0x80) {
          size_t pos = i_;
          if (!utf8::decode(s_, pos)) {
            out.append(s_.data() + run, i_ - run);
            return fail("invalid unicode code point", i_);
          }
          i_ = pos;
        } else {
          break;
        }
      }
      out.append(s_.data() + run, i_ - run);
      if (i_ >= s_.size()) return fail_eof("EOF while parsing a string");
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c == '\\') {
        if (!escape(out)) return false;
        continue;
      }
      return fail("control character (\\u0000-\\u001F) found while parsing a string", i_);
    }
  }

  // After an element of a list or an object: `closed` at the closing bracket, otherwise past the
  // comma and the white space before the next element.
  bool next_element(char close, const char* eof_message, const char* expected, bool& closed) {
    skip_ws();
    if (i_ >= s_.size()) return fail_eof(eof_message);
    closed = s_[i_] == close;
    if (closed) return true;
    if (s_[i_] != ',') return fail(expected, i_);
    ++i_;
    skip_ws();
    if (i_ >= s_.size()) return fail_eof("EOF while parsing a value");
    if (s_[i_] == close) return fail("trailing comma", i_);
    return true;
  }

  bool array(Value& out, size_t depth) {
    if (depth >= kMaxDepth) return fail("recursion limit exceeded", i_);
    B::begin_array(out);
    ++i_;
    skip_ws();
    if (i_ >= s_.size()) return fail_eof("EOF while parsing a list");
    for (bool closed = s_[i_] == ']'; !closed;) {
      if (!value(B::push_item(out), depth)) return false;
      if (!next_element(']', "EOF while parsing a list", "expected `,` or `]`", closed))
        return false;
    }
    ++i_;
    end_value(out);
    return true;
  }

  bool object(Value& out, size_t depth) {
    if (depth >= kMaxDepth) return fail("recursion limit exceeded", i_);
    B::begin_object(out);
    ++i_;
    skip_ws();
    if (i_ >= s_.size()) return fail_eof("EOF while parsing an object");
    for (bool closed = s_[i_] == '}'; !closed;) {
      if (s_[i_] != '"') return fail("key must be a string", i_);
      std::string key;
      if (!string(key)) return false;
      Position key_end{};
      if constexpr (B::kPositions) key_end = tracked(i_ - 1);
      skip_ws();
      if (i_ >= s_.size()) return fail_eof("EOF while parsing an object");
      if (s_[i_] != ':') return fail("expected `:`", i_);
      ++i_;
      skip_ws();
      if (!value(B::add_member(out, std::move(key), key_end), depth)) return false;
      if (!next_element('}', "EOF while parsing an object", "expected `,` or `}`", closed))
        return false;
    }
    ++i_;
    end_value(out);
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
  size_t line_ = 1;        // line of the byte at i_ (kPositions only)
  size_t line_start_ = 0;  // offset of that line's first byte (kPositions only)
  Error error_;
};

}  // namespace marrowby_json::detail
