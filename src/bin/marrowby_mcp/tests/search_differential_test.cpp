// The two search tools of a server that keeps running while the library changes behind the index,
// round after round of random changes, held against the real program started afresh on a copy of
// the library rebuilt whole: the same hits for every query, source list and course (scores aside,
// which count the documents an index has deleted and not yet merged away). And the scans that
// answer where no index can, held against a fresh index of the same library: the same passages
// for every query of the query language.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/clock.h"
#include "index/lecture_index.h"
#include "index/tests/random_library.h"
#include "mcp/index_answer.h"
#include "mcp/search_tools.h"
#include "mcp_test_support.h"
#include "program_runner.h"
#include "testing/settled_files.h"

namespace marrowby_mcp {
namespace {

namespace fs = std::filesystem;
using marrowby_lib::index::ChunkHit;
using nlohmann::json;

// One request, without the top_k that both ways of answering add to their own copy.
struct ToolCall {
  const char* tool;
  json arguments;
};

// Built once and then shared. Position k here is position k in the running and in the fresh
// answers, which is how the two are paired, so both must go through the list in this order.
const std::vector<ToolCall>& tool_calls() {
  static const std::vector<ToolCall> all = {
      {"search_transcripts", {{"query", "entropy"}}},
      {"search_transcripts", {{"query", "\"heat engine\""}}},
      {"search_transcripts", {{"query", "+carnot -cycle"}, {"course", "Physics"}}},
      {"search_sessions", {{"query", "entropy"}}},
      {"search_sessions", {{"query", "exam OR review"}}},
      {"search_sessions", {{"query", "\"ideal ga\"*"}, {"include", {"slide", "note"}}}},
      {"search_sessions", {{"query", "protein AND fold"}, {"include", {"marker", "highlight"}}}},
      {"search_sessions", {{"query", "work"}, {"course", "Biology"}}},
  };
  return all;
}

// A reply's hits without their scores, sorted.
std::vector<std::string> hit_set(const std::string& reply) {
  std::vector<std::string> out;
  // Parsing without exceptions gives a discarded value for bad text. That is no array, so the test
  // fails with the reply printed and goes on with an empty list.
  const json hits = json::parse(reply, nullptr, false);
  EXPECT_TRUE(hits.is_array()) << reply;
  if (!hits.is_array()) return out;
  // A copy of each hit, since its score is removed. Keys are dumped in sorted order, so equal hits
  // give equal strings, and repeated hits stay repeated.
  for (json hit : hits) {
    hit.erase("score");
    out.push_back(hit.dump());
  }
  // Ranking follows the scores, which may differ between the two indexes, so the order of the hits
  // is not compared either.
  std::sort(out.begin(), out.end());
  return out;
}

// Works with two homes: the library in the first keeps changing under one index, while the second
// is wiped and filled anew for each comparison.
class SearchDifferential : public ::testing::Test {
 protected:
  // Every request in-process, as the running server answers it.
  static std::vector<std::vector<std::string>> running_answers() {
    std::vector<std::vector<std::string>> out;
    for (ToolCall r : tool_calls()) {
      // The most a search returns, so that a smaller cut does not drop different hits on each
      // side. The request is a copy, and the shared list stays as it is.
      r.arguments["top_k"] = 200;
      auto reply =
          std::string(r.tool) == "search_transcripts"
              ? search_transcripts_text(r.arguments, marrowby_mcp::testing::test_index_search())
              : search_sessions_text(r.arguments, marrowby_mcp::testing::test_index_search());
      EXPECT_TRUE(reply.has_value()) << testing::err(reply);
      // A failed call still adds an empty entry, which keeps later answers at their own positions.
      out.push_back(reply ? hit_set(*reply) : std::vector<std::string>{});
    }
    return out;
  }

