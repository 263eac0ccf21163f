// The rebuild and the search over the real engine: the index writer fills the lecture index from a
// library made with the library's own operations, and search_hybrid finds it again through the
// query parser, with the course filter, the include list and a rebuild that replaces everything.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "index/engine/engine_seams.h"
#include "index/engine/rebuild.h"
#include "index/engine/search.h"
#include "library_fixture.h"

namespace marrowby_lib::index {
namespace {

class EngineSearch : public testing::LibraryFixture {
 protected:
  std::expected<IndexStatus, std::string> build() {
    return build_search_index(engine_writer_factory(),
                              [this](const BuildProgress& p) { progress_.push_back(p); });
  }
  std::vector<ChunkHit> search(std::string_view query,
                               const std::optional<std::string>& course = std::nullopt,
                               const std::optional<std::vector<std::string>>& include = {}) {
    auto hits =
        search_hybrid(caches_.indexes, engine_query_runner(), query, course, std::nullopt, include);
    EXPECT_TRUE(hits.has_value()) << hits.error();
    return hits ? *hits : std::vector<ChunkHit>{};
  }
  static std::vector<std::string> texts(const std::vector<ChunkHit>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.text);
    return out;
  }

  std::vector<BuildProgress> progress_;
};

TEST_F(EngineSearch, AnEmptyLibraryBuildsAnEmptyIndexWithTwoEvents) {
  std::filesystem::create_directories(root());
  auto status = build();
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_TRUE(status->built);
  EXPECT_EQ(status->total_chunks, 0u);
  EXPECT_EQ(progress_, (std::vector<BuildProgress>{{0, "starting", 0}, {0, "done", 0}}));
  EXPECT_TRUE(search("entropy").empty());
}

TEST_F(EngineSearch, BuiltLibraryIsFoundByWordPhraseCourseAndSource) {
  const auto physics = session("Physics", {{{"Entropy and the second law"}, {"Heat engines"}}});
  event(physics, R"({"t":"transcript","text":"entropy never decreases","timestamp_ms":4000})");
  event(physics,
        R"({"t":"transcript","text":"a heat engine needs two reservoirs","timestamp_ms":9000})");
  event(
      physics,
      R"({"t":"slide_annotation","annotation_id":"n1","kind":"text","geometry":{"content":"ask about entropy"}})");
  const auto biology = session("Biology");
  event(biology,
        R"({"t":"transcript","text":"proteins fold; entropy drives folding","timestamp_ms":1000})");

  auto status = build();
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(status->transcript_chunks, 3u);
  EXPECT_EQ(status->slide_chunks, 2u);
  EXPECT_EQ(status->annotation_chunks, 1u);
  EXPECT_EQ(status->sessions_indexed, 2u);

  auto all = texts(search("entropy"));
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"Entropy and the second law", "ask about entropy",
                                           "entropy never decreases",
                                           "proteins fold; entropy drives folding"}));
  const auto biology_hits = search("entropy", "Biology");
  ASSERT_EQ(biology_hits.size(), 1u);
  EXPECT_EQ(biology_hits[0].session_id, biology.filename().string());
  EXPECT_EQ(biology_hits[0].timestamp_ms, 1000u);
  EXPECT_GT(biology_hits[0].score, 0.0f);

  const auto slides = search("entropy", std::nullopt, std::vector<std::string>{"slide"});
  ASSERT_EQ(slides.size(), 1u);
  EXPECT_EQ(slides[0].source, ChunkSource::Slide);
  EXPECT_EQ(slides[0].page, 1u);

  EXPECT_EQ(texts(search("\"heat engine\"")),
            (std::vector<std::string>{"a heat engine needs two reservoirs"}));
  // Words without an operator are alternatives: each line needs only one of them.
  auto either = texts(search("reservoirs proteins"));
  std::sort(either.begin(), either.end());
  EXPECT_EQ(either, (std::vector<std::string>{"a heat engine needs two reservoirs",
                                              "proteins fold; entropy drives folding"}));
  auto bad = search_hybrid(caches_.indexes, engine_query_runner(), "nosuchfield:entropy",
                           std::nullopt, std::nullopt, {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("parse query: ")) << bad.error();

  // A rebuild replaces what the index held: a removed session's lines are gone.
  std::filesystem::remove_all(biology);
  ASSERT_TRUE(build().has_value());
  EXPECT_TRUE(search("proteins").empty());
  EXPECT_EQ(search("entropy").size(), 3u);
}

// Where a word is too long to index, a phrase neither matches across it nor skips it; a word
// written with a soft hyphen is found as it reads.
TEST_F(EngineSearch, PhrasesKeepTheirPlaceAroundWordsLeftOutAndSoftHyphensJoin) {
  const std::string long_word(45, 'x');
  const auto physics = session("Physics");
  event(physics,
        (R"({"t":"transcript","text":"alphaone )" + long_word + R"( betaone","timestamp_ms":1000})")
            .c_str());
  event(physics, R"({"t":"transcript","text":"alphaone betaone","timestamp_ms":2000})");
  event(physics, R"({"t":"transcript","text":"we co\u00ADoperate","timestamp_ms":3000})");
  ASSERT_TRUE(build().has_value());

  const std::string across = "alphaone " + long_word + " betaone";
  const struct {
    std::string query;
    std::vector<std::string> texts;
  } cases[] = {
      {"\"alphaone betaone\"", {"alphaone betaone"}},
      {"\"" + across + "\"", {across}},
      {"cooperate", {"we co\u00ADoperate"}},
      {"\"we cooperate\"", {"we co\u00ADoperate"}},
      {"operate", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts(search(c.query)), c.texts) << c.query;
}

}  // namespace
}  // namespace marrowby_lib::index
