/*
 * Checks, decodes, repairs and encodes UTF-8, and trims Unicode white space from the ends of a
 * text. Two checkers hold the same rules (no overlong forms, no surrogates, nothing above
 * U+10FFFF), so a change to one must be made in the other. valid_length judges a single sequence
 * for decode and to_valid_utf8, and tells how much of a bad one to skip; is_valid_utf8 runs over
 * whole texts and spares good ones the slower repair. The trims build on decode, and nothing is
 * kept between calls.
 */
#include "marrowby_json/utf8.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace marrowby_json::utf8 {
namespace {

// Length of the valid sequence starting at bytes[pos], or 0 when the bytes there are not a valid
// start. `consumed` receives how many bytes form the maximal invalid prefix when invalid (at least
// 1).
size_t valid_length(std::string_view b, size_t pos, size_t& consumed) {
  const auto at = [&](size_t i) -> unsigned { return static_cast<unsigned char>(b[i]); };
  const size_t n = b.size() - pos;
  const unsigned c0 = at(pos);
  consumed = 1;
  if (c0 < 0x80) return 1;
  size_t len;
  // Bounds of the second byte, narrowed below for four lead bytes: E0 from A0 and F0 from 90 shut
  // out overlong forms, ED up to 9F shuts out surrogates, F4 up to 8F ends the range at U+10FFFF.
  unsigned lo = 0x80, hi = 0xBF;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    len = 2;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    len = 3;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    len = 4;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // After a failure, consumed covers the bytes that still fitted: E2 82 41 gives 2, so the 41 is
  // read afresh as a character, while E0 80 gives 1. A sequence cut off by the end of the text
  // counts the bytes that are there.
  for (size_t i = 1; i < len; ++i) {
    if (i >= n) return 0;
    const unsigned c = at(pos + i);
    const unsigned l = i == 1 ? lo : 0x80u;
    const unsigned h = i == 1 ? hi : 0xBFu;
    if (c < l || c > h) return 0;
    consumed = i + 1;
  }
  return len;
}

}  // namespace

// Moves pos past the character on success and leaves it alone otherwise; the end of the text and
// an invalid sequence both give nullopt.
std::optional<char32_t> decode(std::string_view b, size_t& pos) {
  if (pos >= b.size()) return std::nullopt;
  size_t consumed;
  const size_t len = valid_length(b, pos, consumed);
  if (len == 0) return std::nullopt;
  const auto at = [&](size_t i) -> char32_t { return static_cast<unsigned char>(b[pos + i]); };
  char32_t cp;
  switch (len) {
    case 1:
      cp = at(0);
      break;
    case 2:
      cp = ((at(0) & 0x1F) << 6) | (at(1) & 0x3F);
      break;
    case 3:
      cp = ((at(0) & 0x0F) << 12) | ((at(1) & 0x3F) << 6) | (at(2) & 0x3F);
      break;
    default:
      cp = ((at(0) & 0x07) << 18) | ((at(1) & 0x3F) << 12) | ((at(2) & 0x3F) << 6) | (at(3) & 0x3F);
  }
  // The lambda reads through pos by reference, so pos may move only once cp is complete.
  pos += len;
  return cp;
}

namespace {

// The number of bytes from `p` (at most `n`) before the first one from 0x80, sixteen at a time.
size_t ascii_run(const char* p, size_t n) {
  size_t k = 0;
#if defined(__SSE2__)
  for (; n - k >= 16; k += 16) {
    const int high = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k)));
    if (high != 0) return k + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(high)));
  }
#endif
  constexpr uint64_t kHighBits = 0x8080808080808080u;
  for (; n - k >= 8; k += 8) {
    uint64_t word;
    std::memcpy(&word, p + k, sizeof word);
    // The word shows that a high byte is among the eight, not where; the loop below finds it.
    if ((word & kHighBits) != 0) break;
  }
  while (k < n && static_cast<unsigned char>(p[k]) < 0x80) ++k;
  return k;
}

}  // namespace

bool is_valid_utf8(std::string_view b) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data());
  const auto* const end = p + b.size();
  const auto continues = [](unsigned c) { return (c & 0xC0) == 0x80; };
  while (p != end) {
    // Sixty-four, then sixteen bytes at a time up to the next byte from 0x80 (runs of ASCII, the
    // common case of a log, go by whole); that character is then checked where it stands.
#if defined(__SSE2__)
    if (end - p >= 64) {
      const auto* v = reinterpret_cast<const __m128i*>(p);
      const __m128i any = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(v), _mm_loadu_si128(v + 1)),
                                       _mm_or_si128(_mm_loadu_si128(v + 2), _mm_loadu_si128(v + 3)));
      // A high bit in any of the 64 bytes survives the ORs; the sixteen-byte step then locates it.
      if (_mm_movemask_epi8(any) == 0) {
        p += 64;
        continue;
      }
    }
#endif
    if (end - p >= 16) {
      const size_t run = ascii_run(reinterpret_cast<const char*>(p), 16);
      p += run;
      if (run == 16) continue;
    }
    const unsigned c = *p;
    const size_t left = static_cast<size_t>(end - p);
    // ASCII gets here only with fewer than sixteen bytes left; before that, ascii_run has stopped
    // at a byte from 0x80.
    if (c < 0x80) {
      ++p;
    } else if (c < 0xE0) {
      // Stray continuation bytes (80 to BF) fail here too, being below C2. The length is tested
      // before p[1] is read.
      if (c < 0xC2 || left < 2 || !continues(p[1])) return false;
      p += 2;
    } else if (c < 0xF0) {
      if (left < 3 || !continues(p[1]) || !continues(p[2])) return false;
      if ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] > 0x9F)) return false;
      p += 3;
    } else {
      if (c > 0xF4 || left < 4 || !continues(p[1]) || !continues(p[2]) || !continues(p[3]))
        return false;
      if ((c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] > 0x8F)) return false;
      p += 4;
    }
  }
  return true;
}

std::string to_valid_utf8(std::string_view b) {
  if (is_valid_utf8(b)) return std::string(b);
  std::string out;
  out.reserve(b.size() + 8);
  size_t pos = 0;
  while (pos < b.size()) {
    size_t consumed;
    const size_t len = valid_length(b, pos, consumed);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // At least 1, so the loop always advances.
      pos += consumed;
    } else {
      out.append(b.substr(pos, len));
      pos += len;
    }
  }
  return out;
}

// The result is valid UTF-8 only if cp is neither a surrogate nor above U+10FFFF. U+20AC, for
// example, becomes E2 82 AC.
void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

namespace {

// ASCII White_Space: tab to carriage return, and space.
bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

}  // namespace

std::string_view trim_start(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      if (!is_ascii_space(c)) break;
      ++pos;
      continue;
    }
    // Decoding moves a copy, so a character that is not white space, or an invalid byte, stays in
    // the result.
    size_t next = pos;
    auto cp = decode(text, next);
    if (!cp || !is_white_space(*cp)) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    const auto c = static_cast<unsigned char>(text[end - 1]);
    if (c < 0x80) {
      if (!is_ascii_space(c)) break;
      --end;
      continue;
    }
    // Step back to the start of the last code point.
    size_t start = end - 1;
    while (start > 0 && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    size_t pos = start;
    auto cp = decode(text, pos);
    // The decoded character must end exactly at end: in C2 A0 80 the step back reaches C2, but
    // U+00A0 stops one byte short, so the stray 80 ends the trimming.
    if (!cp || pos != end || !is_white_space(*cp)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

}  // namespace marrowby_json::utf8
