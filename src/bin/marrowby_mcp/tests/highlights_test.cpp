// Folding slide-annotation events into live annotations, and the "get_highlights" tool.
#include "mcp/highlights.h"

#include <gtest/gtest.h>

#include "mcp_test_support.h"

namespace marrowby_mcp {
namespace {

using nlohmann::json;
using testing::Library;

// Lets a test write its log inline as one JSON array; the elements are copied out in order, since
// the fold depends on event order. A malformed literal makes the parse throw, which fails the
// test.
std::vector<json> events(const char* jsonl_array) {
  json arr = json::parse(jsonl_array);
  return std::vector<json>(arr.begin(), arr.end());
}

// Only a and b survive. The update of a before its creation leaves no trace, and the later one
// changes text and color but not kind or slide_page, so a stays a highlight on page 2. c is
// deleted, the update of ghost creates nothing, and events with an empty, missing or numeric id,
// without "t" or of another type are passed over.
TEST(ResolveLiveAnnotations, UpdatesDeletesAndRecreation) {
  auto live = resolve_live_annotations(events(R"([
    {"t":"slide_annotation_update","annotation_id":"a","geometry":{"content":"early"}},
    {"t":"slide_annotation","annotation_id":"a","kind":"highlight","document_id":"doc_0","slide_page":2,
     "timestamp_ms":100,"geometry":{"content":"old"},"style":{"color":"#ff0"}},
    {"t":"slide_annotation","annotation_id":"b","kind":"text","slide_page":"3","geometry":{"content":"note"}},
    {"t":"slide_annotation","annotation_id":"c","kind":"highlight","geometry":{"content":"doomed"}},
    {"t":"slide_annotation_update","annotation_id":"a","geometry":{"content":"new"},"style":{"color":"#f00"},
     "kind":"text","slide_page":9},
    {"t":"slide_annotation_update","annotation_id":"b","geometry":{"content":5},"style":"red"},
    {"t":"slide_annotation_delete","annotation_id":"c"},
    {"t":"slide_annotation_delete","annotation_id":"b"},
    {"t":"slide_annotation","annotation_id":"b","kind":"text","geometry":{"content":"again"}},
    {"t":"slide_annotation_update","annotation_id":"ghost","geometry":{"content":"x"}},
    {"t":"slide_annotation","annotation_id":"","kind":"highlight"},
    {"t":"slide_annotation","kind":"highlight"},
    {"t":"slide_annotation","annotation_id":7,"kind":"highlight"},
    {"annotation_id":"z","kind":"highlight"},
    {"t":"marker","annotation_id":"m"}
  ])"));
  // A missing color reads as an empty string, while a missing document_id, slide_page or
  // timestamp_ms reads as null. b shows nothing of its first life: its slide_page "3" went with
  // the delete.
  json expected = json::parse(R"([
    {"annotation_id":"a","color":"#f00","document_id":"doc_0","kind":"highlight","slide_page":2,
     "text":"new","timestamp_ms":100},
    {"annotation_id":"b","color":"","document_id":null,"kind":"text","slide_page":null,"text":"again",
     "timestamp_ms":null}
  ])");
  // Comparing whole arrays also pins the order and fails on an extra key.
  EXPECT_EQ(json(live), expected);
}

TEST(ResolveLiveAnnotations, RecreatedKeepsFirstPlaceWithSecondValues) {
  auto live = resolve_live_annotations(events(R"([
    {"t":"slide_annotation","annotation_id":"a","kind":"highlight","geometry":{"content":"one"}},
    {"t":"slide_annotation","annotation_id":"b","kind":"highlight","geometry":{"content":"two"}},
    {"t":"slide_annotation_delete","annotation_id":"a"},
    {"t":"slide_annotation","annotation_id":"a","kind":"text","geometry":{"content":"three"}}
  ])"));
  ASSERT_EQ(live.size(), 2u);
  // Erasing a and appending it again would give b, a here; the id keeps the place of its first
  // creation.
  EXPECT_EQ(live[0]["annotation_id"], "a");
  EXPECT_EQ(live[0]["kind"], "text");
  EXPECT_EQ(live[0]["text"], "three");
  EXPECT_EQ(live[1]["annotation_id"], "b");
}

// Annotation ids are unique across the whole library, so a test can tell from the ids alone which
// logs were read.
class HighlightsLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    // Mixes CRLF and LF endings, a drawing, and a last record cut off inside a string; just h1 and
    // n1 are to be listed.
    lib_.file(
        lib_.session("Physics", "s1") / "events.jsonl",
        R"({"t":"slide_annotation","annotation_id":"h1","kind":"highlight","document_id":"doc_0","slide_page":1,"timestamp_ms":10,"geometry":{"content":"entropy"},"style":{"color":"#ff0"}})"
        "\r\n"
        R"({"t":"slide_annotation","annotation_id":"n1","kind":"text","document_id":"doc_0","slide_page":2,"timestamp_ms":20,"geometry":{"content":"ask"}})"
        "\n"
        R"({"t":"slide_annotation","annotation_id":"d1","kind":"drawing","geometry":{"content":"scribble"}})"
        "\n{\"t\":\"slide_annotation\",\"annotation_id\":\"x\n\n");
    // The log ends without a newline, and its last line must still count.
    lib_.file(
        lib_.session("Physics", "s2") / "events.jsonl",
        R"({"t":"slide_annotation","annotation_id":"h2","kind":"highlight","geometry":{"content":"second"}})");
    // u has no geometry at all, and the line after it is a lone byte that is not valid UTF-8.
    lib_.file(
        lib_.session("Physics", "s3") / "events.jsonl",
        "{\"t\":\"slide_annotation\",\"annotation_id\":\"u\",\"kind\":\"highlight\"}\n\xFF\n");
    // The folder name itself is not valid UTF-8, so the session id cannot go into a JSON reply
    // unchanged.
    lib_.file(lib_.session("Physics", std::string("bad\xFF")) / "events.jsonl",
              R"({"t":"slide_annotation","annotation_id":"h3","kind":"highlight"})");
    lib_.file(
        lib_.session("Bio", "b1") / "events.jsonl",
        R"({"t":"slide_annotation","annotation_id":"h4","kind":"text","geometry":{"content":"cell"}})");
    // A session folder without a log must be stepped over, not turn the whole listing into an
    // error.
    lib_.dir(lib_.session("Bio", "nolog"));
  }

  // Returns an empty list on an error too, but the failed expectation is recorded first, so an
  // error cannot pass as "no matches". Duplicates are kept and would show.
  std::vector<std::string> ids(const json& arguments) {
    auto r = get_highlights_text(arguments);
    EXPECT_TRUE(r.has_value()) << testing::err(r);
    std::vector<std::string> out;
    if (r) {
      for (const auto& e : json::parse(*r)) out.push_back(e["annotation_id"]);
      std::sort(out.begin(), out.end());  // listing order is the file system's
    }
    return out;
  }

  Library lib_;
};

