// The four search-index commands through dispatch, on a library in a temporary HOME: their replies
// as the page receives them, and what they leave on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "index/manifest.h"
#include "testing/fixtures.h"

namespace {

namespace fs = std::filesystem;
using marrowby_lib::commands::Application;
using marrowby_lib::commands::dispatch;
using marrowby_lib::state::AppHandle;
using nlohmann::json;

class SearchCommands : public ::testing::Test {
 protected:
  // The reply's JSON text, or "error: " + the rejection.
  std::string call(std::string_view name, const json& args = json::object()) {
    auto r = dispatch(app_, name, args);
    return r ? r->dump() : "error: " + r.error();
  }
  fs::path index_root() const { return home_.library_root() / ".index"; }

  marrowby_testing::TempHome home_;
  std::vector<std::pair<std::string, json>> events_;
  Application app_{
      AppHandle([this](const std::string& e, const json& p) { events_.emplace_back(e, p); })};
};

TEST_F(SearchCommands, StatusReadsTheManifestAndDeleteRemovesTheWholeIndexFolder) {
  const std::string not_built =
      R"({"built":false,"schema_version":0,"total_chunks":0,"transcript_chunks":0,)"
      R"("slide_chunks":0,"annotation_chunks":0,"sessions_indexed":0,"last_built_at":null})";
  EXPECT_EQ(call("search_index_status"), not_built);
  EXPECT_EQ(call("delete_search_index"), "null") << "nothing to delete is success";
  EXPECT_FALSE(fs::exists(home_.library_root())) << "neither command creates anything";

  marrowby_lib::index::Manifest manifest;
  manifest.last_built_at = "2025-03-03 09:05:07";
  manifest.sessions["s1"] = {"Physics", 12, {}, 3};
  manifest.sessions["s2"] = {"Algebra", std::nullopt, {{"doc_0", 40}}, 2};
  manifest.transcript_chunks = 3;
  manifest.slide_chunks = 1;
  manifest.annotation_chunks = 1;
  manifest.total_chunks = 5;
  fs::create_directories(index_root() / "kestrow");
  ASSERT_TRUE(marrowby_lib::index::write_manifest(index_root() / "manifest.json", manifest));
  marrowby_testing::write_file(index_root() / "unrelated.txt", "x");
  EXPECT_EQ(call("search_index_status", {{"ignored", 1}}),
            R"({"built":true,"schema_version":2,"total_chunks":5,"transcript_chunks":3,)"
            R"("slide_chunks":1,"annotation_chunks":1,"sessions_indexed":2,)"
            R"("last_built_at":"2025-03-03 09:05:07"})");

  marrowby_testing::write_file(index_root() / "manifest.json", R"({"schema_version":2})");
  EXPECT_EQ(call("search_index_status"), "error: missing field `sessions` at line 1 column 20");

  EXPECT_EQ(call("delete_search_index"), "null");
  EXPECT_FALSE(fs::exists(index_root()));
  EXPECT_TRUE(fs::exists(home_.library_root())) << "only the index folder goes";
  EXPECT_EQ(call("search_index_status"), not_built);
  EXPECT_TRUE(events_.empty());
}

TEST_F(SearchCommands, SearchAnswersBeforeAnyIndexExists) {
  const std::pair<json, std::string> cases[] = {
      {{{"query", "  \t "}}, "[]"},
      {{{"query", ""}, {"course", nullptr}, {"topK", nullptr}, {"include", nullptr}}, "[]"},
      {{{"query", "entropy"}},
       "error: index not built \u2014 open Models\u2026 and click Build search index"},
      {{{"query", "entropy"}, {"course", "Physics"}, {"topK", 0}, {"include", json::array()}},
       "error: index not built \u2014 open Models\u2026 and click Build search index"},
      {{{"query", "x"}, {"topK", -1}},
       "error: invalid args `topK` for command `search_hybrid`: invalid value: integer `-1`, "
       "expected u64"},
      {{{"query", "x"}, {"include", "transcript"}},
       "error: invalid args `include` for command `search_hybrid`: invalid type: string "
       "\"transcript\", expected a sequence"},
      {{{"query", "x"}, {"include", {"slide", 1}}},
       "error: invalid args `include` for command `search_hybrid`: invalid type: integer `1`, "
       "expected a string"},
      {json::object(),
       "error: invalid args `query` for command `search_hybrid`: command search_hybrid missing "
       "required key query"},
  };
  for (const auto& [args, reply] : cases) EXPECT_EQ(call("search_hybrid", args), reply) << args;
  EXPECT_FALSE(fs::exists(home_.library_root())) << "a search never makes the index folder";
}

}  // namespace
