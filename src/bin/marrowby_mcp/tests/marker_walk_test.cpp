// The server's searches of markers through the kept marker lists: the answer follows the logs as
// they change, a course argument is validated as every tool validates it, and a folder the window
// does not list for its record has no markers; over many courses, with the index answering first,
// each course's marker segment is made once; a course, or the whole library, passed over while
// unchanged is walked again once it changes.
#include "mcp/marker_walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "common/clock.h"
#include "index/lecture_index.h"
#include "index/marker_query.h"
#include "mcp/search_tools.h"
#include "mcp_test_support.h"

namespace marrowby_mcp {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using marrowby_lib::index::testing::set_mtime;

std::string marker(const std::string& note) {
  return marrowby_lib::index::testing::marker_line(note);
}

// The notes of the marker hits search_sessions gives for "exam", through the server's lists.
std::vector<std::string> found(ServerMarkers& markers) {
  const json args = {{"query", "exam"}, {"include", {"marker"}}};
  auto text = search_sessions_text(args, marrowby_mcp::testing::test_index_search(), markers);
  // EXPECT rather than ASSERT, since ASSERT can only leave a function that returns void; after a
  // failure the "[]" fallback gives an empty list instead of a parse error.
  EXPECT_TRUE(text.has_value()) << testing::err(text);
  std::vector<std::string> out;
  for (const json& hit : json::parse(text.value_or("[]"))) out.push_back(hit["text"]);
  return out;
}

TEST(MarkerWalk, SearchAnswersFollowARewrittenLog) {
  testing::Library library;
  ServerMarkers markers;
  library.add_session("Physics", "s1", {{"date", "2024-03-01"}});
  const fs::path log = library.session("Physics", "s1") / "events.jsonl";
  library.file(log, marker("one"));
  // Pins the modified time to a known value, so that the rewrite below can be given exactly the
  // same one.
  set_mtime(log, 1'600'000'000);
  EXPECT_EQ(found(markers), std::vector<std::string>{"one"});
  {
    // Opening for both reading and writing does not truncate, so the bytes are replaced inside the
    // same file. "one" and "uno" have three bytes each, so the log keeps its length too.
    std::fstream f(log, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0);
    const std::string same_size = marker("uno");
    f.write(same_size.data(), static_cast<std::streamsize>(same_size.size()));
  }
  // Puts the old modified time back. Name, size and modified time now equal those of the first
  // search, so an answer kept on the strength of these alone would still say "one".
  set_mtime(log, 1'600'000'000);
  EXPECT_EQ(found(markers), std::vector<std::string>{"uno"});
  // The byte CE opens a two-byte UTF-8 character that the line break cuts off, and the JSON string
  // is never closed. The temporary stream is closed at the end of the statement, so both lines are
  // in the file before the search.
  std::ofstream(log, std::ios::app) << "{\"t\":\"marker\",\"note\":\"cut \xCE\n" << marker("dos");
  EXPECT_EQ(found(markers), (std::vector<std::string>{"uno", "dos"}))
      << "a line cut inside a character hides only itself";

  // A record that is a FIFO: the folder is no session of the window's listing, nor here.
  const fs::path record = library.session("Physics", "s1") / "session.json";
  // The record has to go first, because mkfifo fails on a name that exists.
  fs::remove(record);
  ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);
  EXPECT_EQ(found(markers), std::vector<std::string>{});
  fs::remove(record);
  // An empty object is enough of a record for the folder to be listed again. The log was not
  // touched in between, so both notes must come back as they were.
  library.file(record, "{}");
  EXPECT_EQ(found(markers), (std::vector<std::string>{"uno", "dos"}));
}

TEST(MarkerWalk, ACourseIsValidatedAsTheToolsValidateIt) {
  testing::Library library;
  library.add_session("Physics", "s1", {{"date", "2024-03-01"}});
  // Returns true so that the walk would go on; the test looks only at the outcome of the walk, not
  // at what it visits.
  const auto visit = [](const std::string&, const std::string&, const LogMarkers&) { return true; };
  ServerMarkers markers;
  const auto walked = markers.for_each_session_markers("../Physics", visit);
  // The plain session walk serves as the reference: the two error texts are compared with each
  // other, so a change of wording in one alone fails the test.
  const auto plain = for_each_session("../Physics", [](const SessionAt&) { return true; });
  ASSERT_FALSE(walked.has_value());
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(walked.error(), plain.error());
  // A trailing slash still names a course directly below the library, so it is accepted, unlike
  // the climb out of it above.
  EXPECT_TRUE(markers.for_each_session_markers("Physics/", visit).has_value());
}

// More courses than any count of kept segments, the default sources: the index answers (no
// passage holds the word), then the markers of every course, their segments made once.
TEST(MarkerWalk, ManyCoursesMakeEachMarkerSegmentOnce) {
  testing::Library library;
  constexpr int kCourses = 30;
  for (int c = 0; c < kCourses; ++c) {
    const auto folder = library.add_session("Course " + std::to_string(c), "s1", {});
    // Each log holds two markers and one transcript line. The query below should take just the
    // "kittiwake" marker and the transcript line of each course; the "puffin" marker is there to
    // be left out.
    library.file(folder / "events.jsonl",
                 marker("kittiwake " + std::to_string(c)) + marker("puffin") +
                     R"({"t":"transcript","text":"a colony of puffins","timestamp_ms":1})"
                     "\n");
  }
  // The rebuild comes after every log is written, so that the index holds the transcript lines of
  // all 30 courses when the searches start.
  ASSERT_TRUE(marrowby_mcp::testing::test_index()
                  .desktop_index()
                  .rebuild(nullptr, *marrowby_lib::common::shared_system_clock())
                  .has_value());
  ServerMarkers markers;
  const auto search = [&markers] {
    // One word aims at the markers and the other at the transcripts. The expected 30 + 30 = 60
    // hits stay below top_k 200, so the counts are not cut short.
    auto text = search_sessions_text(json{{"query", "kittiwake OR puffins"}, {"top_k", 200}},
                                     marrowby_mcp::testing::test_index_search(), markers);
    EXPECT_TRUE(text.has_value()) << testing::err(text);
    // From here on "markers" is a count that hides the captured ServerMarkers, which the call
    // above has already used.
    size_t markers = 0, transcripts = 0;
    for (const json& hit : json::parse(text.value_or("[]"))) {
      (hit["source"] == "marker" ? markers : transcripts) += 1;
    }
    EXPECT_EQ(transcripts, size_t{kCourses}) << "the index's hits";
    return markers;
  };
  // The counter is read before the first search and compared by difference: 30 segments after one
  // search, and still 30 after three more.
  const size_t before = markers.segments().made();
  EXPECT_EQ(search(), size_t{kCourses});
  EXPECT_EQ(markers.segments().made() - before, size_t{kCourses});
  for (int again = 0; again < 3; ++again) {
    EXPECT_EQ(search(), size_t{kCourses});
    EXPECT_EQ(markers.segments().made() - before, size_t{kCourses}) << "nothing made again";
  }
}

// The hits search_sessions gives for the markers, as "course/session note", sorted.
std::vector<std::string> marker_hits(ServerMarkers& markers, const std::string& query) {
  // Asks for markers only and hands over an empty index search, so these tests need no rebuild.
  auto text = search_sessions_text(json{{"query", query}, {"include", {"marker"}}, {"top_k", 200}},
                                   {}, markers);
  EXPECT_TRUE(text.has_value()) << testing::err(text);
  std::vector<std::string> out;
  for (const json& hit : json::parse(text.value_or("[]"))) {
    out.push_back(hit["course"].get<std::string>() + "/" + hit["session_id"].get<std::string>() +
                  " " + hit["text"].get<std::string>());
  }
  // Sorting makes the comparison independent of how the hits are ranked.
  std::sort(out.begin(), out.end());
  return out;
}

// Searches for a word no marker holds pass over courses whose lists are the ones their segments
// were made of; each change below, made after those searches, is in the next search's answer.
TEST(MarkerWalk, ACourseChangedAfterItsSegmentWasMadeIsSeenByTheNextSearch) {
  using Change = std::function<void(testing::Library&)>;
  // Makes the session and then puts the notes in as its whole log. A case can therefore use it
  // both for a new session and for one whose folder it has just removed.
  const auto write = [](testing::Library& library, const std::string& course,
                        const std::string& session, const std::string& notes) {
    library.add_session(course, session, {});
    library.file(library.session(course, session) / "events.jsonl", notes);
  };
  // Every case starts from the same three "puffin" markers and no "albatross". The two lists are
  // the full answers expected after the change: adding a marker to Arctic/s2 gives one albatross
  // and leaves three puffins, while rewriting Baltic/s1 gives one albatross and leaves two.
  const struct {
    const char* name;
    Change change;
    std::vector<std::string> albatross;
    std::vector<std::string> puffin;
  } cases[] = {
      {"a marker added",
       [](testing::Library& library) {
         // The unnamed stream closes at the end of the statement, so the marker is in the file
         // before the next search.
         std::ofstream(library.session("Arctic", "s2") / "events.jsonl", std::ios::app)
             << marker("albatross");
       },
       {"Arctic/s2 albatross"},
       {"Arctic/s1 puffin one", "Arctic/s2 puffin two", "Baltic/s1 puffin three"}},
      {"a log rewritten in place",
       [](testing::Library& library) {
         library.file(library.session("Baltic", "s1") / "events.jsonl", marker("albatross three"));
       },
       {"Baltic/s1 albatross three"},
       {"Arctic/s1 puffin one", "Arctic/s2 puffin two"}},
      {"a session removed",
       [](testing::Library& library) { fs::remove_all(library.session("Arctic", "s1")); },
       {},
       {"Arctic/s2 puffin two", "Baltic/s1 puffin three"}},
      {"a session removed and another made under its name",
       [&](testing::Library& library) {
         // The new session has the same course and session names as the removed one, so names
         // alone cannot tell them apart; "puffin one" must vanish and the new note appear.
         fs::remove_all(library.session("Arctic", "s1"));
         write(library, "Arctic", "s1", marker("albatross again"));
       },
       {"Arctic/s1 albatross again"},
       {"Arctic/s2 puffin two", "Baltic/s1 puffin three"}},
      {"a session added",
       [&](testing::Library& library) { write(library, "Baltic", "s0", marker("albatross")); },
       {"Baltic/s0 albatross"},
       {"Arctic/s1 puffin one", "Arctic/s2 puffin two", "Baltic/s1 puffin three"}},
      {"a course renamed and another made under its name",
       [&](testing::Library& library) {
         // The rename leaves the logs themselves as they were, yet their hits must now carry the
         // course name Polar. The new Arctic reuses both the old course name and the session name
         // s2.
         fs::rename(library.root() / "Arctic", library.root() / "Polar");
         write(library, "Arctic", "s2", marker("albatross"));
       },
       {"Arctic/s2 albatross"},
       {"Baltic/s1 puffin three", "Polar/s1 puffin one", "Polar/s2 puffin two"}},
      {"a new course",
       [&](testing::Library& library) { write(library, "Caspian", "s1", marker("albatross")); },
       {"Caspian/s1 albatross"},
       {"Arctic/s1 puffin one", "Arctic/s2 puffin two", "Baltic/s1 puffin three"}},
      {"a course renamed into the library from a hidden folder",
       [&](testing::Library& library) {
         // The marker holds both words, so the moved course has to turn up in both expected lists.
         write(library, ".drafts", "s1", marker("albatross puffin"));
         fs::rename(library.root() / ".drafts", library.root() / "Drafts");
       },
       {"Drafts/s1 albatross puffin"},
       {"Arctic/s1 puffin one", "Arctic/s2 puffin two", "Baltic/s1 puffin three",
        "Drafts/s1 albatross puffin"}},
      {"a session moved in from a hidden folder",
       [&](testing::Library& library) {
         // The session is complete before it moves, so its log is not written after it arrives in
         // Baltic; the move itself has to be noticed.
         write(library, ".drafts", "s9", marker("albatross"));
         fs::rename(library.root() / ".drafts" / "s9", library.session("Baltic", "s9"));
       },
       {"Baltic/s9 albatross"},
       {"Arctic/s1 puffin one", "Arctic/s2 puffin two", "Baltic/s1 puffin three"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Library library;
    write(library, "Arctic", "s1", marker("puffin one"));
    write(library, "Arctic", "s2", marker("puffin two"));
    write(library, "Baltic", "s1", marker("puffin three"));
    ServerMarkers markers;
    // Repeated rounds let the segments be made and reused before anything is measured. The
    // "puffin" search also proves that the markers are really there while "albatross" finds none.
    for (int again = 0; again < 3; ++again) {
      EXPECT_EQ(marker_hits(markers, "albatross"), std::vector<std::string>{});
      EXPECT_EQ(marker_hits(markers, "puffin").size(), 3u);
    }
    // The count must grow by exactly one although the library has two courses, which shows that
    // the search took the shortcut the change below has to undo.
    const size_t passed_over = markers.segments().walks_passed_over();
    EXPECT_EQ(marker_hits(markers, "albatross"), std::vector<std::string>{});
    EXPECT_EQ(markers.segments().walks_passed_over(), passed_over + 1)
        << "the search before the change passed over the whole library";
    c.change(library);
    EXPECT_EQ(marker_hits(markers, "albatross"), c.albatross);
    EXPECT_EQ(marker_hits(markers, "albatross"), c.albatross) << "and again, unchanged";
    // Checked last, to show that markers which were removed or replaced are gone and the untouched
    // ones are still found.
    EXPECT_EQ(marker_hits(markers, "puffin"), c.puffin);
  }
}

}  // namespace
}  // namespace marrowby_mcp
