// A query matched against marker lists, one list or many at once: each list's own positions, a
// list that changed (a new list) matched afresh and never taken for the one it replaced; a walk
// course by course answers every session once, in walk order, as its list alone, whatever changed
// since the last walk; the window's search over a library of many courses makes each course's
// segment once, and sees a course changed after searches that passed over it, or over the whole
// library.
#include "index/marker_query.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "common/clock.h"
#include "events/event_log.h"
#include "index/engine/index_state.h"
#include "index/lecture_index.h"
#include "index/library_index_state.h"
#include "index/tests/library_folder.h"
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
    MarkerSegments segments;
    for (int again = 0; again < 2; ++again) {
      auto all = query->matching_all(lists, segments);
      ASSERT_TRUE(all.has_value()) << all.error();
      EXPECT_EQ(*all, c.positions);
    }
    for (size_t k = 0; k < lists.size(); ++k) {
      if (!lists[k]) continue;
      EXPECT_EQ(query->matching(lists[k], segments).value(), c.positions[k]);
    }
  }
}

TEST(MarkerQuery, AListThatChangedIsMatchedAfresh) {
  auto query = MarkerQuery::parse("kittiwake");
  ASSERT_TRUE(query.has_value());
  LogMarkers first = list({{"Exam", "puffins"}});
  const LogMarkers other = list({{"Exam", "kittiwake"}});
  MarkerSegments segments;
  EXPECT_EQ(query->matching_all({first, other}, segments).value(), (Positions{{}, {0}}));
  // The log written again: a new list, perhaps at the freed one's address.
  first.reset();
  const LogMarkers changed = list({{"Exam", "puffins"}, {"Exam", "a kittiwake colony"}});
  EXPECT_EQ(query->matching_all({changed, other}, segments).value(), (Positions{{1}, {0}}));
}

TEST(MarkerQuery, ListsAskedInAnotherOrderShareTheirSegment) {
  auto query = MarkerQuery::parse("kittiwake");
  ASSERT_TRUE(query.has_value());
  const LogMarkers a = list({{"Exam", "kittiwake"}, {"Exam", "puffin"}});
  const LogMarkers b = list({{"Review", "a kittiwake colony"}});
  MarkerSegments segments;
  EXPECT_EQ(query->matching_all({a, b}, segments, "slot").value(), (Positions{{0}, {0}}));
  const size_t made = segments.made();
  EXPECT_EQ(query->matching_all({b, a}, segments, "slot").value(), (Positions{{0}, {0}}));
  EXPECT_EQ(segments.made(), made) << "the same lists, another order";
  EXPECT_EQ(query->matching_all({b}, segments, "slot").value(), (Positions{{0}}));
  EXPECT_EQ(segments.made(), made + 1) << "other lists: the slot's new segment";
}

// Walks of a library in memory, one after the other, each changing what the last one met: every
// session is answered once, in walk order, with its list's own positions, and a course's segment is
// made again only when its lists changed.
TEST(MarkerQuery, AWalkCourseByCourseAnswersEachSessionAsItsListAlone) {
  auto query = MarkerQuery::parse("kittiwake");
  ASSERT_TRUE(query.has_value());
  const LogMarkers k1 = list({{"Exam", "kittiwake"}, {"Exam", "puffin"}});
  const LogMarkers k2 = list({{"Review", "puffin"}, {"Review", "a kittiwake colony"}});
  const LogMarkers p1 = list({{"Exam", "puffin"}});
  const LogMarkers none = list({});
  const LogMarkers k3 = list({{"kittiwake", ""}, {"Kittiwake", "again"}});
  using Walk = std::vector<std::tuple<std::string, std::string, LogMarkers>>;
  const struct {
    const char* what;
    Walk walk;
    size_t made;  // segments made by this walk
  } cases[] = {
      {"first walk", {{"A", "a1", k1}, {"A", "a2", p1}, {"B", "b1", k2}, {"B", "b2", none}}, 2},
      {"the same lists", {{"A", "a1", k1}, {"A", "a2", p1}, {"B", "b1", k2}, {"B", "b2", none}}, 0},
      {"a list changed inside a course",
       {{"A", "a1", k1}, {"A", "a2", k3}, {"B", "b1", k2}, {"B", "b2", none}},
       1},
      {"a session added at a course's end",
       {{"A", "a1", k1}, {"A", "a2", k3}, {"A", "a3", k2}, {"B", "b1", k2}, {"B", "b2", none}},
       1},
      {"a session gone from a course's end",
       {{"A", "a1", k1}, {"A", "a2", k3}, {"B", "b1", k2}, {"B", "b2", none}},
       1},
      {"another order", {{"A", "a2", k3}, {"A", "a1", k1}, {"B", "b1", k2}, {"B", "b2", none}}, 0},
      {"a list with no markers first",
       {{"A", "a0", none}, {"A", "a2", k3}, {"A", "a1", k1}, {"B", "b1", k2}, {"B", "b2", none}},
       1},
      {"a course gone, one with no markers, one session gone",
       {{"B", "b1", k2}, {"C", "c1", none}},
       1},
  };
  // The walks' segments, and those of each list matched alone.
  MarkerSegments segments, alone;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::tuple<std::string, std::string, std::vector<size_t>>> expected, heard;
    for (const auto& [course, session, markers] : c.walk)
      expected.emplace_back(course, session, query->matching(markers, alone).value());
    const size_t before = segments.made();
    auto walked = match_course_by_course(
        *query, segments,
        [&](const MarkerSink& sink) -> std::expected<void, std::string> {
          for (const auto& [course, session, markers] : c.walk) {
            if (!sink(course, session, markers)) break;
          }
          return {};
        },
        [&](const std::string& course, const std::string& session, const LogMarkers& markers,
            const std::vector<size_t>& positions) {
          EXPECT_EQ(markers, std::get<2>(c.walk[heard.size()]));
          heard.emplace_back(course, session, positions);
          return true;
        });
    ASSERT_TRUE(walked.has_value()) << walked.error();
    EXPECT_EQ(heard, expected);
    EXPECT_EQ(segments.made() - before, c.made);
  }
  // A walk stopped by what it found hears nothing after that.
  for (size_t stop_after : {1, 2, 3}) {
    SCOPED_TRACE(stop_after);
    size_t heard = 0;
    const Walk walk = {{"A", "a1", k1}, {"A", "a2", k3}, {"A", "a3", p1}, {"B", "b1", k2}};
    auto walked = match_course_by_course(
        *query, segments,
        [&](const MarkerSink& sink) -> std::expected<void, std::string> {
          for (const auto& [course, session, markers] : walk) {
            if (!sink(course, session, markers)) break;
          }
          return {};
        },
        [&](const std::string&, const std::string&, const LogMarkers&, const std::vector<size_t>&) {
          return ++heard < stop_after;
        });
    ASSERT_TRUE(walked.has_value()) << walked.error();
    EXPECT_EQ(heard, stop_after);
  }
}

