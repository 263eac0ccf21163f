// A query matched against marker lists, one list or many at once: each list's own positions, a
// list that changed (a new list) matched afresh and never taken for the one it replaced.
#include "index/marker_query.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "index/text_match.h"

namespace marrowby_lib::index {
namespace {

using Positions = std::vector<std::vector<size_t>>;

LogMarkers list(const std::vector<std::pair<const char*, const char*>>& markers) {
  auto out = std::make_shared<std::vector<LogMarker>>();
  for (const auto& [label, note] : markers) {
    out->push_back(LogMarker{{{"t", "marker"}, {"marker", label}, {"note", note}},
                             fold(std::string(label) + " " + note)});
  }
  return out;
}

TEST(MarkerQuery, ManyListsAtOnceAnswerAsEachAlone) {
  const LogMarkers a = list({{"Exam", "second law of thermodynamics"}, {"Question", "entropy"}});
  const LogMarkers none = list({});
  const LogMarkers b = list({{"Review", "law of mass action"}, {"Exam", "the second law"}});
  const struct {
    const char* query;
    Positions positions;
  } cases[] = {
      {"\"second law of thermo\"*", {{0}, {}, {}, {}}},
      {"\"second law\"", {{0}, {}, {}, {1}}},
      {"\"law second\"", {{}, {}, {}, {}}},
      {"exam OR question", {{0, 1}, {}, {}, {1}}},
      {"+law -thermodynamics", {{}, {}, {}, {0, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto query = MarkerQuery::parse(c.query);
    ASSERT_TRUE(query.has_value()) << query.error();
    const std::vector<LogMarkers> lists = {a, none, nullptr, b};
    for (int again = 0; again < 2; ++again) {
      auto all = query->matching_all(lists);
      ASSERT_TRUE(all.has_value()) << all.error();
      EXPECT_EQ(*all, c.positions);
    }
    for (size_t k = 0; k < lists.size(); ++k) {
      if (!lists[k]) continue;
      EXPECT_EQ(query->matching(lists[k]).value(), c.positions[k]);
    }
  }
}

TEST(MarkerQuery, AListThatChangedIsMatchedAfresh) {
  auto query = MarkerQuery::parse("kittiwake");
  ASSERT_TRUE(query.has_value());
  LogMarkers first = list({{"Exam", "puffins"}});
  const LogMarkers other = list({{"Exam", "kittiwake"}});
  EXPECT_EQ(query->matching_all({first, other}).value(), (Positions{{}, {0}}));
  // The log written again: a new list, perhaps at the freed one's address.
  first.reset();
  const LogMarkers changed = list({{"Exam", "puffins"}, {"Exam", "a kittiwake colony"}});
  EXPECT_EQ(query->matching_all({changed, other}).value(), (Positions{{1}, {0}}));
}

}  // namespace
}  // namespace marrowby_lib::index
