// The real program over a library from which a session was deleted since the index was built:
// the search tools answer from the index with every hit of the sessions that remain and none of
// the deleted one's, before the desktop program brings the index up to date as after it, as an
// index built afresh would.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/clock.h"
#include "index/lecture_index.h"
#include "mcp_test_support.h"
#include "program_runner.h"

namespace marrowby_mcp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Line k holds the word once among k other words: the shorter, the better, whatever else the
// index holds, so an index with or without the copy ranks the remaining lines alike.
std::string ranked_line(int k) {
  std::string text = "entropy";
  for (int w = 0; w < k; ++w) text += " zeta";
  return text;
}

std::string transcript_event(const std::string& text, int timestamp_ms) {
  return json{{"t", "transcript"}, {"text", text}, {"timestamp_ms", timestamp_ms}}.dump() + "\n";
}

void update_index() {
  auto updated = marrowby_mcp::testing::test_index().desktop_index().update(
      nullptr, *marrowby_lib::common::shared_system_clock());
  ASSERT_TRUE(updated.has_value()) << updated.error();
}

void rebuild_index() {
  auto built = marrowby_mcp::testing::test_index().desktop_index().rebuild(
      nullptr, *marrowby_lib::common::shared_system_clock());
  ASSERT_TRUE(built.has_value()) << built.error();
}

class DeletedSession : public ::testing::Test {
 protected:
  // A take recorded twice: the copy's lines came in twice, so it holds two thirds of the best
  // passages; and one line of another course below them all.
  void SetUp() override {
    std::string copy_events, live_events;
    for (int k = 0; k < kLines; ++k) {
      copy_events += transcript_event(ranked_line(k), 1000 * (k + 1)) +
                     transcript_event(ranked_line(k), 1000 * (k + 1));
      live_events += transcript_event(ranked_line(k), 1000 * (k + 1));
    }
    library_.file(
        library_.add_session("Physics", "copy", {{"date", "2025-01-01"}}) / "events.jsonl",
        copy_events);
    library_.file(
        library_.add_session("Physics", "live", {{"date", "2025-01-01"}}) / "events.jsonl",
        live_events);
    library_.file(
        library_.add_session("Algebra", "groups", {{"date", "2025-01-02"}}) / "events.jsonl",
        transcript_event(ranked_line(kLines + 5), 500));
    rebuild_index();
    fs::remove_all(library_.session("Physics", "copy"));
  }

  // Each call's hits as the assistant reads them, every hit without its score (which still
  // counts the copy's lines until the index's segments are merged); `from_index`: whether each
  // hit is to be the index's (which carries a score) or the scan's (which does not).
  std::vector<json> search(const std::vector<std::pair<const char*, json>>& calls,
                           bool from_index) {
    std::string input;
    int id = 0;
    for (const auto& [tool, arguments] : calls) {
      input += json{{"id", ++id},
                    {"method", "tools/call"},
                    {"params", {{"name", tool}, {"arguments", arguments}}}}
                   .dump() +
               "\n";
    }
    auto r = testing::run_program({.input = input});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<json> replies;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      json hits = json::parse(json::parse(line)["result"]["content"][0]["text"].get<std::string>());
      for (json& hit : hits) {
        EXPECT_EQ(hit.contains("score"), from_index) << hit;
        hit.erase("score");
      }
      replies.push_back(std::move(hits));
    }
    EXPECT_EQ(replies.size(), calls.size()) << r.out.substr(0, 400);
    return replies;
  }

  static constexpr int kLines = 30;
  testing::Library library_;
};

TEST_F(DeletedSession, ADeletedDuplicateTakeHidesNoLiveHitInEitherSearchTool) {
  const std::vector<std::pair<const char*, json>> calls = {
      {"search_transcripts", {{"query", "entropy"}}},
      {"search_transcripts", {{"query", "entropy"}, {"top_k", 5}}},
      {"search_transcripts", {{"query", "entropy"}, {"course", "Physics"}, {"top_k", 200}}},
      {"search_sessions", {{"query", "entropy"}, {"include", {"transcript", "note"}}}},
      {"search_sessions", {{"query", "entropy"}, {"top_k", 1}}},
  };
  // The index has not taken the delete in: it answers without the deleted take's hits, with as
  // many of the live ones as each call asks for.
  const std::vector<json> behind = search(calls, true);
  ASSERT_EQ(behind.size(), calls.size());
  const size_t full[] = {20, 5, kLines, 20, 1};
  for (size_t k = 0; k < calls.size(); ++k) {
    EXPECT_EQ(behind[k].size(), full[k]) << calls[k].first << " " << calls[k].second;
    for (const json& hit : behind[k]) EXPECT_NE(hit["session_id"], "copy") << hit;
  }

  // Brought up to date by the desktop program, the index answers the same.
  update_index();
  const std::vector<json> updated = search(calls, true);
  ASSERT_EQ(updated.size(), calls.size());
  for (size_t k = 0; k < calls.size(); ++k) {
    EXPECT_EQ(behind[k], updated[k]) << calls[k].first << " " << calls[k].second;
  }

  // The plain expectation for the first call: the live take's twenty best lines, in order.
  json best = json::array();
  for (int k = 0; k < 20; ++k) {
    best.push_back({{"course", "Physics"},
                    {"session_id", "live"},
                    {"text", ranked_line(k)},
                    {"timestamp_ms", 1000 * (k + 1)}});
  }
  EXPECT_EQ(updated[0], best);
  EXPECT_EQ(updated[2].size(), static_cast<size_t>(kLines));

  // The reference: an index built afresh from the library as it is now.
  rebuild_index();
  const std::vector<json> rebuilt = search(calls, true);
  ASSERT_EQ(rebuilt.size(), calls.size());
  for (size_t k = 0; k < calls.size(); ++k) {
    EXPECT_EQ(updated[k], rebuilt[k]) << calls[k].first << " " << calls[k].second;
  }
}

}  // namespace
}  // namespace marrowby_mcp
