#include "index/engine/lecture_schema.h"

#include <unicode/uchar.h>

#include <string>
#include <string_view>
#include <utility>

#include "index/text_match.h"
#include "kestrow/documents/schema/field_entry.h"
#include "kestrow/documents/schema/options.h"
#include "kestrow/documents/tokenizer/tokenizers.h"
#include "marrowby_json/utf8.h"

namespace marrowby_lib::index {

namespace {

using kestrow::documents::schema::FieldEntry;
using kestrow::documents::schema::IndexRecordOption;
using kestrow::documents::schema::NumericOptions;
using kestrow::documents::schema::TextFieldIndexing;
using kestrow::documents::schema::TextOptions;
using kestrow::documents::tokenizer::Token;

TextOptions stored_text(const char* tokenizer, IndexRecordOption record) {
  TextOptions o;
  o.indexing = TextFieldIndexing{.tokenizer = tokenizer, .fieldnorms = true, .record = record};
  o.stored = true;
  return o;
}

NumericOptions stored_only() { return NumericOptions{.stored = true}; }

bool is_ascii_word_byte(unsigned char b) {
  return (b >= '0' && b <= '9') || ((b | 0x20) >= 'a' && (b | 0x20) <= 'z');
}

// What folding takes out of a word (a soft hyphen, a zero-width joiner, ...) joins the letters on
// either side instead of parting them: the word is found as it reads.
bool folds_to_nothing(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

bool is_mark(char32_t c) {
  const int8_t type = u_charType(static_cast<UChar32>(c));
  return type == U_NON_SPACING_MARK || type == U_COMBINING_SPACING_MARK || type == U_ENCLOSING_MARK;
}

// The runs of one text: letters and digits, and the combining marks and characters that fold to
// nothing that follow them.
class Runs {
 public:
  explicit Runs(std::string_view text) : text_(text) {}

  // The next run from where the last ended, as [from, to); `ascii` tells whether it is all ASCII.
  bool next(size_t& from, size_t& to, bool& ascii) {
    const auto* data = reinterpret_cast<const unsigned char*>(text_.data());
    const size_t n = text_.size();
    // Separators, and marks that follow no word.
    for (;;) {
      if (pos_ >= n) return false;
      if (data[pos_] < 0x80) {
        if (is_ascii_word_byte(data[pos_])) break;
        ++pos_;
        continue;
      }
      size_t after = pos_;
      if (auto c = marrowby_json::utf8::decode(text_, after);
          c && kestrow::documents::tokenizer::is_word_char(*c)) {
        break;
      }
      pos_ = after == pos_ ? pos_ + 1 : after;
    }
    from = pos_;
    ascii = true;
    while (pos_ < n) {
      if (data[pos_] < 0x80) {
        if (!is_ascii_word_byte(data[pos_])) break;
        ++pos_;
        continue;
      }
      size_t after = pos_;
      const auto c = marrowby_json::utf8::decode(text_, after);
      if (!c ||
          !(kestrow::documents::tokenizer::is_word_char(*c) || is_mark(*c) || folds_to_nothing(*c)))
        break;
      ascii = false;
      pos_ = after;
    }
    to = pos_;
    return true;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// The words of a text by the pipeline's four steps. A run of ASCII letters and digits is only
// lower-cased; any other is folded into `folded_` and cut again there.
class LectureWordStream final : public kestrow::documents::tokenizer::TokenStream {
 public:
  LectureWordStream(std::string_view text, Token* token, std::string* folded)
      : runs_(text), text_(text), token_(token), folded_(folded) {}

  bool advance() override {
    for (;;) {
      if (in_folded_) {
        size_t from, to;
        bool ascii;
        if (pieces_.next(from, to, ascii)) {
          if (to - from >= kMaxWordBytes) {
            skip();
            continue;
          }
          emit(std::string_view(*folded_).substr(from, to - from));
          return true;
        }
        in_folded_ = false;
      }
      size_t from, to;
      bool ascii;
      if (!runs_.next(from, to, ascii)) {
        token_->text.clear();
        return false;
      }
      run_from_ = from;
      run_to_ = to;
      if (ascii) {
        if (to - from >= kMaxWordBytes) {
          skip();
          continue;
        }
        emit(text_.substr(from, to - from));
        for (char& c : token_->text) {
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
        }
        return true;
      }
      folded_->clear();
      append_fold(text_.substr(from, to - from), *folded_);
      pieces_ = Runs(*folded_);
      in_folded_ = true;
    }
  }
  const Token& token() const override { return *token_; }
  Token& token_mut() override { return *token_; }

 private:
  // A word too long to index still takes its place, so that no phrase matches across it.
  void skip() { token_->position += 1; }

  void emit(std::string_view word) {
    token_->position += 1;  // wraps from the reset value to 0
    token_->offset_from = run_from_;
    token_->offset_to = run_to_;
    token_->text.assign(word);
  }

  Runs runs_;
  Runs pieces_{std::string_view()};
  bool in_folded_ = false;
  std::string_view text_;
  Token* token_;
  std::string* folded_;
  size_t run_from_ = 0;
  size_t run_to_ = 0;
};

class LectureWords {
 public:
  LectureWords() = default;
  LectureWords(const LectureWords&) {}  // a copy gets its own token and buffer
  LectureWords& operator=(const LectureWords&) = delete;
  LectureWords(LectureWords&&) = default;

  LectureWordStream token_stream(std::string_view text) {
    token_.reset();
    return LectureWordStream(text, &token_, &folded_);
  }

 private:
  Token token_;
  std::string folded_;
};

}  // namespace

kestrow::documents::schema::Schema lecture_schema() {
  const TextOptions keyword = stored_text("raw", IndexRecordOption::Basic);
  auto builder = kestrow::documents::schema::Schema::builder();
  builder.add_text_field("course", keyword);
  builder.add_text_field("session_id", keyword);
  builder.add_text_field("source", keyword);
  builder.add_text_field("doc_id", keyword);
  builder.add_field(FieldEntry::new_u64("page", stored_only()));
  builder.add_field(FieldEntry::new_u64("timestamp_ms", stored_only()));
  builder.add_text_field("text",
                         stored_text(kLecturePipeline, IndexRecordOption::WithFreqsAndPositions));
  return std::move(builder).build();
}

kestrow::documents::tokenizer::TextAnalyzer lecture_analyzer() {
  return kestrow::documents::tokenizer::TextAnalyzer(LectureWords());
}

kestrow::documents::tokenizer::TokenizerManager lecture_tokenizers() {
  auto manager = kestrow::documents::tokenizer::TokenizerManager::with_defaults();
  manager.register_tokenizer(kLecturePipeline, lecture_analyzer());
  return manager;
}

const kestrow::documents::schema::Schema& kept_lecture_schema() {
  static const kestrow::documents::schema::Schema schema = lecture_schema();
  return schema;
}

const kestrow::documents::tokenizer::TokenizerManager& kept_lecture_tokenizers() {
  static const kestrow::documents::tokenizer::TokenizerManager tokenizers = lecture_tokenizers();
  return tokenizers;
}

}  // namespace marrowby_lib::index
