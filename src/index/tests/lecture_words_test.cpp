// The lecture index's pipeline: the words it makes of a text, for the text indexed and for a
// query alike, held against a plain fold written from Unicode's data (testing/fold_cases.h) and
// against words written out by hand; the engine's own "default" pipeline is left as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "index/engine/lecture_schema.h"
#include "kestrow/documents/tokenizer/text_analyzer.h"
#include "testing/fold_cases.h"

namespace marrowby_lib::index {
namespace {

using Words = std::vector<std::string>;

Words words_of(kestrow::documents::tokenizer::TextAnalyzer analyzer, std::string_view text,
               std::vector<uint64_t>* positions = nullptr) {
  Words out;
  auto stream = analyzer.token_stream(text);
  while (const auto* token = stream.next()) {
    out.push_back(token->text);
    if (positions) positions->push_back(token->position);
  }
  return out;
}

Words lecture_words(std::string_view text, std::vector<uint64_t>* positions = nullptr) {
  return words_of(lecture_analyzer(), text, positions);
}

TEST(LectureWords, EachCaseFoldsAsUnicodeSays) {
  for (const auto& c : marrowby_lib::testing::fold_cases()) {
    SCOPED_TRACE(c.what);
    const std::string stored = marrowby_lib::testing::plain_fold(c.stored);
    const std::string typed = marrowby_lib::testing::plain_fold(c.typed);
    EXPECT_EQ(lecture_words(c.stored), Words{stored});
    EXPECT_EQ(lecture_words(c.typed), Words{typed});
    EXPECT_EQ(lecture_words("we saw " + c.stored + " today"),
              (Words{"we", "saw", stored, "today"}));
  }
}

TEST(LectureWords, WordsAreRunsOfTheFoldedText) {
  const struct {
    const char* text;
    Words words;
  } cases[] = {
      {"Hello, World-42", {"hello", "world", "42"}},
      {"Marrowby\u2122 rocks", {"marrowby", "rocks"}},  // ™ stands between words, as before
      {"\u2474 first", {"1", "first"}},                 // ⑴ folds to "(1)": its word is 1
      {"\u00BD", {"1", "2"}},                           // ½ folds to 1, fraction slash, 2
      {"co\u00ADoperate", {"cooperate"}},               // what the fold takes out joins
      {"Co\u200Doperate \u00ADlone\u00AD", {"cooperate", "lone"}},
      {"\u0301alone", {"alone"}},                       // an accent on no letter is no word
      {"e\u0301te\u0301", {"\u00E9t\u00E9"}},           // accents on letters compose
      {"\u0130stanbul", {"i\u0307stanbul"}},            // İ folds in full
      {"\u039F\u0394\u039F\u03A3 \u03BF\u03B4\u03BF\u03C2",
       {"\u03BF\u03B4\u03BF\u03C3", "\u03BF\u03B4\u03BF\u03C3"}},  // capital and final sigma
      {"", {}},
      {" \u3000 ", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lecture_words(c.text), c.words) << c.text;
  }
  std::vector<uint64_t> positions;
  lecture_words("\u2474 a \u00BD b", &positions);
  EXPECT_EQ(positions, (std::vector<uint64_t>{0, 1, 2, 3, 4})) << "each word a position of its own";
}

// The length from which a word is left out counts the folded word's bytes.
TEST(LectureWords, TheLengthLimitCountsTheFoldedWord) {
  std::string n13, n13a13;
  for (int k = 0; k < 13; ++k) n13 += "\u0149";  // 26 bytes, folded 39
  n13a13 = n13 + std::string(13, 'a');           // 39 bytes, folded 52
  std::string folded13;
  for (int k = 0; k < 13; ++k) folded13 += "\u02BCn";
  EXPECT_EQ(lecture_words(n13), Words{folded13});
  EXPECT_EQ(lecture_words(n13a13), Words{});
  EXPECT_EQ(lecture_words(std::string(39, 'A')), Words{std::string(39, 'a')});
  EXPECT_EQ(lecture_words(std::string(40, 'a')), Words{});

  // A word left out keeps its place, so that no phrase matches across it.
  std::vector<uint64_t> positions;
  EXPECT_EQ(lecture_words("alpha " + std::string(45, 'x') + " beta " + n13a13 + " gamma", &positions),
            (Words{"alpha", "beta", "gamma"}));
  EXPECT_EQ(positions, (std::vector<uint64_t>{0, 2, 4}));
  positions.clear();
  lecture_words(std::string(41, 'x') + " first", &positions);
  EXPECT_EQ(positions, (std::vector<uint64_t>{1}));
}

TEST(LectureWords, TheEngineDefaultPipelineIsLeftAsItWas) {
  const auto manager = lecture_tokenizers();
  auto default_analyzer = manager.get("default");
  ASSERT_TRUE(default_analyzer.has_value());
  EXPECT_EQ(words_of(*default_analyzer, "\uFB02ow STRA\u00DFE"),
            (Words{"\uFB02ow", "stra\u00DFe"}));
  auto lecture = manager.get(kLecturePipeline);
  ASSERT_TRUE(lecture.has_value());
  EXPECT_EQ(words_of(*lecture, "\uFB02ow STRA\u00DFE"), (Words{"flow", "strasse"}));
}

}  // namespace
}  // namespace marrowby_lib::index
