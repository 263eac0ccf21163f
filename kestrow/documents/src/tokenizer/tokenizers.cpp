/*
 * Holds the pieces that turn text into index tokens, and a table of named analyzers built from
 * them. The run classifiers decide where a non-ASCII character ends and whether it belongs to a
 * token, sharing one UTF-8 decoder with the lowercasing code. Filters wrap a tokenizer from the
 * inside out, so the innermost one sees each token first. The facet stream emits a path and its
 * ancestors instead of words. Registration and lookup go through one lock-guarded table.
 */
#include "kestrow/documents/tokenizer/tokenizers.h"

#include <libstemmer.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <cstring>
#include <mutex>
#include <stdexcept>

#include "kestrow/documents/tokenizer/text_analyzer.h"

namespace kestrow::documents::tokenizer {
namespace {

// Decodes one UTF-8 character at pos and advances past it. Invalid bytes decode as U+FFFD, one byte
// each.
inline char32_t decode_one(std::string_view s, size_t& pos) {
  // Needs pos < s.size(); the callers here check or guarantee that before decoding.
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  const size_t left = s.size() - pos;
  // The length test comes first, so a sequence cut off by the end of the text reads nothing beyond
  // it and falls to the U+FFFD branch.
  const auto cont = [&](size_t k) {
    return k < left && (static_cast<unsigned char>(s[pos + k]) & 0xC0) == 0x80;
  };
  char32_t cp;
  size_t len;
  // Lead bytes 0xC0 and 0xC1 are left out because they could only encode ASCII in two bytes.
  // Example: C3 A9 gives 3 and 0x29, and (3 << 6) | 0x29 is U+00E9.
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
    cp = b0 & 0x1F;
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
    cp = b0 & 0x0F;
    len = 3;
  } else if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    cp = b0 & 0x07;
    len = 4;
  } else {
    ++pos;
    return 0xFFFD;
  }
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[pos + k]) & 0x3F);
  pos += len;
  return cp;
}

inline bool is_ascii_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

bool is_word_char(char32_t c) {
  if (c < 0x80) return is_ascii_alnum(static_cast<unsigned char>(c));
  // Beyond ASCII, letters count and so do all three number classes, so a superscript two (U+00B2)
  // is a word character. U+FFFD is neither, which makes an undecodable byte end a word.
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  const int8_t type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

RunStep SimpleRuns::non_ascii(std::string_view text, size_t pos) {
  // Decoding moves `pos`, so it has to happen before `pos` is copied into the result.
  const bool in_token = is_word_char(decode_one(text, pos));
  return {pos, in_token};
}

RunStep WhitespaceRuns::non_ascii(std::string_view text, size_t pos) {
  // Called just to move `pos`. The character is part of the token whatever it is, so even a
  // no-break space (U+00A0) does not split.
  decode_one(text, pos);
  return {pos, true};
}

RawTokenStream RawTokenizer::token_stream(std::string_view text) {
  // The text is appended, so the token left from an earlier call must be reset first. The stream
  // points at this member: the tokenizer must outlive it, and a further call overwrites the token
  // it shows.
  token_.reset();
  token_.offset_from = 0;
  token_.offset_to = text.size();
  token_.position = 0;
  token_.position_length = 1;
  token_.text.append(text);
  return RawTokenStream(&token_);
}

void to_lowercase_unicode(std::string_view text, std::string& out) {
  size_t pos = 0;
  // Two UTF-16 units hold any one code point.
  UChar src[2];
  UChar dst[8];
  while (pos < text.size()) {
    const auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      out += static_cast<char>(b >= 'A' && b <= 'Z' ? (b | 0x20) : b);
      ++pos;
      continue;
    }
    const size_t start = pos;
    const char32_t cp = decode_one(text, pos);
    // A genuine U+FFFD in the text takes three bytes, so a length of one identifies an undecodable
    // byte.
    if (cp == 0xFFFD && pos - start == 1) {
      out.append(text.substr(start, 1));  // not valid UTF-8: keep the byte
      continue;
    }
    // Full mapping of the character on its own, so no context rule (final sigma) applies.
    int32_t src_len = 0;
    U16_APPEND_UNSAFE(src, src_len, static_cast<UChar32>(cp));
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = u_strToLower(dst, 8, src, src_len, "", &status);
    // A result too long for `dst` is reported as a failure status; the character is then copied
    // unchanged rather than cut.
    if (U_FAILURE(status) || n > 8) {
      out.append(text.substr(start, pos - start));
      continue;
    }
    // One character may lower to several, as U+0130 does to i plus U+0307, so every code point of
    // the result is encoded back to UTF-8. U+00E9 becomes 0xC0 | 3 and 0x80 | 0x29, which is C3
    // A9.
    for (int32_t k = 0; k < n;) {
      UChar32 c;
      U16_NEXT_UNSAFE(dst, k, c);
      const auto u = static_cast<uint32_t>(c);
      if (u < 0x80) {
        out += static_cast<char>(u);
      } else if (u < 0x800) {
        out += static_cast<char>(0xC0 | (u >> 6));
        out += static_cast<char>(0x80 | (u & 0x3F));
      } else if (u < 0x10000) {
        out += static_cast<char>(0xE0 | (u >> 12));
        out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (u & 0x3F));
      } else {
        out += static_cast<char>(0xF0 | (u >> 18));
        out += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (u & 0x3F));
      }
    }
  }
}

