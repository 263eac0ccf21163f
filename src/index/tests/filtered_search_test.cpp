// Course and source filters inside the query, over the real engine: a library where one course and
// one source hold far better matches than the others. A filtered search returns min(limit,
// matches inside the filter) hits, in the order and with the scores the unfiltered search gives
// them, whichever walk collects a segment.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "index/engine/engine_seams.h"
#include "index/engine/filtered_query.h"
#include "index/engine/open_index.h"
#include "index/engine/rebuild.h"
#include "index/engine/search.h"
#include "kestrow/handle/reader/index_reader.h"
#include "kestrow/search/collector/top_docs.h"
#include "kestrow/search/query/query_parser/query_parser.h"
#include "library_fixture.h"

namespace marrowby_lib::index {
namespace {

using Strings = std::vector<std::string>;

class FilteredSearch : public testing::LibraryFixture {
 protected:
  // Physics: 80 short transcript lines and 10 short highlights that say "entropy" (the best
  // matches); Biology: 30 long transcript lines, 5 long notes and a 3-page deck that mention it
  // among many other words, and lines without it.
  void SetUp() override {
    const std::string filler =
        " the cell membrane keeps its order while heat flows out into the surrounding water";
    for (int s = 0; s < 2; ++s) {
      const auto physics = session("Physics");
      for (int k = 0; k < 40; ++k) {
        line(physics, k % 3 == 0 ? "entropy" : "entropy rises " + std::to_string(k));
      }
      for (int k = 0; k < 5; ++k) {
        annotation(physics, "h" + std::to_string(k), "highlight", "entropy " + std::to_string(k));
      }
    }
    const auto biology = session("Biology", {{{"entropy in living" + filler},
                                              {"membranes and entropy" + filler},
                                              {"folding and entropy" + filler + filler}}});
    for (int k = 0; k < 30; ++k) {
      std::string text = "proteins fold" + filler;
      for (int r = 0; r < k % 4; ++r) text += filler;
      line(biology, text + " entropy " + std::to_string(k));
      line(biology, "no match here " + std::to_string(k));
    }
    for (int k = 0; k < 5; ++k) {
      annotation(biology, "n" + std::to_string(k), "text",
                 "note " + std::to_string(k) + filler + " entropy");
    }
    auto built = build_search_index(engine_writer_factory(), nullptr);
    ASSERT_TRUE(built.has_value()) << built.error();
    ASSERT_EQ(built->total_chunks, 80u + 10u + 60u + 5u + 3u);
  }

  void line(const std::filesystem::path& folder, const std::string& text) {
    event(
        folder,
        nlohmann::json{{"t", "transcript"}, {"text", text}, {"timestamp_ms", 1000}}.dump().c_str());
  }
  void annotation(const std::filesystem::path& folder, const std::string& id,
                  const std::string& kind, const std::string& text) {
    event(folder, nlohmann::json{{"t", "slide_annotation"},
                                 {"annotation_id", id},
                                 {"kind", kind},
                                 {"document_id", "doc_1"},
                                 {"slide_page", 1},
                                 {"geometry", {{"content", text}}}}
                      .dump()
                      .c_str());
  }

  std::vector<ChunkHit> search(std::string_view query, std::optional<std::string> course,
                               std::optional<uint64_t> top_k, std::optional<Strings> include) {
    auto hits =
        search_hybrid(caches_.indexes, engine_query_runner(), query, course, top_k, include);
    EXPECT_TRUE(hits.has_value()) << hits.error();
    return hits.value_or(std::vector<ChunkHit>{});
  }