// More courses than any count of kept segments: each course's segment is made once, and a search
// after a log changed makes again only that course's.
TEST(MarkerQuery, TheWindowsSearchOfManyCoursesMakesEachSegmentOnce) {
  testing::LibraryFolder library;
  LibraryIndexState index_state;
  constexpr int kCourses = 40;
  for (int c = 0; c < kCourses; ++c) {
    for (int s = 0; s < 2; ++s) {
      const auto folder =
          library.add_session("Course " + std::to_string(c), "s" + std::to_string(s), {});
      library.file(folder / "events.jsonl", testing::marker_line("kittiwake " + std::to_string(c)) +
                                                testing::marker_line("puffin"));
    }
  }
  ASSERT_TRUE(
      index_state.desktop_index().rebuild(nullptr, *common::shared_system_clock()).has_value());
  const auto search = [&index_state] {
    auto found = index_state.desktop_index().search_library(
        {.query = "kittiwake", .course = std::nullopt, .top_k = 200, .include = std::nullopt});
    EXPECT_TRUE(found.has_value()) << found.error();
    return found ? found->markers.size() : 0;
  };
  const MarkerSegments& segments = index_state.parts().caches.markers;
  const size_t before = segments.made();
  EXPECT_EQ(search(), 2u * kCourses);
  EXPECT_EQ(segments.made() - before, size_t{kCourses});
  for (int again = 0; again < 3; ++again) {
    EXPECT_EQ(search(), 2u * kCourses);
    EXPECT_EQ(segments.made() - before, size_t{kCourses}) << "nothing made again";
  }
  library.file(library.session("Course 7", "s1") / "events.jsonl",
               testing::marker_line("kittiwake") + testing::marker_line("kittiwake too"));
  EXPECT_EQ(search(), 2u * kCourses + 1);
  EXPECT_EQ(segments.made() - before, size_t{kCourses} + 1) << "Course 7's alone";

  // A word no marker holds passes over the unchanged courses; one that changes is seen.
  const auto albatross = [&index_state] {
    auto found = index_state.desktop_index().search_library(
        {.query = "albatross", .course = std::nullopt, .top_k = 200, .include = std::nullopt});
    EXPECT_TRUE(found.has_value()) << found.error();
    std::vector<std::string> out;
    if (found) {
      for (const auto& hit : found->markers) out.push_back(hit.course + "/" + hit.session_id);
    }
    return out;
  };
  for (int again = 0; again < 3; ++again) EXPECT_EQ(albatross(), std::vector<std::string>{});
  library.file(library.session("Course 12", "s0") / "events.jsonl",
               testing::marker_line("puffin") + testing::marker_line("albatross"));
  EXPECT_EQ(albatross(), std::vector<std::string>{"Course 12/s0"});
  std::filesystem::rename(library.root() / "Course 12", library.root() / "Course 99");
  EXPECT_EQ(albatross(), std::vector<std::string>{"Course 99/s0"});
}