  // The real program's answers on a copy of the library rebuilt whole in the second home.
  std::vector<std::vector<std::string>> fresh_answers() {
    const fs::path copy = fresh_.library_root();
    // Without this, files deleted from the library would live on in the copy from an earlier
    // round.
    fs::remove_all(copy);
    fs::copy(library_.root(), copy, fs::copy_options::recursive);
    // The copy brings the running index along; removing it makes the rebuild below start from
    // nothing.
    fs::remove_all(copy / ".index");
    // Lasts to the end of the function, so both the rebuild and the started program find the
    // second home. Afterwards HOME names the changing library again, which the next round's
    // running answers need.
    marrowby_lib::testing::ScopedEnv home("HOME", fresh_.home().string());
    // Settled first, so the fresh index answers from its files on disk alone.
    marrowby_lib::testing::let_files_settle(copy, std::chrono::milliseconds(100));
    auto built = marrowby_mcp::testing::test_index().desktop_index().rebuild(
        nullptr, *marrowby_lib::common::shared_system_clock());
    EXPECT_TRUE(built.has_value()) << built.error();

    std::string input;
    int id = 0;
    for (ToolCall r : tool_calls()) {
      r.arguments["top_k"] = 200;
      // Dumped without indentation, a message holds no raw line feed and so fills exactly one line
      // of the input.
      input += json{{"jsonrpc", "2.0"},
                    {"id", ++id},
                    {"method", "tools/call"},
                    {"params", {{"name", r.tool}, {"arguments", r.arguments}}}}
                   .dump() +
               "\n";
    }
    auto run = testing::run_program({.input = input, .deadline = std::chrono::seconds(120)});
    EXPECT_FALSE(run.killed);
    std::vector<std::vector<std::string>> out;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
      const json reply = json::parse(line);
      // A reply without "isError" counts as a success.
      EXPECT_FALSE(reply["result"].value("isError", false)) << line;
      // The hits travel as JSON text inside the JSON reply, so they are parsed a second time in
      // hit_set.
      out.push_back(hit_set(reply["result"]["content"][0]["text"].get<std::string>()));
    }
    // A program that stopped early shows up here as too few answers, with its output and error
    // text.
    EXPECT_EQ(out.size(), tool_calls().size()) << run.out << run.err;
    return out;
  }

