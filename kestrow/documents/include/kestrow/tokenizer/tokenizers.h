#pragma once
// The built-in tokenizers and filters. Each tokenizer owns one Token that it resets for every text
// and that its stream fills in place, so a stream allocates nothing per token once the text buffer
// has grown. Pipelines are composed statically
// (LowerCaserFilter<RemoveLongFilterWrapper<SimpleTokenizer>>): one stream object whose per-token
// calls are direct.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "kestrow/tokenizer/token_stream.h"

struct sb_stemmer;  // libstemmer

namespace kestrow::tokenizer {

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

template <bool (*IsTokenChar)(std::string_view, size_t&, bool&)>
class RunTokenStream {
 public:
  RunTokenStream(std::string_view text, Token* token) : text_(text), token_(token) {}
  bool advance() {
    token_->text.clear();
    token_->position += 1;  // wraps from the reset value to 0
    bool in_token;
    // Skip separators.
    for (;;) {
      if (pos_ >= text_.size()) return false;
      const size_t start = pos_;
      IsTokenChar(text_, pos_, in_token);
      if (in_token) {
        token_->offset_from = start;
        break;
      }
    }
    for (;;) {
      if (pos_ >= text_.size()) {
        token_->offset_to = text_.size();
        break;
      }
      const size_t start = pos_;
      IsTokenChar(text_, pos_, in_token);
      if (!in_token) {
        token_->offset_to = start;  // the separator itself is consumed
        break;
      }
    }
    token_->text.append(text_.substr(token_->offset_from, token_->offset_to - token_->offset_from));
    return true;
  }
  const Token& token() const { return *token_; }
  Token& token_mut() { return *token_; }

 private:
  std::string_view text_;
  Token* token_;
  size_t pos_ = 0;
};

// The character at pos, not ASCII, read and classified out of line.
bool step_simple_non_ascii(std::string_view text, size_t& pos, bool& is_token_char);
bool step_whitespace_non_ascii(std::string_view text, size_t& pos, bool& is_token_char);

// Reads one character at pos (advancing it) and says whether it belongs to a token. ASCII, by far
// the most common, is decided here, inside the stream's loop.
inline bool step_simple(std::string_view text, size_t& pos, bool& is_token_char) {
  const auto b = static_cast<unsigned char>(text[pos]);
  if (b >= 0x80) [[unlikely]] {
    return step_simple_non_ascii(text, pos, is_token_char);
  }
  ++pos;
  is_token_char =
      static_cast<unsigned char>((b | 0x20) - 'a') < 26 || static_cast<unsigned char>(b - '0') < 10;
  return true;
}
inline bool step_whitespace(std::string_view text, size_t& pos, bool& is_token_char) {
  const auto b = static_cast<unsigned char>(text[pos]);
  if (b >= 0x80) [[unlikely]] {
    return step_whitespace_non_ascii(text, pos, is_token_char);
  }
  ++pos;
  is_token_char = !(b == ' ' || b == '\t' || b == '\n' || b == '\f' || b == '\r');
  return true;
}

using SimpleTokenStream = RunTokenStream<&step_simple>;
using WhitespaceTokenStream = RunTokenStream<&step_whitespace>;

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
    bool ascii = true;
    for (unsigned char c : text) ascii &= c < 0x80;
    if (ascii) {
      for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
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

}  // namespace kestrow::tokenizer
