// The assistant server's two search tools, run in the built program, over the index that the
// desktop program's rebuild made from a library with long words: each word is found in its
// transcript line, its note and its slide page exactly when it has at most 39 bytes. A dropped word
// gives "[]": the index answered (a scan of the files would have found it).
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>

#include "common/clock.h"
#include "index/lecture_index.h"
#include "mcp_test_support.h"
#include "program_runner.h"
#include "testing/fixtures.h"
#include "testing/long_words.h"

namespace marrowby_mcp {
namespace {

using marrowby_lib::testing::long_words;
using nlohmann::json;

TEST(LongWordsProgram, BothSearchToolsFindEveryKeptWordAndNoDroppedOne) {
  marrowby_lib::testing::TempHome home;  // the child inherits it
  marrowby_lib::testing::write_long_words_library(home.library_root());
  auto built = marrowby_mcp::testing::test_index().desktop_index().rebuild(
      nullptr, *marrowby_lib::common::shared_system_clock());
  ASSERT_TRUE(built.has_value()) << built.error();

  // Call 2k asks "search_transcripts" for word k, call 2k + 1 "search_sessions".
  std::string input;
  int id = 0;
  for (size_t k = 0; k < long_words().size(); ++k) {
    for (const char* tool : {"search_transcripts", "search_sessions"}) {
      input += json{{"jsonrpc", "2.0"},
                    {"id", id++},
                    {"method", "tools/call"},
                    {"params", {{"name", tool}, {"arguments", {{"query", long_words()[k].word}}}}}}
                   .dump() +
               "\n";
    }
  }
  const auto run = testing::run_program({.input = input});
  ASSERT_EQ(run.status, 0) << run.err;
  std::map<int64_t, json> results;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    const json reply = json::parse(line);
    results[reply.at("id").get<int64_t>()] = reply.at("result");
  }
  ASSERT_EQ(results.size(), 2 * long_words().size()) << run.out.substr(0, 400);

  for (size_t k = 0; k < long_words().size(); ++k) {
    const auto& [word, kept] = long_words()[k];
    for (int tool = 0; tool < 2; ++tool) {
      const json& result = results[static_cast<int64_t>(2 * k) + tool];
      ASSERT_FALSE(result.value("isError", false)) << result;
      const json hits = json::parse(result.at("content").at(0).at("text").get<std::string>());
      std::set<std::string> got;
      for (const auto& h : hits) {
        EXPECT_TRUE(h.contains("score")) << "an index hit: " << h;
        got.insert(h.value("source", "transcript") + " " + h.at("text").get<std::string>());
      }
      std::set<std::string> want;
      if (kept) {
        want.insert("transcript " + marrowby_lib::testing::long_word_line(k));
        if (tool == 1) {
          want.insert("note " + marrowby_lib::testing::long_word_note(k));
          want.insert("slide " + marrowby_lib::testing::long_word_page(k));
        }
      }
      EXPECT_EQ(got, want) << (tool == 0 ? "search_transcripts " : "search_sessions ") << word
                           << " (" << word.size() << " bytes)";
    }
  }
}

}  // namespace
}  // namespace marrowby_mcp