  // The unfiltered search's hits (all of them: fewer than 200 match) that the filter keeps, at
  // most `limit`.
  std::vector<ChunkHit> expected(std::string_view query, const HitFilter& filter) {
    std::vector<ChunkHit> out;
    for (ChunkHit& hit : search(query, std::nullopt, kMaxTopK, std::nullopt)) {
      if (out.size() < filter.limit && filter.accepts(hit)) out.push_back(std::move(hit));
    }
    return out;
  }
};

struct FilterCase {
  std::optional<std::string> course;
  std::optional<uint64_t> top_k;
  std::optional<Strings> include;
  size_t hits;
};

const FilterCase kFilterCases[] = {
    {"Biology", 20, std::nullopt, 20},
    {"Biology", 200, std::nullopt, 38},
    {"Physics", 5, std::nullopt, 5},
    {std::nullopt, 20, Strings{"note"}, 5},
    {std::nullopt, 20, Strings{"slide"}, 3},
    {std::nullopt, 7, Strings{"transcript"}, 7},
    {std::nullopt, 20, Strings{"note", "slide", "highlight"}, 18},
    {"Physics", 20, Strings{"highlight"}, 10},
    {"Physics", 20, Strings{"note"}, 0},
    {"Biology", 3, Strings{"slide", "transcript"}, 3},
    {"Chemistry", 20, std::nullopt, 0},
    {std::nullopt, 20, Strings{}, 0},
};

TEST_F(FilteredSearch, FindsEveryMatchInsideTheFilterWithTheUnfilteredOrderAndScores) {
  for (const char* query : {"entropy", "entropy membrane", "\"cell membrane\""}) {
    for (const FilterCase& c : kFilterCases) {
      const auto hits = search(query, c.course, c.top_k, c.include);
      const auto want = expected(query, HitFilter::from_request(c.course, c.top_k, c.include));
      EXPECT_EQ(hits, want) << query << " in " << c.course.value_or("every course");
      if (std::string_view(query) == "entropy") {
        EXPECT_EQ(hits.size(), c.hits) << c.course.value_or("every course");
      }
    }
  }
}

// Both walks over the engine directly: the filtered query's collection equals the unfiltered
// collection of every match narrowed by the stored fields, and its count the matches inside.
TEST_F(FilteredSearch, BothWalksCollectTheSameHits) {
  auto opened = open_or_create_index();
  ASSERT_TRUE(opened.has_value()) << opened.error();
  auto reader = opened->index.reader_builder()
                    .refresh_policy(kestrow::handle::reader::SearcherRefresh::Manual)
                    .try_into();
  ASSERT_TRUE(reader.has_value());
  const kestrow::search::core::Searcher searcher = reader->searcher();
  const auto parser = kestrow::search::query::query_parser::QueryParser::for_index(
      opened->index, {opened->fields.text});
  const auto collect = [&](const kestrow::search::query::Query& q, size_t limit) {
    auto top = searcher.search(q, kestrow::TopDocs::with_limit(limit).with_exact_threshold());
    EXPECT_TRUE(top.has_value());
    return top.value_or(kestrow::search::collector::ScoredDocs{});
  };

  for (const char* text : {"entropy", "entropy membrane", "\"cell membrane\""}) {
    auto parsed = parser.parse_query(text);
    ASSERT_TRUE(parsed.has_value());
    const auto all = collect(**parsed, 1000);
    for (const FilterCase& c : kFilterCases) {
      const HitFilter filter = HitFilter::from_request(c.course, c.top_k, c.include);
      kestrow::search::collector::ScoredDocs want;
      for (const auto& [score, address] : all) {
        auto doc = searcher.doc(address);
        ASSERT_TRUE(doc.has_value());
        auto hit = hit_from_document(*doc, opened->fields, score);
        if (hit && filter.accepts(*hit)) want.emplace_back(score, address);
      }
      const size_t matches = want.size();
      const kestrow::search::collector::ScoredDocs inside_filter = want;
      if (want.size() > filter.limit) want.resize(filter.limit);
      for (FilterWalk walk : {FilterWalk::InnerLeads, FilterWalk::FilterLeads, FilterWalk::Auto}) {
        const FilteredQuery filtered((*parsed)->box_clone(), filter.term_groups(opened->fields),
                                     walk);
        EXPECT_EQ(collect(filtered, filter.limit), want)
            << text << " in " << c.course.value_or("every course") << ", walk "
            << static_cast<int>(walk);
        EXPECT_EQ(filtered.count(searcher).value_or(0), matches) << text;
      }
      // A document inside the filter is explained with its own score, one outside is not matched.
      const FilteredQuery filtered((*parsed)->box_clone(), filter.term_groups(opened->fields));
      for (const auto& [score, address] : all) {
        auto explained = filtered.explain(searcher, address);
        const bool inside = std::find_if(inside_filter.begin(), inside_filter.end(), [&](auto& w) {
                              return w.second == address;
                            }) != inside_filter.end();
        EXPECT_EQ(explained.has_value(), inside);
        if (explained) EXPECT_EQ(explained->value(), score);
      }
    }
  }
}

}  // namespace
}  // namespace marrowby_lib::index
