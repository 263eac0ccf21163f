// The real program over an index whose engine files are links or special files: it answers at
// once from its scan of the library, reads nothing outside the library and writes nothing, and an
// empty engine folder stays empty. An index built by an earlier version is not answered from.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "common/clock.h"
#include "index/lecture_index.h"
#include "mcp_test_support.h"
#include "program_runner.h"

namespace marrowby_mcp {
namespace {

namespace fs = std::filesystem;
using marrowby_lib::testing::snapshot;
using nlohmann::json;

// The two search tools for "entropy", one request each.
std::string search_requests() {
  std::string input;
  int id = 0;
  for (const char* tool : {"search_transcripts", "search_sessions"}) {
    input += json{{"id", ++id},
                  {"method", "tools/call"},
                  {"params", {{"name", tool}, {"arguments", {{"query", "entropy"}}}}}}
                 .dump() +
             "\n";
  }
  return input;
}

// The hits of each reply, in request order.
std::vector<json> hits_of(const std::string& out) {
  std::vector<json> hits;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const json reply = json::parse(line);
    hits.push_back(json::parse(reply["result"]["content"][0]["text"].get<std::string>()));
  }
  return hits;
}

class IndexFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path s = library_.add_session("Physics", "s1", {{"date", "2025-01-01"}});
    library_.file(s / "events.jsonl",
                  R"({"t":"transcript","text":"entropy never decreases","timestamp_ms":4000,)"
                  R"("end_ms":5000})"
                  "\n");
    auto built = marrowby_mcp::testing::test_index().desktop_index().rebuild(
        nullptr, *marrowby_lib::common::shared_system_clock());
    ASSERT_TRUE(built.has_value()) << built.error();
    saved_.emplace(engine());
  }
  fs::path engine() const { return library_.root() / ".index" / "kestrow"; }
  // The real program's replies to the two searches, one hit list each.
  static std::vector<json> search_hits() {
    auto run =
        testing::run_program({.input = search_requests(), .deadline = std::chrono::seconds(120)});
    EXPECT_FALSE(run.killed);
    auto hits = hits_of(run.out);
    EXPECT_EQ(hits.size(), 2u) << run.out;
    return hits;
  }

  testing::Library library_;
  std::optional<marrowby_lib::testing::FolderCopy> saved_;
  marrowby_lib::testing::TempDir outside_;
};

TEST_F(IndexFiles, TheIndexAnswersWhenItsFilesAreRegular) {
  for (const json& h : search_hits()) {
    ASSERT_EQ(h.size(), 1u);
    EXPECT_TRUE(h[0].contains("score")) << "an index answer";
  }
}

TEST_F(IndexFiles, ALinkOrSpecialFileInTheIndexGivesTheScanAtOnce) {
  std::vector<std::string> places = {"meta.json", ".managed.json", ".kestrow-meta.lock"};
  for (const auto& e : fs::directory_iterator(engine())) {
    const std::string name = e.path().filename().native();
    if (name.ends_with(".idx") || name.ends_with(".store") || name.ends_with(".term"))
      places.push_back(name);
  }
  marrowby_lib::testing::for_each_planted_file(
      *saved_, places, outside_.path(), [&](const auto&, const auto&) {
        const auto engine_before = snapshot(engine());
        const auto outside_before = snapshot(outside_.path());
        auto run = testing::run_program(
            {.input = search_requests(), .deadline = std::chrono::seconds(120)});
        ASSERT_FALSE(run.killed) << "the server waited on the planted entry";
        EXPECT_EQ(run.status, 0) << run.err;
        const auto hits = hits_of(run.out);
        ASSERT_EQ(hits.size(), 2u) << run.out;
        EXPECT_EQ(hits[0], json::parse(R"([{"course":"Physics","end_ms":5000,"session_id":"s1",)"
                                       R"("text":"entropy never decreases","timestamp_ms":4000}])"))
            << "the transcript scan answers";
        ASSERT_EQ(hits[1].size(), 1u);
        EXPECT_FALSE(hits[1][0].contains("score")) << "the session scan answers";
        EXPECT_EQ(snapshot(engine()), engine_before) << "the server wrote nothing";
        EXPECT_EQ(snapshot(outside_.path()), outside_before);
      });
}

