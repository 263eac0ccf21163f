#pragma once
// The built-in tokenizers and filters. Each tokenizer owns one Token that it resets for every text
// and that its stream fills in place, so a stream allocates nothing per token once the text buffer
// has grown. Pipelines are composed statically
// (LowerCaserFilter<RemoveLongFilterWrapper<SimpleTokenizer>>): one stream object whose per-token
// calls are direct.
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "kestrow/documents/tokenizer/token_stream.h"
#include "kestrow_common/short_copy.h"

struct sb_stemmer;  // libstemmer

namespace kestrow::documents::tokenizer {

// ---- raw: the whole text as one token
// -------------------------------------------------------------
class RawTokenStream {
 public:
  explicit RawTokenStream(Token* token) : token_(token) {}
  bool advance() { return std::exchange(has_token_, false); }
  const Token& token() const { return *token_; }
  Token& token_mut() { return *token_; }

 private:
  Token* token_;
  bool has_token_ = true;
};

class RawTokenizer {
 public:
  RawTokenStream token_stream(std::string_view text);

 private:
  Token token_;
};

// ---- simple: runs of Unicode alphabetic or numeric characters
// -------------------------------------
bool is_word_char(char32_t c);

// One character read by a run tokenizer: the offset after it and whether it belongs to a token.
struct RunStep {
  size_t next;
  bool in_token;
};

// What a run tokenizer keeps together: each ASCII byte is a token byte or a separator by the
// table `kAscii` (1 or 0); every other character is decoded and classified out of line by
// `non_ascii` (returned by value, so that the ASCII loops keep their offset in a register).
struct SimpleRuns {
  static constexpr auto kAscii = [] {
    std::array<uint8_t, 128> t{};
    for (int c = '0'; c <= '9'; ++c) t[c] = 1;
    for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 0x20] = 1;
    return t;
  }();
  static RunStep non_ascii(std::string_view text, size_t pos);
};
struct WhitespaceRuns {
  static constexpr auto kAscii = [] {
    std::array<uint8_t, 128> t{};
    t.fill(1);
    for (char c : {' ', '\t', '\n', '\f', '\r'}) t[static_cast<unsigned char>(c)] = 0;
    return t;
  }();
  static RunStep non_ascii(std::string_view text, size_t pos);
};

namespace detail {

// How many of the 16 bytes at p, from the first, are ASCII letters or digits (16 when all are);
// `lowered` gets the 16 bytes with 'A' to 'Z' lower-cased and every other byte as it is.
inline unsigned ascii_alnum_prefix16_scalar(const unsigned char* p, unsigned char* lowered) {
  unsigned run = 16;
  for (unsigned i = 0; i < 16; ++i) {
    const unsigned char c = p[i];
    const bool upper = c >= 'A' && c <= 'Z';
    lowered[i] = upper ? static_cast<unsigned char>(c | 0x20) : c;
    if (run == 16 && !upper && !(c >= 'a' && c <= 'z') && !(c >= '0' && c <= '9')) run = i;
  }
  return run;
}

// The same, sixteen bytes at once where the processor has SSE2: a byte is in [lo, lo + n) when
// it plus (0x80 - lo) is below -128 + n as a signed byte (bytes from 0x80 never are).
inline unsigned ascii_alnum_prefix16(const unsigned char* p, unsigned char* lowered) {
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const auto in_range = [](__m128i x, char lo, char n) {
    return _mm_cmplt_epi8(_mm_add_epi8(x, _mm_set1_epi8(static_cast<char>(0x80 - lo))),
                          _mm_set1_epi8(static_cast<char>(-128 + n)));
  };
  const __m128i upper = in_range(v, 'A', 26);
  const __m128i letter = in_range(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 26);
  const __m128i digit = in_range(v, '0', 10);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lowered),
                   _mm_or_si128(v, _mm_and_si128(upper, _mm_set1_epi8(0x20))));
  const auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(letter, digit)));
  return static_cast<unsigned>(__builtin_ctz(~mask));
#else
  return ascii_alnum_prefix16_scalar(p, lowered);
#endif
}

}  // namespace detail

