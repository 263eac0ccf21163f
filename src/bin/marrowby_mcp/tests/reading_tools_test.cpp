// The six reading tools over small libraries in a temporary HOME.
#include "mcp/reading_tools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "mcp_test_support.h"

namespace marrowby_mcp {
namespace {

using nlohmann::json;
using testing::Library;

// Reads a tool's text as JSON. A failed outcome is recorded with its error text and gives a null
// value, so the test carries on to its comparisons instead of dereferencing an outcome that holds
// no text.
json parsed(const ToolOutcome& r) {
  EXPECT_TRUE(r.has_value()) << testing::err(r);
  return r ? json::parse(*r) : json();
}

// Goes through three states in order: no library folder, an empty one, and one with courses. The
// hint for the first is an ordinary value and not an error.
TEST(ListCourses, HintEmptyAndSorted) {
  Library lib;
  EXPECT_EQ(list_courses_text().value(),
            "No Marrowby data directory found at ~/Marrowby/. Open the Marrowby app and create a "
            "session.");
  lib.dir(lib.root());
  EXPECT_EQ(list_courses_text().value(), "[]");
  for (const char* c : {"physics", "Zoology", "Algebra", ".index", "_misc"})
    lib.dir(lib.root() / c);
  lib.file(lib.root() / ".config.json", "{}");
  // Names are in byte order, so capitals come first, then the underscore, then small letters:
  // "Zoology" precedes "_misc", which precedes "physics". Names starting with a dot are left out.
  EXPECT_EQ(list_courses_text().value(),
            "[\n  \"Algebra\",\n  \"Zoology\",\n  \"_misc\",\n  \"physics\"\n]");
}

TEST(ListSessions, MissingLibraryAndCourse) {
  Library lib;
  EXPECT_EQ(list_sessions_text(json{{"course", "../bad"}}).value(), "[]")
      << "no library: nothing checked";
  // Once the root exists the course name is checked. A valid name without a folder still gives an
  // empty list, while an empty name or one with a slash is an error.
  lib.dir(lib.root());
  EXPECT_EQ(list_sessions_text(json{{"course", "Nope"}}).value(), "[]");
  EXPECT_EQ(testing::err(list_sessions_text(json{{"course", ""}})), "course is empty");
  EXPECT_EQ(testing::err(list_sessions_text(json{{"course", "a/b"}})),
            "course has invalid char '/'");
}

// Of the nine entries made here six are sessions to list. They come by date, newest first, and
// those without a usable date come last.
TEST(ListSessions, NewestFirstStableWithSortedKeys) {
  Library lib;
  lib.add_session("Bio", "b1",
                  {{"session_id", "b1"}, {"date", "2024-03-01"}, {"zeta", 1}, {"alpha", 2}});
  lib.add_session("Bio", "b2", {{"session_id", "b2"}, {"date", "2024-01-01"}});
  lib.add_session("Bio", ".dot", {{"session_id", ".dot"}, {"date", "2024-02-01"}});
  lib.add_session("Chem", "c1", {{"session_id", "c1"}, {"date", "2024-03-01"}});
  lib.add_session("Chem", "nodate", {{"session_id", "nodate"}});
  // A date that is a number counts as no date. Were it used, 20250101 would not end up among the
  // last two.
  lib.add_session("Chem", "numdate", {{"session_id", "numdate"}, {"date", 20250101}});
  // Unreadable session data, a folder without session.json and a loose file in the course folder
  // are each passed over without failing the whole list.
  lib.file(lib.session("Chem", "broken") / "session.json", "{");
  lib.dir(lib.session("Chem", "empty"));
  lib.file(lib.root() / "Chem" / "stray.json", "{}");

  // Null arguments mean that no course was chosen, so all courses are listed.
  auto all = parsed(list_sessions_text(nullptr));
  std::vector<std::string> ids;
  for (const auto& s : all) ids.push_back(s["session_id"]);
  ASSERT_EQ(ids.size(), 6u);
  // Equal dates keep course order (listing order of the root, unknown here) and are adjacent.
  EXPECT_TRUE((ids[0] == "b1" && ids[1] == "c1") || (ids[0] == "c1" && ids[1] == "b1"));
  // A session folder may start with a dot and is still listed here, unlike a course in
  // list_courses.
  EXPECT_EQ(ids[2], ".dot");
  EXPECT_EQ(ids[3], "b2");
  // Neither has a date to sort by, so either order is accepted.
  EXPECT_TRUE((ids[4] == "nodate" && ids[5] == "numdate") ||
              (ids[4] == "numdate" && ids[5] == "nodate"));

  // The trailing slash is dropped from the course name. "alpha" leads although it was given last,
  // because keys come out sorted.
  auto bio = list_sessions_text(json{{"course", "Bio/"}}).value();
  EXPECT_TRUE(bio.starts_with("[\n  {\n    \"alpha\": 2,\n    \"date\": \"2024-03-01\",\n")) << bio;
  EXPECT_EQ(json::parse(bio).size(), 3u);
}

TEST(GetSession, SessionAndEvents) {
  Library lib;
  // The first errors arise before any library exists, so they come from the arguments alone. A
  // session_id of the wrong type is reported as missing, like one left out.
  EXPECT_EQ(testing::err(get_session_text(nullptr)), "missing course");
  EXPECT_EQ(testing::err(get_session_text(json{{"course", "C"}, {"session_id", 5}})),
            "missing session_id");
  EXPECT_EQ(testing::err(get_session_text(json{{"course", "C"}, {"session_id", ".x"}})),
            "session_id cannot start with '.'");
  EXPECT_EQ(testing::err(get_session_text(json{{"course", "C"}, {"session_id", "s"}})),
            "session not found at " + lib.session("C", "s").string());

  auto folder = lib.add_session("C", "s", {{"date", "2024-01-01"}, {"name", "Intro"}});
  // The session has no events.jsonl yet, which gives an empty array and no error. The slash after
  // the session name is dropped.
  EXPECT_EQ(get_session_text(json{{"course", "C"}, {"session_id", "s/"}}).value(),
            "{\n  \"events\": [],\n  \"session\": {\n    \"date\": \"2024-01-01\",\n    \"name\": "
            "\"Intro\"\n  }\n}");

  // The middle line is not JSON and is skipped, and the events around it keep their order.
  lib.file(folder / "events.jsonl",
           "{\"t\":\"marker\",\"timestamp_ms\":5}\nnot json\n{\"t\":\"transcript\"}\n");
  auto value = parsed(get_session_text(json{{"course", "C"}, {"session_id", "s"}}));
  EXPECT_EQ(value["events"],
            json::parse(R"([{"t":"marker","timestamp_ms":5},{"t":"transcript"}])"));

  // A byte-order mark is read past; a line cut inside a character hides only itself.
  lib.file(
      folder / "events.jsonl",
      "\xEF\xBB\xBF{\"t\":\"marker\",\"timestamp_ms\":5}\n{\"t\":\"transcript\",\"text\":\"cut "
      "\xCE\n{\"t\":\"transcript\"}\n");
  // The second line ends in the first byte of a two-byte character, so it is dropped whole, and
  // the remaining events are the same two as before.
  value = parsed(get_session_text(json{{"course", "C"}, {"session_id", "s"}}));
  EXPECT_EQ(value["events"],
            json::parse(R"([{"t":"marker","timestamp_ms":5},{"t":"transcript"}])"));
  lib.file(folder / "events.jsonl", "\xFF\n");
  value = parsed(get_session_text(json{{"course", "C"}, {"session_id", "s"}}));
  // A log without one readable line still gives an array, never null.
  EXPECT_EQ(value["events"], json::array());

  // A log that is there but is no regular file gives its error text (a missing one: no events).
  std::filesystem::remove(folder / "events.jsonl");
  lib.dir(folder / "events.jsonl");
  EXPECT_EQ(testing::err(get_session_text(json{{"course", "C"}, {"session_id", "s"}})),
            "Is a directory (os error 21)");
  // The directory has to go first, since mkfifo fails on a path that exists.
  std::filesystem::remove(folder / "events.jsonl");
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here, so
  // a reader that simply opened the log would hang this test.
  ASSERT_EQ(::mkfifo((folder / "events.jsonl").c_str(), 0644), 0);
  EXPECT_EQ(testing::err(get_session_text(json{{"course", "C"}, {"session_id", "s"}})),
            "not a regular file");
  // With the FIFO gone, the error checked next can come only from session.json.
  std::filesystem::remove(folder / "events.jsonl");

  lib.file(folder / "session.json", "{\"a\":1,}");
  // Column 8 is the closing brace: the comma is the seventh character, and the error is noticed at
  // the one after it.
  EXPECT_EQ(testing::err(get_session_text(json{{"course", "C"}, {"session_id", "s"}})),
            "trailing comma at line 1 column 8");
}

// One session with a deck that has slide text, and documents lacking it in various ways.
class SessionWithDocs : public ::testing::Test {
 protected:
  // Slide text lives beside the PDF under the PDF's name plus ".text.json". The entries differ in
  // which of the two files exist and in whether their fields have the expected types.
  void SetUp() override {
    folder_ = lib_.add_session(
        "Physics", "s1",
        {{"date", "2024-03-01"},
         {"documents",
          {{{"id", "doc_0"},
            {"title", "Deck"},
            {"kind", "pdf"},
            {"viewable", true},
            {"pdf_filename", "deck.pdf"},
            {"error", nullptr}},
           {{"id", "doc_1"},
            {"title", "Failed"},
            {"kind", "key"},
            {"viewable", false},
            {"pdf_filename", ""},
            {"error", "conversion failed"}},
           {{"id", "doc_2"}, {"pdf_filename", "nosidecar.pdf"}, {"viewable", "yes"}},
           {{"id", "doc_3"}, {"pdf_filename", "broken.pdf"}, {"kind", 7}},
           {{"id", "doc_4"}, {"pdf_filename", "../other/deck.pdf"}},
           {{"id", "doc_\"q\""}, {"pdf_filename", 12}},
           {{"id", "doc_6"}, {"pdf_filename", "flat.pdf"}},
           // Entries that are not objects, and a second entry of an id in use.
           "stray.pdf",
           nullptr,
           {{"id", "doc_2"}, {"pdf_filename", "deck.pdf"}, {"title", "Again"}}}}});
    lib_.file(folder_ / "deck.pdf", "%PDF");
    // The indexes are out of order, one is negative and one entry has no text, so that position,
    // index and count can be told apart: four entries, with 3 as the highest index.
    lib_.json(folder_ / "deck.pdf.text.json", {{"doc_id", "doc_0"},
                                               {"pages",
                                                {{{"index", 3}, {"text", "Third"}},
                                                 {{"index", 1}, {"text", "First"}},
                                                 {{"index", -1}, {"text", "Odd"}},
                                                 {{"index", 2}}}}});
    // Here the PDF exists without slide text. The next two have slide text files but no PDF, which
    // shows that the text is looked up without needing the PDF.
    lib_.file(folder_ / "nosidecar.pdf", "%PDF");
    lib_.file(folder_ / "broken.pdf.text.json", "{");
    lib_.json(folder_ / "flat.pdf.text.json", {{"pages", json::array()}});
    // Slide text of another session, reachable only by escaping the folder.
    lib_.json(lib_.session("Physics", "other") / "deck.pdf.text.json",
              {{"pages", {{{"index", 1}}}}});
  }