TEST_F(HighlightsLibrary, EntriesCarryCourseAndSession) {
  auto r = get_highlights_text(json{{"course", "Physics/"}, {"session_id", "s1"}});
  ASSERT_TRUE(r.has_value()) << testing::err(r);
  // Compared as text, so key order, indentation and log order are fixed too. The course given as
  // "Physics/" comes back without its slash.
  EXPECT_EQ(*r, R"([
  {
    "annotation_id": "h1",
    "color": "#ff0",
    "course": "Physics",
    "document_id": "doc_0",
    "kind": "highlight",
    "session_id": "s1",
    "slide_page": 1,
    "text": "entropy",
    "timestamp_ms": 10
  },
  {
    "annotation_id": "n1",
    "color": "",
    "course": "Physics",
    "document_id": "doc_0",
    "kind": "text",
    "session_id": "s1",
    "slide_page": 2,
    "text": "ask",
    "timestamp_ms": 20
  }
])");
}

TEST_F(HighlightsLibrary, Filters) {
  EXPECT_EQ(ids(nullptr), (std::vector<std::string>{"h1", "h2", "h3", "h4", "n1", "u"}))
      << "the line of s3's log that is not UTF-8 hides only itself; drawings never listed";
  EXPECT_EQ(ids(json{{"kind", "text"}}), (std::vector<std::string>{"h4", "n1"}));
  EXPECT_EQ(ids(json{{"kind", "drawing"}}), std::vector<std::string>{});
  // A kind that is not a string is ignored rather than refused, leaving the course as the one
  // filter.
  EXPECT_EQ(ids(json{{"kind", 3}, {"course", "Bio"}}), std::vector<std::string>{"h4"});
  EXPECT_EQ(ids(json{{"session_id", "nope"}}), std::vector<std::string>{});
  // An empty session_id is still a filter and matches nothing, unlike an absent one.
  EXPECT_EQ(ids(json{{"session_id", ""}}), std::vector<std::string>{});
  EXPECT_EQ(ids(json{{"course", "Chem"}}), std::vector<std::string>{});

  // The filter matches the folder's raw bytes; in the reply, the byte FF becomes U+FFFD, encoded
  // as EF BF BD.
  auto lossy = json::parse(get_highlights_text(json{{"session_id", "bad\xFF"}}).value());
  ASSERT_EQ(lossy.size(), 1u);
  EXPECT_EQ(lossy[0]["session_id"], "bad\xEF\xBF\xBD");
}

TEST(GetHighlights, MissingLibraryAndBadCourse) {
  Library lib;
  // Must run before the root is created: without a library the answer is an empty list even for a
  // course that is otherwise refused.
  EXPECT_EQ(get_highlights_text(json{{"course", ".."}}).value(), "[]");
  lib.dir(lib.root());
  EXPECT_EQ(testing::err(get_highlights_text(json{{"course", ".."}})),
            "course cannot be '.' or '..'");
  EXPECT_EQ(get_highlights_text(nullptr).value(), "[]");
}

}  // namespace
}  // namespace marrowby_mcp
