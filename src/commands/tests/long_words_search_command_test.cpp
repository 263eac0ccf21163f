// The window's search command over an index that the build command made from a library with long
// words: each word is found in its transcript line, its note and its slide page exactly when it
// has at most 39 bytes, whatever its letters, asked as written or in lower case.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "commands/commands.h"
#include "marrowby_json/json.h"
#include "testing/fixtures.h"
#include "testing/long_words.h"

namespace {

using marrowby_lib::commands::Application;
using marrowby_lib::commands::dispatch;
using marrowby_lib::state::AppHandle;
using marrowby_lib::testing::long_words;
using nlohmann::json;

TEST(LongWordsSearchCommand, FindsEveryKeptWordInEachSourceAndNoDroppedOne) {
  marrowby_lib::testing::TempHome home;
  marrowby_lib::testing::write_long_words_library(home.library_root());
  Application app{AppHandle([](const std::string&, const json&) {})};
  auto built = dispatch(app, "build_search_index", json::object());
  ASSERT_TRUE(built.has_value()) << built.error();
  EXPECT_EQ(built->at("total_chunks"), 3 * long_words().size());

  for (size_t k = 0; k < long_words().size(); ++k) {
    const auto& [word, kept] = long_words()[k];
    const std::set<std::string> want =
        kept ? std::set<std::string>{"transcript " + marrowby_lib::testing::long_word_line(k),
                                     "note " + marrowby_lib::testing::long_word_note(k),
                                     "slide " + marrowby_lib::testing::long_word_page(k)}
             : std::set<std::string>{};
    // As written (the query is lower-cased as the index was), and a kept word in a phrase after
    // a short word.
    std::vector<std::pair<std::string, std::set<std::string>>> queries = {{word, want}};
    if (kept) {
      queries.push_back(
          {"\"meet " + word + "\"", {"transcript " + marrowby_lib::testing::long_word_line(k)}});
    }
    for (const auto& [query, expected] : queries) {
      auto reply = dispatch(app, "search_hybrid", {{"query", query}});
      ASSERT_TRUE(reply.has_value()) << query << ": " << reply.error();
      const json hits = json::parse(marrowby_json::dump_compact(*reply));
      std::set<std::string> got;
      for (const auto& h : hits) {
        got.insert(h.at("source").get<std::string>() + " " + h.at("text").get<std::string>());
      }
      EXPECT_EQ(got, expected) << query << " (" << word.size() << " bytes)";
    }
  }
}

}  // namespace
