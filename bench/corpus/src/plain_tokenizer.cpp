#include "bench_corpus/plain_tokenizer.h"

#include <unicode/uchar.h>

namespace bench_corpus {

namespace {

constexpr char32_t kInvalid = 0xFFFD;

// The character at `pos` and its length in bytes; a byte that starts no well-formed UTF-8
// sequence (a stray continuation byte, an overlong form, a surrogate, beyond U+10FFFF, cut short)
// is one invalid character of one byte.
char32_t decode(std::string_view s, size_t pos, size_t& length) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[pos + k]); };
  const unsigned char b0 = byte(0);
  length = 1;
  if (b0 < 0x80) return b0;
  size_t n;
  char32_t c;
  char32_t least;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, c = b0 & 0x1F, least = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, c = b0 & 0x0F, least = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, c = b0 & 0x07, least = 0x10000;
  } else {
    return kInvalid;
  }
  if (pos + n > s.size()) return kInvalid;
  for (size_t k = 1; k < n; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return kInvalid;
    c = (c << 6) | (byte(k) & 0x3F);
  }
  if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return kInvalid;
  length = n;
  return c;
}

bool is_word_character(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  if (c == kInvalid) return false;
  const auto u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  const int8_t category = u_charType(u);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER ||
         category == U_OTHER_NUMBER;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

bool PlainTokenizer::next_run(std::string_view text, size_t& pos) {
  size_t length = 0;
  while (pos < text.size() && !is_word_character(decode(text, pos, length))) pos += length;
  if (pos == text.size()) return false;
  token_.offset_from = pos;
  while (pos < text.size() && is_word_character(decode(text, pos, length))) pos += length;
  token_.offset_to = pos;
  return true;
}

void PlainTokenizer::lower_case(std::string_view word) {
  std::string& out = token_.text;
  out.clear();
  size_t length = 0;
  for (size_t pos = 0; pos < word.size(); pos += length) {
    const char32_t c = decode(word, pos, length);
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c + ('a' - 'A'));
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c == 0x0130) {
      // The one character whose full lower case is two characters: capital I with dot above
      // becomes i and a combining dot above. Every other full mapping is the simple one.
      out += "i\xCC\x87";
    } else {
      append_utf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
    }
  }
}

}  // namespace bench_corpus