// An index built before the rebuild recorded its content version holds the terms of the older
// tokenizer (long words garbled): the server answers from its scan, as it does without a manifest.
TEST_F(IndexFiles, AnIndexOfAnEarlierVersionGivesTheScan) {
  const fs::path manifest = library_.root() / ".index" / "manifest.json";
  const std::string current = marrowby_lib::testing::read_file(manifest);
  const size_t key = current.rfind(",\n  \"content_version\": ");
  ASSERT_NE(key, std::string::npos) << current;
  const struct {
    const char* what;
    std::optional<std::string> manifest;
    bool from_index;
  } cases[] = {
      {"a manifest without the content version", current.substr(0, key) + "\n}", false},
      {"content version 0", current.substr(0, key) + ",\n  \"content_version\": 0\n}", false},
      {"no manifest", std::nullopt, false},
      {"this version's manifest again", current, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(manifest);
    if (c.manifest) marrowby_lib::testing::write_file(manifest, *c.manifest);
    for (const json& h : search_hits()) {
      ASSERT_EQ(h.size(), 1u) << h;
      EXPECT_EQ(h[0].contains("score"), c.from_index) << h;
    }
  }
}

// A change the index has not taken in yet is answered by the index with the changed session read
// into memory, before the desktop program's update as after it: a line added after the build is
// found with a score, and a session deleted since is not found at all.
TEST_F(IndexFiles, AChangeTheIndexHasNotTakenInIsAnsweredByTheIndexAtOnce) {
  const auto texts = [](const json& hits) {
    std::set<std::string> out;
    for (const json& h : hits) {
      EXPECT_TRUE(h.contains("score")) << "the index's answer: " << h;
      out.insert(h["text"].get<std::string>());
    }
    return out;
  };
  const std::set<std::string> both = {"entropy never decreases", "entropy of the universe"};
  const fs::path s = library_.root() / "Physics" / "s1";
  std::ofstream(s / "events.jsonl", std::ios::app)
      << R"({"t":"transcript","text":"entropy of the universe","timestamp_ms":9000,"end_ms":9500})"
      << "\n";
  for (const json& h : search_hits()) EXPECT_EQ(texts(h), both);
  auto updated = marrowby_mcp::testing::test_index().desktop_index().update(
      nullptr, *marrowby_lib::common::shared_system_clock());
  ASSERT_TRUE(updated.has_value()) << updated.error();
  for (const json& h : search_hits()) EXPECT_EQ(texts(h), both);

  // A second session deleted outside the program after the update took it in.
  const fs::path other = library_.add_session("Physics", "s2", {{"date", "2025-01-02"}});
  library_.file(other / "events.jsonl",
                R"({"t":"transcript","text":"entropy twice","timestamp_ms":1,"end_ms":2})"
                "\n");
  ASSERT_TRUE(marrowby_mcp::testing::test_index().desktop_index().update(
      nullptr, *marrowby_lib::common::shared_system_clock()));
  for (const json& h : search_hits()) EXPECT_EQ(texts(h).size(), 3u) << h;
  fs::remove_all(other);
  for (const json& h : search_hits()) EXPECT_EQ(texts(h), both);
}

TEST_F(IndexFiles, AnEmptyEngineFolderStaysEmpty) {
  fs::remove_all(engine());
  fs::create_directory(engine());
  const auto before = snapshot(library_.root() / ".index");
  const auto hits = search_hits();
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_TRUE(hits[0][0].contains("end_ms")) << "the scan answers";
  EXPECT_TRUE(fs::is_empty(engine()));
  EXPECT_EQ(snapshot(library_.root() / ".index"), before);
}

}  // namespace
}  // namespace marrowby_mcp
