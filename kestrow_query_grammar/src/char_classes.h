// Character classes of the query grammar and the UTF-8 decoding under them.
//
// Only multispace (space, tab, line feed, carriage return) separates parts of a query; the other
// Unicode White_Space characters merely end words. Input is checked to be valid UTF-8 before any
// rule runs, so decode_at never sees a broken sequence.
#pragma once

#include <cstddef>
#include <string_view>

namespace kestrow_query_grammar::query_grammar::detail {

struct CodePoint {
  char32_t value = 0;
  size_t len = 0;  // bytes taken in the input
};

bool is_valid_utf8(std::string_view text);

// The code point that starts at text[pos]; pos < text.size() and text is valid UTF-8.
inline CodePoint decode_at(std::string_view text, size_t pos) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  auto cont = [&](size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(text[pos + i]) & 0x3f);
  };
  if (b0 < 0x80) return {b0, 1};
  if (b0 < 0xe0) return {(static_cast<char32_t>(b0 & 0x1f) << 6) | cont(1), 2};
  if (b0 < 0xf0) return {(static_cast<char32_t>(b0 & 0x0f) << 12) | (cont(1) << 6) | cont(2), 3};
  return {(static_cast<char32_t>(b0 & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3), 4};
}

constexpr bool is_multispace(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

constexpr bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

constexpr bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }

// True when c is one of the ASCII characters of `set`.
constexpr bool in_ascii_set(char32_t c, std::string_view set) {
  return c < 0x80 && set.find(static_cast<char>(c)) != std::string_view::npos;
}

// "+", "^", grave accent, ":", "{", "}", quotation mark, "[", "]", "(", ")", "!", backslash, "*",
// space.
constexpr bool is_field_name_special(char32_t c) { return in_ascii_set(c, "+^`:{}\"[]()!\\* "); }

constexpr bool is_word_start(char32_t c) {
  return !is_unicode_whitespace(c) && !in_ascii_set(c, "\"()-:[]^`{}");
}

// Like a word start, but "-" and the grave accent are allowed.
constexpr bool is_word_continuation(char32_t c) {
  return !is_unicode_whitespace(c) && !in_ascii_set(c, "\"():[]^{}");
}

constexpr bool is_bound_start(char32_t c) {
  return !is_unicode_whitespace(c) && !in_ascii_set(c, "\"()[]`{}");
}

constexpr bool is_bound_continuation(char32_t c) {
  return !is_unicode_whitespace(c) && !in_ascii_set(c, "\"()[]{}");
}

constexpr bool is_keyword(std::string_view word) {
  return word == "AND" || word == "OR" || word == "NOT" || word == "IN";
}

}  // namespace kestrow_query_grammar::query_grammar::detail