// Tokens are the maximal runs of token characters; the separator after a token is consumed with
// it. The stream knows whether the current token is all ASCII, so that a filter after it need not
// look again.
template <class Runs>
class RunTokenStream {
 public:
  RunTokenStream(std::string_view text, Token* token) : text_(text), token_(token) {}
  bool advance() {
    token_->position += 1;  // wraps from the reset value to 0
    const auto* const data = reinterpret_cast<const unsigned char*>(text_.data());
    const size_t n = text_.size();
    size_t pos = pos_;
    size_t from;
    // Skip separators.
    for (;;) {
      if (pos >= n) {
        pos_ = pos;
        token_->text.clear();
        return false;
      }
      from = pos;
      const unsigned char b = data[pos];
      if (b < 0x80) [[likely]] {
        ++pos;
        if (Runs::kAscii[b] != 0) break;
      } else {
        const RunStep step = Runs::non_ascii(text_, pos);
        pos = step.next;
        if (step.in_token) break;
      }
    }
    bool ascii = data[from] < 0x80;
    size_t to = n;
    while (pos < n) {
      const unsigned char b = data[pos];
      if (b < 0x80) [[likely]] {
        if (Runs::kAscii[b] == 0) {
          to = pos++;  // the separator itself is consumed
          break;
        }
        ++pos;
      } else {
        ascii = false;
        const RunStep step = Runs::non_ascii(text_, pos);
        if (!step.in_token) {
          to = pos;
          pos = step.next;
          break;
        }
        pos = step.next;
      }
    }
    pos_ = pos;
    token_->offset_from = from;
    token_->offset_to = to;
    // The token's string keeps its capacity from one token to the next, so this rarely allocates.
    // The callback's size argument is not the length: when the string grows, g++ 12's libstdc++
    // passes the new capacity (ask 16, get 30). Copy and keep exactly the word's own length, and
    // never trust a size that a callback or out-parameter reports without checking it against
    // what was asked for.
    const size_t len = to - from;
    token_->text.resize_and_overwrite(len, [word = text_.data() + from, len](char* out, size_t) {
      kestrow_common::copy_short(out, word, len);
      return len;
    });
    ascii_ = ascii;
    return true;
  }
  const Token& token() const { return *token_; }
  Token& token_mut() { return *token_; }
  // Whether the current token's text, as this stream made it, is all ASCII.
  bool token_is_ascii() const { return ascii_; }

  // The quick way of advance() for a token of ASCII bytes alone, for a caller that takes the
  // token's place in the text instead of its copy: skips ASCII separators and takes a run of
  // ASCII token bytes that an ASCII separator or the end of the text ends, counting its position
  // and consuming the separator after it as advance() does. At a byte >= 0x80 before the token's
  // end it takes nothing (the separators before it are consumed, as advance() would), so that
  // advance() takes that token the full way. token() is left as it was. When it read the token
  // and what follows as one piece of 16 bytes (a word of letters and digits of up to 15 bytes,
  // not near the end of the text), `lowered16` holds those bytes with 'A' to 'Z' lower-cased.
  struct AsciiWord {
    enum class Kind { Word, End, NotAscii };
    Kind kind;
    size_t from = 0;
    size_t len = 0;
    uint64_t position = 0;
    bool lowered = false;  // whether lowered16 holds the word
  };
  AsciiWord next_ascii_word(unsigned char* lowered16) {
    const auto* const data = reinterpret_cast<const unsigned char*>(text_.data());
    const size_t n = text_.size();
    size_t pos = pos_;
    while (pos < n && data[pos] < 0x80 && Runs::kAscii[data[pos]] == 0) ++pos;
    pos_ = pos;
    if (pos == n) return {AsciiWord::Kind::End};
    if (data[pos] >= 0x80) return {AsciiWord::Kind::NotAscii};
    const size_t from = pos;
    bool lowered = false;
    if constexpr (std::is_same_v<Runs, SimpleRuns>) {
      if (n - from >= 16) {
        const unsigned run = detail::ascii_alnum_prefix16(data + from, lowered16);
        pos = from + run;
        lowered = run < 16;
      }
    }
    if (!lowered) {
      while (pos < n && data[pos] < 0x80 && Runs::kAscii[data[pos]] != 0) ++pos;
    }
    if (pos < n && data[pos] >= 0x80) return {AsciiWord::Kind::NotAscii};
    pos_ = pos < n ? pos + 1 : pos;
    token_->position += 1;
    return {AsciiWord::Kind::Word, from, pos - from, token_->position, lowered};
  }
  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
  Token* token_;
  size_t pos_ = 0;
  bool ascii_ = true;
};

