// The benchmarks' own tokenizer, held against hand-made expectations (never against the engine's
// tokenizer, which it exists to check).
#include "bench_corpus/plain_tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bench_corpus {
namespace {

struct Tok {
  std::string text;
  uint64_t position;
  size_t from, to;
};

std::vector<Tok> split(PlainTokenizer& tokenizer, std::string_view text) {
  std::vector<Tok> out;
  tokenizer.tokenize(text, [&](const PlainToken& t) {
    out.push_back({t.text, t.position, t.offset_from, t.offset_to});
  });
  return out;
}

std::string show(const std::vector<Tok>& tokens) {
  std::string out;
  for (const auto& t : tokens) {
    out += "[" + t.text + " " + std::to_string(t.position) + " " + std::to_string(t.from) + "-" +
           std::to_string(t.to) + "]";
  }
  return out;
}

TEST(PlainTokenizer, SplitsLowerCasesAndDropsAsTheDefaultPipelineShould) {
  const std::string long39(39, 'A');
  const std::string long40(40, 'b');
  const struct {
    std::string text;
    std::string tokens;
  } cases[] = {
      {"Hello, World!", "[hello 0 0-5][world 1 7-12]"},
      {"", ""},
      {"=== ---", ""},
      {"Ünïcode", "[ünïcode 0 0-9]"},  // offsets in the source's bytes
      {"l'école", "[l 0 0-1][école 1 2-8]"},
      {"foo_bar abc123 ٣٤ Ⅻ ½",
       "[foo 0 0-3][bar 1 4-7][abc123 2 8-14][٣٤ 3 15-19][ⅻ 4 20-23][½ 5 24-26]"},
      {long39, "[" + std::string(39, 'a') + " 0 0-39]"},
      {"x " + long40 + " y", "[x 0 0-1][y 2 43-44]"},  // dropped, but its position is taken
      {"ΟΔΟΣ İ", "[οδοσ 0 0-8][i\xCC\x87 1 9-11]"},    // no final sigma; İ becomes two characters
      {"\300\257ab\377cd\342\202", "[ab 0 2-4][cd 1 5-7]"},  // invalid bytes separate
      {"𐐔𐐯 ok", "[𐐼𐐯 0 0-8][ok 1 9-11]"},
  };
  PlainTokenizer tokenizer;
  for (const auto& c : cases) EXPECT_EQ(show(split(tokenizer, c.text)), c.tokens) << c.text;
}

// Words of every length from 1 to 45 bytes in letters of 1 to 4 bytes, at the start, the middle
// and the end of a text, through one tokenizer reused for all: each kept token is exactly its
// word, lower-cased, and a word is kept exactly when it has at most 39 bytes.
TEST(PlainTokenizer, WordsOfEveryLengthAndLetterSize) {
  const struct {
    std::string upper, lower;
  } letters[] = {{"Q", "q"}, {"Ж", "ж"}, {"Ⴀ", "ⴀ"}, {"𐐀", "𐐨"}};
  PlainTokenizer tokenizer;
  for (const auto& letter : letters) {
    for (size_t bytes = 1; bytes <= 45; ++bytes) {
      const size_t count = bytes / letter.upper.size();
      if (count == 0 || count * letter.upper.size() != bytes) continue;
      std::string word, want;
      for (size_t k = 0; k < count; ++k) {
        word += letter.upper;
        want += letter.lower;
      }
      const bool kept = bytes <= kMaxTokenBytes;
      for (const std::string& text : {word + " m", "m " + word + " m", "m " + word}) {
        const auto tokens = split(tokenizer, text);
        std::vector<std::string> texts;
        for (const auto& t : tokens) texts.push_back(t.text);
        std::vector<std::string> expected;
        if (text.starts_with("m ")) expected.push_back("m");
        if (kept) expected.push_back(want);
        if (text.ends_with(" m")) expected.push_back("m");
        EXPECT_EQ(texts, expected)
            << bytes << " bytes of " << letter.upper << " in «" << text << "»";
      }
    }
  }
}

}  // namespace
}  // namespace bench_corpus