SnowballStemmer::SnowballStemmer(Language) : stemmer_(sb_stemmer_new("english", "UTF_8")) {
  if (stemmer_ == nullptr) throw std::bad_alloc();
}

SnowballStemmer::~SnowballStemmer() { sb_stemmer_delete(stemmer_); }

std::string_view SnowballStemmer::stem(std::string_view word) {
  const sb_symbol* out = sb_stemmer_stem(stemmer_, reinterpret_cast<const sb_symbol*>(word.data()),
                                         static_cast<int>(word.size()));
  if (out == nullptr) throw std::bad_alloc();
  // The view points into memory owned by the stemmer and holds until the next stem() call or its
  // destruction, so a result to be kept must be copied.
  return std::string_view(reinterpret_cast<const char*>(out),
                          static_cast<size_t>(sb_stemmer_length(stemmer_)));
}

FacetTokenStream::FacetTokenStream(std::string_view encoded) : encoded_(encoded) {
  token_.reset();
  token_.position = 0;
}

// The text grows across calls and is not cleared, so each token is a longer prefix of the path.
// For "a\0b" the tokens are "", "a" and "a\0b", all at position 0. An empty path gives just the
// first one.
bool FacetTokenStream::advance() {
  switch (state_) {
    case State::RootNotEmitted:
      state_ = encoded_.empty() ? State::Terminated : State::UpToPosition;
      up_to_ = 0;
      return true;
    case State::UpToPosition: {
      // The search starts after the byte emitted up to, also at the start: a first segment that
      // is empty puts a separator at byte 0, and finding it again would emit nothing forever.
      const size_t next = encoded_.find('\0', up_to_ + 1);
      if (next == std::string_view::npos) {
        token_.text.append(encoded_.substr(up_to_));
        state_ = State::Terminated;
      } else {
        token_.text.append(encoded_.substr(up_to_, next - up_to_));
        up_to_ = next;
      }
      return true;
    }
    case State::Terminated:
      return false;
  }
  return false;
}

TextAnalyzer raw_analyzer() { return TextAnalyzer(RawTokenizer()); }

TextAnalyzer default_analyzer() {
  // Long words are dropped before lowercasing, so no work is spent on them.
  return TextAnalyzer(LowerCaserFilter(RemoveLongFilterWrapper(SimpleTokenizer(), 40)));
}

TextAnalyzer en_stem_analyzer() {
  // Stemming comes last because the English Snowball rules expect lowercase input.
  return TextAnalyzer(StemmerFilter(
      LowerCaserFilter(RemoveLongFilterWrapper(SimpleTokenizer(), 40)), Language::English));
}

TextAnalyzer whitespace_analyzer() { return TextAnalyzer(WhitespaceTokenizer()); }

TokenizerManager::TokenizerManager() : table_(std::make_shared<Table>()) {}

TokenizerManager TokenizerManager::with_defaults() {
  TokenizerManager m;
  m.register_tokenizer("raw", raw_analyzer());
  m.register_tokenizer("default", default_analyzer());
  m.register_tokenizer("en_stem", en_stem_analyzer());
  m.register_tokenizer("whitespace", whitespace_analyzer());
  return m;
}

void TokenizerManager::register_tokenizer(std::string name, TextAnalyzer analyzer) {
  // Writers take the lock alone while lookups share it. Registering a name that exists replaces
  // its analyzer.
  std::unique_lock lock(table_->lock);
  table_->analyzers.insert_or_assign(std::move(name), std::move(analyzer));
}

std::optional<TextAnalyzer> TokenizerManager::get(std::string_view name) const {
  std::shared_lock lock(table_->lock);
  auto it = table_->analyzers.find(std::string(name));
  if (it == table_->analyzers.end()) return std::nullopt;
  return it->second;  // cloned under the lock
}

}  // namespace kestrow::documents::tokenizer