using SimpleTokenStream = RunTokenStream<SimpleRuns>;
using WhitespaceTokenStream = RunTokenStream<WhitespaceRuns>;

class SimpleTokenizer {
 public:
  SimpleTokenStream token_stream(std::string_view text) {
    token_.reset();
    return SimpleTokenStream(text, &token_);
  }

 private:
  Token token_;
};

// Splits on the five ASCII white-space characters U+0020, U+0009, U+000A, U+000C and U+000D only.
class WhitespaceTokenizer {
 public:
  WhitespaceTokenStream token_stream(std::string_view text) {
    token_.reset();
    return WhitespaceTokenStream(text, &token_);
  }

 private:
  Token token_;
};

// ---- remove-long: drops tokens whose text is `limit` bytes or longer
// ------------------------------
template <class Inner>
class RemoveLongFilterStream {
 public:
  RemoveLongFilterStream(Inner inner, size_t limit) : inner_(std::move(inner)), limit_(limit) {}
  bool advance() {
    while (inner_.advance()) {
      if (inner_.token().text.size() < limit_) return true;
    }
    return false;
  }
  const Token& token() const { return inner_.token(); }
  Token& token_mut() { return inner_.token_mut(); }
  bool token_is_ascii() const requires requires(const Inner& i) { i.token_is_ascii(); }
  { return inner_.token_is_ascii(); }
  Inner& inner() { return inner_; }
  size_t limit() const { return limit_; }

 private:
  Inner inner_;
  size_t limit_;
};

template <class T>
class RemoveLongFilterWrapper {
 public:
  RemoveLongFilterWrapper(T inner, size_t limit) : inner_(std::move(inner)), limit_(limit) {}
  auto token_stream(std::string_view text) {
    return RemoveLongFilterStream<decltype(inner_.token_stream(text))>(inner_.token_stream(text),
                                                                       limit_);
  }

 private:
  T inner_;
  size_t limit_;
};

// ---- lower caser
// ----------------------------------------------------------------------------------- Appends the
// full Unicode lower-case mapping of each character of `text` (no context rules: capital sigma
// always becomes small sigma).
void to_lowercase_unicode(std::string_view text, std::string& out);

template <class Inner>
class LowerCaserTokenStream {
 public:
  LowerCaserTokenStream(Inner inner, std::string* buffer)
      : inner_(std::move(inner)), buffer_(buffer) {}
  bool advance() {
    if (!inner_.advance()) return false;
    std::string& text = inner_.token_mut().text;
    bool ascii;
    if constexpr (requires { inner_.token_is_ascii(); }) {
      ascii = inner_.token_is_ascii();
    } else {
      ascii = true;
      for (unsigned char c : text) ascii &= c < 0x80;
    }
    if (ascii) {
      for (char& c : text) {
        c = static_cast<char>(c | (static_cast<unsigned char>(c - 'A') < 26 ? 0x20 : 0));
      }
    } else {
      buffer_->clear();
      buffer_->reserve(50);
      to_lowercase_unicode(text, *buffer_);
      text.swap(*buffer_);
    }
    return true;
  }
  const Token& token() const { return inner_.token(); }
  Token& token_mut() { return inner_.token_mut(); }

  // Over a run tokenizer behind a length filter (the "default" pipeline): each token of ASCII
  // bytes alone is cut, measured and lower-cased straight into the run, without the token's
  // string; a token with a byte >= 0x80 before its end goes the full way, advance().
  bool next_run(TokenRun& run) requires requires(Inner& i, unsigned char* lowered16) {
    i.inner().next_ascii_word(lowered16);
    i.limit();
  }
  {
    auto& words = inner_.inner();
    const size_t limit = inner_.limit();
    const char* const text = words.text().data();
    const size_t before = run.size();
    unsigned char lowered[16];
    while (!run.full()) {
      const auto word = words.next_ascii_word(lowered);
      using Kind = typename std::remove_reference_t<decltype(words)>::AsciiWord::Kind;
      if (word.kind == Kind::Word) {
        if (word.len >= limit) continue;
        if (word.lowered) {
          run.add_lowered16(lowered, word.len, word.from, word.position);
        } else {
          run.add_ascii_lowercased(text + word.from, word.len, word.from, word.position);
        }
        continue;
      }
      if (word.kind == Kind::End || !advance()) break;
      run.add(inner_.token());
    }
    return run.size() > before;
  }

