#pragma once
// The search benchmarks' own tokenizer, written as a plain scalar loop and sharing no code with the
// engine's: the reference index, the checks and the peers split text with it, so that a fault of
// the engine's tokenizer shows as a disagreement instead of as the same wrong answer everywhere.
//
// It gives what the lecture index's "default" pipeline is meant to give: each maximal run of word
// characters (Unicode Alphabetic, or a number of category Nd, Nl or No) is a token; anything else,
// an invalid UTF-8 byte included, separates. A run of 40 bytes or more is dropped but takes its
// position, so its neighbours show a gap. A kept token is lower-cased character by character with
// the full Unicode mapping and no final-sigma rule (capital sigma always becomes small sigma).
// Offsets are byte offsets of the run in the source text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace bench_corpus {

// Tokens of at most this many bytes (before lower-casing) are kept.
inline constexpr size_t kMaxTokenBytes = 39;

struct PlainToken {
  std::string text;       // lower-cased
  uint64_t position = 0;  // 0 for the first run, dropped runs counted
  size_t offset_from = 0;
  size_t offset_to = 0;
};

// One text at a time; the token handed to the sink is reused for the next one.
class PlainTokenizer {
 public:
  // Calls `sink(const PlainToken&)` for each kept token in order; a sink that returns false (when
  // it returns bool) stops the walk.
  template <typename Sink>
  void tokenize(std::string_view text, Sink&& sink) {
    uint64_t position = 0;
    size_t pos = 0;
    while (next_run(text, pos)) {
      const uint64_t at = position++;
      if (token_.offset_to - token_.offset_from > kMaxTokenBytes) continue;
      token_.position = at;
      lower_case(text.substr(token_.offset_from, token_.offset_to - token_.offset_from));
      if constexpr (std::is_same_v<decltype(sink(token_)), bool>) {
        if (!sink(static_cast<const PlainToken&>(token_))) return;
      } else {
        sink(static_cast<const PlainToken&>(token_));
      }
    }
  }

 private:
  // Finds the next run of word characters from `pos`: its offsets in the token, `pos` after it.
  bool next_run(std::string_view text, size_t& pos);
  void lower_case(std::string_view word);

  PlainToken token_;
};

}  // namespace bench_corpus
