/*
 * Checks UTF-8 one sequence at a time, the lead byte giving the length and narrowing the range of
 * the second byte.
 */
#include "char_classes.h"

namespace kestrow_query_grammar::query_grammar::detail {

bool is_valid_utf8(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  // The length test comes first, so a sequence cut off by the end of the text fails without a read
  // past it.
  auto is_cont = [&](size_t k) { return k < n && (byte(k) & 0xc0) == 0x80; };
  while (i < n) {
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) {
      i += 1;
    } else if (b0 >= 0xc2 && b0 <= 0xdf) {
      if (!is_cont(i + 1)) return false;
      i += 2;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
      if (!is_cont(i + 1) || !is_cont(i + 2)) return false;
      const unsigned char b1 = byte(i + 1);
      if (b0 == 0xe0 && b1 < 0xa0) return false;  // overlong
      if (b0 == 0xed && b1 > 0x9f) return false;  // surrogate
      i += 3;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
      if (!is_cont(i + 1) || !is_cont(i + 2) || !is_cont(i + 3)) return false;
      const unsigned char b1 = byte(i + 1);
      if (b0 == 0xf0 && b1 < 0x90) return false;  // overlong
      if (b0 == 0xf4 && b1 > 0x8f) return false;  // beyond U+10FFFF
      i += 4;
    } else {
      // Taken by stray continuation bytes, by 0xc0 and 0xc1, which could only begin overlong
      // forms, and by 0xf5 and above.
      return false;
    }
  }
  return true;
}

}  // namespace kestrow_query_grammar::query_grammar::detail
