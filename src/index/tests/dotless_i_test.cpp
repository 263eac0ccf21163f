// A dotless i under a mark above, as TeX writes an accented i ("Luı́s": U+0131 U+0301), is found
// by its printed word, "Luís", in the fold of the scans and in the index; a dotless i of its own
// (Turkish "ı") stays a letter of its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "index/engine/engine_seams.h"
#include "index/engine/rebuild.h"
#include "index/engine/search.h"
#include "index/text_match.h"
#include "library_fixture.h"

namespace marrowby_lib::index {
namespace {

TEST(DotlessI, UnderAMarkAboveFoldsAsTheLetterI) {
  const std::string acute = "\u0301", dot_below = "\u0323", dotless = "\u0131";
  struct Case {
    std::string text;
    std::string folded;
  };
  const Case cases[] = {
      {"Lu" + dotless + acute + "s", "lu\u00eds"},      // TeX's \'\i
      {"Lu\u00eds", "lu\u00eds"},                       // as a keyboard types it
      {"LUI" + acute + "S", "lu\u00eds"},               // a base letter and its accent
      {dotless + dot_below + acute, "\u1ecb" + acute},  // a mark below, then above
      {dotless + "\u0308", "\u00ef"},                   // a diaeresis
      {"kap" + dotless, "kap" + dotless},               // Turkish: a letter of its own
      {dotless + dot_below, dotless + dot_below},       // under a mark below only
      {dotless + " " + acute, dotless + " " + acute},   // a mark that is not its own
      {"\u0130stanbul", "i\u0307stanbul"},              // the fold's own rule, unchanged
      {dotless + acute + dotless + dotless + "\u0300", "\u00ed" + dotless + "\u00ec"},
  };
  for (const auto& c : cases) EXPECT_EQ(fold(c.text), c.folded) << c.text;
  EXPECT_TRUE(TextMatcher("Lu\u00eds").matches("Ana and Lu" + dotless + acute + "s Caffarelli"));
  EXPECT_FALSE(TextMatcher("kapi").matches("kap" + dotless));
}

class DotlessIIndex : public testing::LibraryFixture {};

TEST_F(DotlessIIndex, TheIndexFindsTheWordAsItIsPrinted) {
  const auto talk = session("Analysis");
  event(
      talk,
      R"({"t":"transcript","text":"Regularity, after Lu\u0131\u0301s Caffarelli","timestamp_ms":1})");
  event(talk, R"({"t":"transcript","text":"Turkish kap\u0131 is a door","timestamp_ms":5})");
  auto built = build_search_index(engine_writer_factory(), {});
  ASSERT_TRUE(built) << built.error();
  auto texts = [this](std::string_view query) {
    auto hits = search_hybrid(caches_.indexes, engine_query_runner(), query, std::nullopt,
                              std::nullopt, {});
    EXPECT_TRUE(hits) << hits.error();
    std::vector<std::string> out;
    if (hits)
      for (const auto& h : *hits) out.push_back(h.text);
    return out;
  };
  EXPECT_EQ(texts("Lu\u00eds").size(), 1u);
  EXPECT_EQ(texts("LUI\u0301S").size(), 1u);
  EXPECT_EQ(texts("Lu\u0131\u0301s").size(), 1u);
  EXPECT_EQ(texts("kap\u0131").size(), 1u);
  EXPECT_TRUE(texts("kapi").empty()) << "a dotless i of its own is not an i";
}

}  // namespace
}  // namespace marrowby_lib::index
