#pragma once
// Named text-analysis pipelines. A TextAnalyzer owns one complete pipeline behind one pointer (one dynamic
// call per stream operation reaches the whole statically composed chain); copying it clones the pipeline,
// so every holder has its own token and buffers. A TokenizerManager is a shared table of pipelines by name.
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include "kestrow/documents/tokenizer/token_stream.h"
#include "kestrow/documents/tokenizer/tokenizers.h"

namespace kestrow::documents::tokenizer {

class BoxableTokenizer {
 public:
  virtual ~BoxableTokenizer() = default;
  virtual BoxTokenStream box_token_stream(std::string_view text) = 0;
  virtual std::unique_ptr<BoxableTokenizer> box_clone() const = 0;
};

namespace detail {

template <class Stream>
class StreamAdapter final : public TokenStream {
 public:
  explicit StreamAdapter(Stream s) : s_(std::move(s)) {}
  bool advance() override { return s_.advance(); }
  const Token& token() const override { return s_.token(); }
  Token& token_mut() override { return s_.token_mut(); }
  // The stream's own quicker way when it has one, else its tokens without a dynamic call each.
  bool next_run(TokenRun& run) override {
    if constexpr (requires { s_.next_run(run); }) {
      return s_.next_run(run);
    } else {
      const size_t before = run.size();
      while (!run.full() && s_.advance()) run.add(s_.token());
      return run.size() > before;
    }
  }

 private:
  Stream s_;
};

template <class T>
class BoxedPipeline final : public BoxableTokenizer {
 public:
  explicit BoxedPipeline(T t) : t_(std::move(t)) {}
  BoxTokenStream box_token_stream(std::string_view text) override {
    using Stream = decltype(t_.token_stream(text));
    if constexpr (std::is_base_of_v<TokenStream, Stream>) {
      return BoxTokenStream(std::make_unique<Stream>(t_.token_stream(text)));
    } else {
      return BoxTokenStream(std::make_unique<StreamAdapter<Stream>>(t_.token_stream(text)));
    }
  }
  std::unique_ptr<BoxableTokenizer> box_clone() const override {
    return std::make_unique<BoxedPipeline<T>>(T(t_));
  }

 private:
  T t_;
};

}  // namespace detail

class TextAnalyzer {
 public:
  template <class T>
    requires(!std::is_same_v<std::decay_t<T>, TextAnalyzer>)
  explicit TextAnalyzer(T pipeline)
      : tokenizer_(std::make_unique<detail::BoxedPipeline<T>>(std::move(pipeline))) {}
  TextAnalyzer(const TextAnalyzer& o) : tokenizer_(o.tokenizer_->box_clone()) {}
  TextAnalyzer& operator=(const TextAnalyzer& o) {
    if (this != &o) tokenizer_ = o.tokenizer_->box_clone();
    return *this;
  }
  TextAnalyzer(TextAnalyzer&&) noexcept = default;
  TextAnalyzer& operator=(TextAnalyzer&&) noexcept = default;

  // The stream must be used up or dropped before the next call.
  BoxTokenStream token_stream(std::string_view text) { return tokenizer_->box_token_stream(text); }

 private:
  std::unique_ptr<BoxableTokenizer> tokenizer_;
};

// The built-in pipelines.
TextAnalyzer raw_analyzer();
TextAnalyzer default_analyzer();   // simple, remove-long 40, lower caser
TextAnalyzer en_stem_analyzer();   // simple, remove-long 40, lower caser, English stemmer
TextAnalyzer whitespace_analyzer();

class TokenizerManager {
 public:
  // An empty table.
  TokenizerManager();
  // "raw", "default", "en_stem" and "whitespace".
  static TokenizerManager with_defaults();

  // Replaces a pipeline of the same name.
  void register_tokenizer(std::string name, TextAnalyzer analyzer);
  // A copy of the pipeline (its own token and buffers), or nothing.
  std::optional<TextAnalyzer> get(std::string_view name) const;

 private:
  struct Table {
    mutable std::shared_mutex lock;
    std::unordered_map<std::string, TextAnalyzer> analyzers;
  };
  std::shared_ptr<Table> table_;
};

}  // namespace kestrow::documents::tokenizer