  // Arguments for the fixture's session. Keys in extra replace the defaults, so
  // args({{"session_id", "gone"}}) asks for another session of the same course.
  json args(json extra = json::object()) const {
    json a = {{"course", "Physics"}, {"session_id", "s1"}};
    a.update(extra);
    return a;
  }

  Library lib_;
  std::filesystem::path folder_;
};

// Every entry gets a summary in its original place, even those that are not objects, which come
// out with an empty id. Values of the wrong type fall back to defaults: viewable "yes" becomes
// false and kind 7 becomes "unknown".
TEST_F(SessionWithDocs, ListSessionDocumentsSummaries) {
  auto docs = parsed(list_session_documents_text(args()));
  // num_pages counts the page entries, so the deck has 4. It is 0 for an empty page list and null
  // when no slide text could be read. For doc_4 a 1 would mean that the other session's file had
  // been read.
  json expected = json::parse(R"([
    {"error":null,"id":"doc_0","kind":"pdf","num_pages":4,"title":"Deck","viewable":true},
    {"error":"conversion failed","id":"doc_1","kind":"key","num_pages":null,"title":"Failed","viewable":false},
    {"error":null,"id":"doc_2","kind":"unknown","num_pages":null,"title":"","viewable":false},
    {"error":null,"id":"doc_3","kind":"unknown","num_pages":null,"title":"","viewable":false},
    {"error":null,"id":"doc_4","kind":"unknown","num_pages":null,"title":"","viewable":false},
    {"error":null,"id":"doc_\"q\"","kind":"unknown","num_pages":null,"title":"","viewable":false},
    {"error":null,"id":"doc_6","kind":"unknown","num_pages":0,"title":"","viewable":false},
    {"error":null,"id":"","kind":"unknown","num_pages":null,"title":"","viewable":false},
    {"error":null,"id":"","kind":"unknown","num_pages":null,"title":"","viewable":false},
    {"error":null,"id":"doc_2","kind":"unknown","num_pages":4,"title":"Again","viewable":false}])");
  EXPECT_EQ(docs, expected);
}

TEST_F(SessionWithDocs, ListSessionDocumentsErrors) {
  EXPECT_EQ(testing::err(list_session_documents_text(json{{"session_id", "s1"}})),
            "missing course");
  // The path in this error ends in session.json, while get_session names the folder.
  EXPECT_EQ(testing::err(list_session_documents_text(args({{"session_id", "gone"}}))),
            "session not found at " + (lib_.session("Physics", "gone") / "session.json").string());
  // A "documents" value that is not an array counts as no documents.
  lib_.add_session("Physics", "nodocs", {{"documents", "none"}});
  EXPECT_EQ(list_session_documents_text(args({{"session_id", "nodocs"}})).value(), "[]");
}

// A page is found by its index and not by its position: page 1 is the second entry.
TEST_F(SessionWithDocs, SlideTextOnePage) {
  EXPECT_EQ(get_slide_text_text(args({{"doc_id", "doc_0"}, {"page", 1}})).value(), "First");
  EXPECT_EQ(get_slide_text_text(args({{"doc_id", "doc_0"}, {"page", 3}})).value(), "Third");
  EXPECT_EQ(get_slide_text_text(args({{"doc_id", "doc_0"}, {"page", 2}})).value(), "")
      << "entry without text";
  // Page 0 does not match the entry with index -1, although the full text heads that one "Slide
  // 0". Page 4 equals the number of entries but is no entry's index.
  for (int page : {0, 4, 9}) {
    EXPECT_EQ(testing::err(get_slide_text_text(args({{"doc_id", "doc_0"}, {"page", page}}))),
              "page " + std::to_string(page) + " not present (document has 4 pages)");
  }
}

TEST_F(SessionWithDocs, SlideTextAllPages) {
  // Slides stay in file order and are not sorted by index. An entry without text keeps its
  // heading.
  const std::string all =
      "--- Slide 3 ---\nThird\n\n--- Slide 1 ---\nFirst\n\n--- Slide 0 ---\nOdd\n\n--- Slide 2 "
      "---\n\n\n";
  EXPECT_EQ(get_slide_text_text(args({{"doc_id", "doc_0"}})).value(), all);
  // A page that is not a whole non-negative number counts as not given.
  for (json page : {json("1"), json(1.5), json(1.0), json(-1), json(nullptr)}) {
    SCOPED_TRACE(page.dump());
    // Even 1.0 gives all pages, because JSON holds it as a floating-point number and not as an
    // integer.
    EXPECT_EQ(get_slide_text_text(args({{"doc_id", "doc_0"}, {"page", page}})).value(), all);
  }
  // An empty page list is a success with empty text, unlike a missing slide text file.
  EXPECT_EQ(get_slide_text_text(args({{"doc_id", "doc_6"}})).value(), "");
}

TEST_F(SessionWithDocs, SlideTextErrors) {
  EXPECT_EQ(testing::err(get_slide_text_text(args())), "missing doc_id");
  EXPECT_EQ(testing::err(get_slide_text_text(json{{"doc_id", "doc_0"}, {"course", "Physics"}})),
            "missing session_id");
  EXPECT_EQ(testing::err(get_slide_text_text(args({{"doc_id", "doc_9"}}))),
            "doc_id \"doc_9\" not found in session");
  EXPECT_EQ(testing::err(get_slide_text_text(args({{"doc_id", "a\"b\\c\nd\te\x01"}}))),
            "doc_id \"a\\\"b\\\\c\\nd\\te\\u{1}\" not found in session");
  // The document is found by its id, quotes included, but its pdf_filename is the number 12, which
  // counts as none.
  EXPECT_EQ(testing::err(get_slide_text_text(args({{"doc_id", "doc_\"q\""}}))),
            "doc has no pdf_filename");
  EXPECT_EQ(testing::err(get_slide_text_text(args({{"doc_id", "doc_1"}}))),
            "this document has no viewable PDF (likely an import failure, see `error` field on "
            "list_session_documents)");
  // A file name that leads out of the session folder gets the same answer as an empty one,
  // although slide text exists at that path.
  EXPECT_EQ(testing::err(get_slide_text_text(args({{"doc_id", "doc_4"}}))),
            "this document has no viewable PDF (likely an import failure, see `error` field on "
            "list_session_documents)");
  // The first entry of an id is the document, also when a later one has slide text.
  EXPECT_TRUE(testing::err(get_slide_text_text(args({{"doc_id", "doc_2"}})))
                  .starts_with("no extracted text for nosidecar.pdf."));
  // Only the start is compared, since the rest of the message concerns a file in the temporary
  // HOME.
  EXPECT_TRUE(
      testing::err(get_slide_text_text(args({{"doc_id", "doc_3"}}))).starts_with("sidecar at "));
  // A session without a "documents" key is treated as having none, so the id is simply not found.
  lib_.add_session("Physics", "nodocs", {{"date", "x"}});
  EXPECT_EQ(
      testing::err(get_slide_text_text(args({{"session_id", "nodocs"}, {"doc_id", "doc_0"}}))),
      "doc_id \"doc_0\" not found in session");
}

TEST(GetExportMarkdown, FileUnchangedOrHint) {
  Library lib;
  EXPECT_EQ(testing::err(get_export_markdown_text(json{{"course", "C"}})), "missing session_id");
  // A colon is refused, whereas a trailing slash or backslash is dropped, as the next call shows:
  // its "C/" and "s\" appear in the message as C/s.
  EXPECT_EQ(testing::err(get_export_markdown_text(json{{"course", "C:"}, {"session_id", "s"}})),
            "course has invalid char ':'");
  lib.add_session("C", "s", json::object());
  EXPECT_EQ(testing::err(get_export_markdown_text(json{{"course", "C/"}, {"session_id", "s\\"}})),
            "no export.md in C/s \u2014 open the session in Marrowby and click Export \u25B8 "
            "Markdown first");
  // Mixed line endings show that the text is passed on byte for byte, with neither the CR nor the
  // last newline changed.
  lib.file(lib.session("C", "s") / "export.md", "# Title\r\n\nline\n");
  EXPECT_EQ(get_export_markdown_text(json{{"course", "C"}, {"session_id", "s"}}).value(),
            "# Title\r\n\nline\n");
  // The byte 0xE9 opens a three-byte character in UTF-8 and nothing follows it, so the whole file
  // is refused instead of being returned with a replacement character.
  lib.file(lib.session("C", "s") / "export.md", "caf\xE9");
  EXPECT_EQ(testing::err(get_export_markdown_text(json{{"course", "C"}, {"session_id", "s"}})),
            "stream did not contain valid UTF-8");
}

}  // namespace
}  // namespace marrowby_mcp