// Over many courses, a search for a word no marker holds is answered with one look once a walk of
// every course went to its end and nothing changed since; each change below, made after such a
// search, is in the next search's answer, and a search after it is answered with one look again.
TEST(MarkerQuery, TheWindowsSearchPassedOverWholeSeesEachChangeAtTheNextSearch) {
  namespace fs = std::filesystem;
  using Change = std::function<void(const testing::LibraryFolder&)>;
  constexpr int kCourses = 40;
  // A session holding an albatross, made below a hidden folder (no course of the library).
  const auto staged = [](const testing::LibraryFolder& library) {
    const fs::path folder = library.add_session(".staging", "s5", {});
    library.file(folder / "events.jsonl", testing::marker_line("albatross"));
    return folder.parent_path();
  };
  const auto albatross_in = [](const testing::LibraryFolder& library, const std::string& course,
                               const std::string& session) {
    library.add_session(course, session, {});
    library.file(library.session(course, session) / "events.jsonl",
                 testing::marker_line("albatross"));
  };
  const struct {
    const char* name;
    Change change;
    std::vector<std::string> albatross;
  } cases[] = {
      {"a marker added by another writer",
       [](const testing::LibraryFolder& library) {
         std::ofstream(library.session("Course 17", "s1") / "events.jsonl", std::ios::app)
             << testing::marker_line("albatross");
       },
       {"Course 17/s1"}},
      {"a marker added through the program's log",
       [](const testing::LibraryFolder& library) {
         const nlohmann::json marker = {
             {"t", "marker"}, {"marker", "Exam"}, {"note", "albatross"}, {"timestamp_ms", 9}};
         auto appended = events::append_event_line(library.session("Course 5", "s0"), marker);
         ASSERT_TRUE(appended.has_value()) << appended.error();
       },
       {"Course 5/s0"}},
      {"a new course",
       [&](const testing::LibraryFolder& library) { albatross_in(library, "Course 40", "s0"); },
       {"Course 40/s0"}},
      {"a course renamed into the library",
       [&](const testing::LibraryFolder& library) {
         fs::rename(staged(library), library.root() / "Course 41");
       },
       {"Course 41/s5"}},
      {"a course renamed and another made under its name",
       [&](const testing::LibraryFolder& library) {
         fs::rename(library.root() / "Course 3", library.root() / "Course 77");
         albatross_in(library, "Course 3", "s9");
       },
       {"Course 3/s9"}},
      {"a session moved into a course",
       [&](const testing::LibraryFolder& library) {
         fs::rename(staged(library) / "s5", library.session("Course 9", "s5"));
       },
       {"Course 9/s5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LibraryFolder library;
    LibraryIndexState index_state;
    for (int k = 0; k < kCourses; ++k) {
      for (int s = 0; s < 2; ++s) {
        const auto folder =
            library.add_session("Course " + std::to_string(k), "s" + std::to_string(s), {});
        library.file(folder / "events.jsonl",
                     testing::marker_line("kittiwake " + std::to_string(k)) +
                         testing::marker_line("puffin"));
      }
    }
    ASSERT_TRUE(
        index_state.desktop_index().rebuild(nullptr, *common::shared_system_clock()).has_value());
    const auto search = [&index_state](const std::string& query) {
      auto found = index_state.desktop_index().search_library(
          {.query = query, .course = std::nullopt, .top_k = 500, .include = std::nullopt});
      EXPECT_TRUE(found.has_value()) << found.error();
      std::vector<std::string> out;
      if (found) {
        for (const auto& hit : found->markers) out.push_back(hit.course + "/" + hit.session_id);
      }
      return out;
    };
    // The walk each answer takes: one look (true) or the courses'.
    const MarkerSegments& segments = index_state.parts().caches.markers;
    const auto answered_at_once = [&search, &segments](const std::string& query,
                                                       const std::vector<std::string>& hits) {
      const size_t before = segments.walks_passed_over();
      EXPECT_EQ(search(query), hits) << query;
      return segments.walks_passed_over() != before;
    };
    // The second walk meets every course at its version, so that the first walk after the change
    // passes over the courses it left as they were.
    for (int again = 0; again < 2; ++again) EXPECT_EQ(search("puffin").size(), 2u * kCourses);
    for (int again = 0; again < 2; ++again)
      EXPECT_EQ(search("albatross"), std::vector<std::string>{});
    EXPECT_TRUE(answered_at_once("albatross", {})) << "the search before the change";
    c.change(library);
    EXPECT_FALSE(answered_at_once("albatross", c.albatross));
    EXPECT_EQ(search("albatross"), c.albatross) << "and again, unchanged";
    EXPECT_EQ(search("petrel"), std::vector<std::string>{});
    EXPECT_TRUE(answered_at_once("petrel", {})) << "the library unchanged since";
    EXPECT_EQ(search("21"), (std::vector<std::string>{"Course 21/s0", "Course 21/s1"}))
        << "the words of courses passed over kept too";
  }
}

}  // namespace
}  // namespace marrowby_lib::index