  testing::Library library_;
  marrowby_lib::testing::TempHome fresh_;
};

TEST_F(SearchDifferential, BothToolsAnswerAsTheProgramStartedOnAFreshRebuild) {
  marrowby_lib::testing::ScopedEnv home("HOME", library_.home().string());
  marrowby_lib::index::testing::RandomLibrary library(library_.root(), 7);
  library.populate(6);
  // The only rebuild of this home. The rounds below change files without building again, so the
  // running answers are right only if the index catches up by itself.
  auto built = marrowby_mcp::testing::test_index().desktop_index().rebuild(
      nullptr, *marrowby_lib::common::shared_system_clock());
  ASSERT_TRUE(built.has_value()) << built.error();
  for (int round = 0; round < 8; ++round) {
    std::string changes;
    // One change in even rounds and two in odd ones, so the eight rounds make 4 + 8 = 12 changes,
    // and the index meets single changes as well as pairs.
    for (int k = 0; k <= round % 2; ++k) changes += library.change() + "; ";
    SCOPED_TRACE("round " + std::to_string(round) + ": " + changes);
    // Asked before the fresh answers, which point HOME at the other library for a while and
    // rebuild there.
    const auto running = running_answers();
    const auto fresh = fresh_answers();
    ASSERT_EQ(fresh.size(), running.size());
    size_t hits = 0;
    for (const auto& answer : fresh) hits += answer.size();
    // Two empty answers would also agree, so the round must find something for the comparison to
    // mean anything.
    EXPECT_GT(hits, 10u) << "queries that find something";
    for (size_t k = 0; k < running.size(); ++k) {
      EXPECT_EQ(running[k], fresh[k]) << tool_calls()[k].tool << " " << tool_calls()[k].arguments;
    }
  }
}

// A hit as both ways give it: what passage of which session, whatever the keys each way adds.
std::string passage(const json& hit) {
  // Strips blanks from both ends, so "  heat \n" and "heat" count as the same passage; text of
  // blanks alone becomes empty.
  const auto text = [](const json& v) {
    std::string t = v.is_string() ? v.get<std::string>() : "";
    const size_t first = t.find_first_not_of(" \t\r\n");
    const size_t last = t.find_last_not_of(" \t\r\n");
    return first == std::string::npos ? std::string() : t.substr(first, last - first + 1);
  };
  // Null, strings, fractions and negative numbers all become 0, so an absent timestamp equals a
  // null one.
  const auto number = [](const json& v) { return v.is_number_unsigned() ? v.get<uint64_t>() : 0; };
  // Transcript hits carry no "source" key, hence the default. Keys outside this list, such as
  // score, color and end_ms, never reach the comparison.
  return json{hit.value("source", "transcript"),
              hit["course"],
              hit["session_id"],
              text(hit["text"]),
              hit.value("marker", ""),
              hit.contains("doc_id") && hit["doc_id"].is_string() ? hit["doc_id"] : json(""),
              hit.contains("page") ? number(hit["page"]) : 0,
              number(hit.value("timestamp_ms", json()))}
      .dump();
}

// Sorted because a scan goes in file order and an index by rank. A passage found twice stays
// twice, so a surplus hit on one side is noticed.
std::vector<std::string> passages(const json& hits) {
  std::vector<std::string> out;
  for (const json& hit : hits) out.push_back(passage(hit));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ScanDifferential, TheScanFindsWhatAFreshIndexFinds) {
  testing::Library home;
  marrowby_lib::testing::ScopedEnv env("HOME", home.home().string());
  marrowby_lib::index::testing::RandomLibrary library(home.root(), 11);
  library.populate(9);
  // Made before the index is built, so the two ways are compared on a library with edits in it,
  // and the index has no later change to follow.
  for (int k = 0; k < 12; ++k) library.change();
  auto built = marrowby_mcp::testing::test_index().desktop_index().rebuild(
      nullptr, *marrowby_lib::common::shared_system_clock());
  ASSERT_TRUE(built.has_value()) << built.error();

  // Fails on every call, which sends the tools to their scan.
  const IndexSearch no_index =
      [](std::string_view, const std::optional<std::string>&, uint64_t,
         const std::vector<std::string>&) -> std::expected<std::vector<ChunkHit>, std::string> {
    return std::unexpected(std::string("index not built"));
  };
  // Goes through the forms of the query language: single words, phrases with slop or a prefix,
  // required and excluded words, AND, OR, groups, boosts and fields, then ends with forms that are
  // odd or refused.
  const char* const queries[] = {
      "entropy",
      "WÄRME",
      "\"heat engine\"",
      "\"ideal gas\"~1",
      "\"carnot cy\"*",
      "\"heat eng\"* OR \"protein fo\"*",
      "carnot OR protein",
      "+carnot -entropy",
      "-entropy +gas",
      "entropy AND gas",
      "(heat OR work) AND -cycle",
      "heat^2 gas",
      "exam",
      "review OR question",
      "+source:slide engine",
      "+course:Physics +heat",
      "\"second law\"",
      "-entropy",
      "carnot^0.5 OR (\"ideal gas\" AND -wärme)",
      "wär",
      "\"reservoir\"*",  // refused by the parser: searched as its words
      "entropy:",
  };
  // The null entry stands for a request without "include". In braces even a single string makes an
  // array, so json{"marker"} is a list of one source.
  const json includes[] = {json(nullptr), json{"transcript"}, json{"slide", "marker"},
                           json{"highlight", "note"}, json{"marker"}};
  size_t found = 0;
  for (const char* query : queries) {
    for (const json& include : includes) {
      for (const char* tool : {"search_transcripts", "search_sessions"}) {
        const bool transcripts = std::string(tool) == "search_transcripts";
        // The transcript tool is asked once per query, without "include". Each of the 22 queries
        // thus gives one transcript comparison and five session ones, 132 in all.
        if (transcripts && !include.is_null()) continue;
        json args = {{"query", query}, {"top_k", 200}};
        if (!include.is_null()) args["include"] = include;
        SCOPED_TRACE(std::string(tool) + " " + args.dump());
        const auto call = [&](const IndexSearch& index) {
          auto reply = transcripts ? search_transcripts_text(args, index)
                                   : search_sessions_text(args, index);
          EXPECT_TRUE(reply.has_value()) << testing::err(reply);
          return reply ? json::parse(*reply) : json::array();
        };
        const json indexed = call(marrowby_mcp::testing::test_index_search());
        const json scanned = call(no_index);
        // At 200 hits the cap could have cut the list, and the two ways might then keep different
        // passages without either being wrong.
        EXPECT_LT(indexed.size(), 200u) << "no answer cut";
        EXPECT_EQ(passages(scanned), passages(indexed));
        found += indexed.size();
      }
    }
  }
  // Guards against a library in which hardly any query matches and both ways agree on nothing.
  EXPECT_GT(found, 300u) << "queries that find something";
}

}  // namespace
}  // namespace marrowby_mcp