 private:
  Inner inner_;
  std::string* buffer_;
};

template <class T>
class LowerCaserFilter {
 public:
  explicit LowerCaserFilter(T inner) : inner_(std::move(inner)) {}
  LowerCaserFilter(const LowerCaserFilter& o) : inner_(o.inner_) {}  // a copy gets its own buffer
  LowerCaserFilter& operator=(const LowerCaserFilter&) = delete;
  LowerCaserFilter(LowerCaserFilter&&) = default;
  auto token_stream(std::string_view text) {
    return LowerCaserTokenStream<decltype(inner_.token_stream(text))>(inner_.token_stream(text),
                                                                      &buffer_);
  }

 private:
  T inner_;
  std::string buffer_;
};

// ---- English Snowball stemmer
// -------------------------------------------------------------------------
enum class Language { English };

// One Snowball stemmer instance; not shared between threads.
class SnowballStemmer {
 public:
  explicit SnowballStemmer(Language language);
  ~SnowballStemmer();
  SnowballStemmer(const SnowballStemmer&) = delete;
  SnowballStemmer& operator=(const SnowballStemmer&) = delete;
  // The stem of `word` (a view into the stemmer's own storage, valid until the next call).
  std::string_view stem(std::string_view word);

 private:
  ::sb_stemmer* stemmer_;
};

template <class Inner>
class StemmerTokenStream {
 public:
  StemmerTokenStream(Inner inner, SnowballStemmer* stemmer, std::string* buffer)
      : inner_(std::move(inner)), stemmer_(stemmer), buffer_(buffer) {}
  bool advance() {
    if (!inner_.advance()) return false;
    std::string& text = inner_.token_mut().text;
    const std::string_view stem = stemmer_->stem(text);
    buffer_->assign(stem.data(), stem.size());
    text.swap(*buffer_);
    return true;
  }
  const Token& token() const { return inner_.token(); }
  Token& token_mut() { return inner_.token_mut(); }

 private:
  Inner inner_;
  SnowballStemmer* stemmer_;
  std::string* buffer_;
};

template <class T>
class StemmerFilter {
 public:
  StemmerFilter(T inner, Language language) : inner_(std::move(inner)), language_(language) {}
  StemmerFilter(const StemmerFilter& o) : inner_(o.inner_), language_(o.language_) {}
  StemmerFilter& operator=(const StemmerFilter&) = delete;
  StemmerFilter(StemmerFilter&&) = default;
  auto token_stream(std::string_view text) {
    if (!stemmer_) stemmer_ = std::make_unique<SnowballStemmer>(language_);
    return StemmerTokenStream<decltype(inner_.token_stream(text))>(inner_.token_stream(text),
                                                                   stemmer_.get(), &buffer_);
  }

 private:
  T inner_;
  Language language_;
  std::unique_ptr<SnowballStemmer> stemmer_;
  std::string buffer_;
};

// ---- facets: every prefix of an encoded facet path (segments separated by 0x00)
// --------------------
class FacetTokenStream final : public TokenStream {
 public:
  explicit FacetTokenStream(std::string_view encoded);
  bool advance() override;
  const Token& token() const override { return token_; }
  Token& token_mut() override { return token_; }

 private:
  enum class State { RootNotEmitted, UpToPosition, Terminated };
  std::string_view encoded_;
  State state_ = State::RootNotEmitted;
  size_t up_to_ = 0;
  Token token_;
};

class FacetTokenizer {
 public:
  FacetTokenStream token_stream(std::string_view encoded) { return FacetTokenStream(encoded); }
};

}  // namespace kestrow::documents::tokenizer
