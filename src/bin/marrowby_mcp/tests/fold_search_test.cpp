// The assistant's two search tools over real-shaped lecture files, answered by the index the
// desktop program's rebuild made and by a scan of the files: a word is found as the student types
// it exactly where a plain fold written from Unicode's data says it is the same word
// (testing/fold_cases.h), in transcripts and markers; a line cut inside a character or a
// byte-order mark hides nothing else, and a session whose record is a FIFO gives nothing.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "common/clock.h"
#include "index/lecture_index.h"
#include "mcp/search_tools.h"
#include "mcp_test_support.h"
#include "testing/fold_cases.h"

namespace marrowby_mcp {
namespace {

using marrowby_lib::testing::fold_cases;
using marrowby_lib::testing::fold_finds;
using marrowby_lib::testing::fold_line;
using marrowby_lib::testing::fold_note;
using nlohmann::json;

// An index that cannot answer: the tools scan the files.
std::expected<std::vector<marrowby_lib::index::ChunkHit>, std::string> no_index(
    std::string_view, const std::optional<std::string>&, uint64_t,
    const std::vector<std::string>&) {
  return std::unexpected(std::string("index not built"));
}

// The hits of a tool's answer as "source session text"; whether each came from the index.
std::set<std::string> hits_of(const ToolOutcome& outcome, bool& from_index) {
  EXPECT_TRUE(outcome.has_value()) << testing::err(outcome);
  std::set<std::string> out;
  from_index = true;
  for (const json& hit : json::parse(outcome.value_or("[]"))) {
    const std::string source = hit.value("source", "transcript");
    if (source == "transcript") from_index = from_index && hit.contains("score");
    out.insert(source + " " + hit.at("session_id").get<std::string>() + " " +
               hit.at("text").get<std::string>());
  }
  return out;
}

TEST(FoldSearch, BothToolsFindWordsAsTypedOverTheIndexAndOverTheScan) {
  marrowby_lib::testing::TempHome home;
  marrowby_lib::testing::write_fold_library(home.library_root());
  auto built = marrowby_mcp::testing::test_index().desktop_index().rebuild(
      nullptr, *marrowby_lib::common::shared_system_clock());
  ASSERT_TRUE(built.has_value()) << built.error();

  for (const auto& c : fold_cases()) {
    SCOPED_TRACE(c.what);
    std::set<std::string> transcripts, all;
    for (const std::string& session : fold_finds(c.typed)) {
      const size_t k = std::stoul(session.substr(1));
      transcripts.insert("transcript " + session + " " + fold_line(k));
      all.insert("transcript " + session + " " + fold_line(k));
      all.insert("marker " + session + " " + fold_note(k));
    }
    const json args = {{"query", c.typed}};
    for (bool indexed : {true, false}) {
      SCOPED_TRACE(indexed ? "over the index" : "over the scan");
      bool from_index = false;
      EXPECT_EQ(hits_of(indexed ? search_transcripts_text(
                                      args, marrowby_mcp::testing::test_index_search())
                                : search_transcripts_text(args, no_index),
                        from_index),
                transcripts);
      if (!transcripts.empty()) EXPECT_EQ(from_index, indexed);
      EXPECT_EQ(
          hits_of(indexed ? search_sessions_text(args, marrowby_mcp::testing::test_index_search())
                          : search_sessions_text(args, no_index),
                  from_index),
          all);
      const json markers = {{"query", c.typed}, {"include", {"marker"}}};
      std::set<std::string> marker_hits;
      for (const std::string& hit : all)
        if (hit.starts_with("marker ")) marker_hits.insert(hit);
      EXPECT_EQ(hits_of(search_sessions_text(markers, marrowby_mcp::testing::test_index_search()),
                        from_index),
                marker_hits);
    }
  }
}

}  // namespace
}  // namespace marrowby_mcp
