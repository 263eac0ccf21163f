// The server's library readers: component rules, course listing, event logs and slide-text files.
#include "mcp/library.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>

#include "library_files/names.h"
#include "mcp/reading_tools.h"
#include "mcp_test_support.h"

namespace marrowby_mcp::library {
namespace {

using testing::Library;

// One row of the table. Both members are std::string rather than char pointers, so a row can carry
// an embedded NUL through its explicit length.
struct ComponentCase {
  std::string value;
  std::string expected;  // the trimmed value, or the error text after the label
  bool ok;
};

// The order shows in rows that break two rules at once. "../" is trimmed to ".." before the dot
// check sees it, and ".." gets the message for '.' and '..' rather than the one for a leading dot.
// "///" counts as empty only after trimming.
TEST(ValidateComponent, RulesInOrder) {
  // The length limit is 128 bytes, not characters, which the two-byte é pins down. 63 + 2 + 63 =
  // 128 bytes passes, while 64 + 2 + 63 = 129 bytes is refused although it is only 128 characters.
  const ComponentCase cases[] = {
      {"Physics", "Physics", true},
      {"Physics//", "Physics", true},
      {"Physics\\\\", "Physics", true},
      {"Physics\\/", "Physics", true},                 // slashes first, then backslashes
      {"Physics/\\", " has invalid char '/'", false},  // the slash before the backslash stays
      {"a/b", " has invalid char '/'", false},
      {"///", " is empty", false},
      {"", " is empty", false},
      {std::string(128, 'x'), std::string(128, 'x'), true},
      {std::string(129, 'x'), " is too long", false},
      {std::string(63, 'x') + "\xC3\xA9" + std::string(63, 'x'),
       std::string(63, 'x') + "\xC3\xA9" + std::string(63, 'x'), true},
      {std::string(64, 'x') + "\xC3\xA9" + std::string(63, 'x'), " is too long", false},
      {".", " cannot be '.' or '..'", false},
      {"..", " cannot be '.' or '..'", false},
      {"../", " cannot be '.' or '..'", false},
      {"...", " cannot start with '.'", false},
      {".index", " cannot start with '.'", false},
      {"a\tb", " has a control char", false},
      {std::string("a\0b", 3), " has invalid char '\\0'", false},
      {"a\\b", " has invalid char '\\\\'", false},
      {"say \"hi\"", " has invalid char '\"'", false},
      {"a:b*c", " has invalid char ':'", false},  // the first offending character decides
      {"a|b", " has invalid char '|'", false},
      {"x?", " has invalid char '?'", false},
      {"<x>", " has invalid char '<'", false},
      {"a\x7f"
       "b",
       "a\x7f"
       "b",
       true},
      {" spaced name ", " spaced name ", true},
      {"Mathe für Ingenieure", "Mathe für Ingenieure", true},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, because a failed ASSERT ends the test there and leaves
    // the later rows unrun.
    SCOPED_TRACE(c.value);
    auto r = validate_component("course", c.value);
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << testing::err(r);
      EXPECT_EQ(*r, c.expected);
    } else {
      ASSERT_FALSE(r.has_value()) << *r;
      EXPECT_EQ(testing::err(r), "course" + c.expected);
    }
  }
  // A second label shows that the prefix of the message comes from the first argument.
  EXPECT_EQ(testing::err(validate_component("session_id", "")), "session_id is empty");
}

TEST(RootDir, HomeVariableOrAccountRecord) {
  Library lib;
  EXPECT_EQ(root_dir().value(), lib.home() / "Marrowby");

  // Copied into a string at once, because the pointer getenv returns may not survive the setenv
  // that follows.
  std::string saved = ::getenv("HOME");
  ::setenv("HOME", "", 1);
  // Only the result is taken while HOME is empty. HOME is put back before anything is checked, so
  // a failed assertion cannot leave the variable empty for the tests that run afterwards.
  auto fallback = root_dir();
  ::setenv("HOME", saved.c_str(), 1);
  // An empty HOME is treated like a missing one, so the expected folder comes from the account
  // record of the real user id.
  struct passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(fallback.value(), std::filesystem::path(pw->pw_dir) / "Marrowby");
}

TEST(AllCourseDirs, KeepsRealFoldersWithPlainNamesUnsorted) {
  Library lib;
  lib.dir(lib.root() / "Zoology");
  lib.dir(lib.root() / "algebra");
  lib.dir(lib.root() / ".index");
  lib.dir(lib.root() / ".hidden");
  // The byte 0xFF never occurs in UTF-8, so this folder is real but its name is not valid text,
  // and it has to be left out.
  lib.dir(lib.root() / std::string("bad\xFF"));
  lib.file(lib.root() / "notes.txt", "x");
  // The link's target lies outside the root and is a real directory, so a check that follows links
  // would wrongly list "Linked" as a course.
  lib.dir(lib.home() / "elsewhere");
  std::filesystem::create_directory_symlink(lib.home() / "elsewhere", lib.root() / "Linked");

  auto names = all_course_dirs(lib.root());
  ASSERT_TRUE(names.has_value()) << testing::err(names);
  // The listing promises no order, so a sorted copy is compared. The sort goes by byte, which puts
  // "Zoology" before "algebra".
  std::vector<std::string> sorted = *names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"Zoology", "algebra"}));

  // A root that does not exist is an error carrying the system's text, not an empty list.
  auto missing = all_course_dirs(lib.root() / "nope");
  EXPECT_EQ(testing::err(missing), "No such file or directory (os error 2)");
}

TEST(ReadEvents, SkipsBlankAndBrokenLines) {
  Library lib;
  auto folder = lib.session("c", "s");
  const SessionFolder session{lib.root(), "c", "s"};
  lib.dir(folder);
  // The session folder exists without a log, which counts as no events rather than as a failure.
  EXPECT_TRUE(read_events(session).value().empty()) << "no log yet";

  lib.file(folder / "events.jsonl", "{\"t\":\"a\"\n");
  EXPECT_TRUE(read_events(session).value().empty()) << "only line broken";

  // Eight lines, of which three survive. The first parses despite its carriage return, and three
  // blank ones are dropped. The line with two objects is dropped whole instead of yielding its
  // first. The array stays, since an event need not be an object, and the unterminated string
  // costs only its own line.
  lib.file(folder / "events.jsonl",
           "{\"t\":\"a\",\"timestamp_ms\":1}\r\n\n   \n\t\r\n{\"t\":\"b\"} {\"t\":\"c\"}\n[1,2]\n"
           "{\"t\":\"half\n{\"t\":\"d\"}");
  auto events = read_events(session).value();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], nlohmann::json::parse(R"({"t":"a","timestamp_ms":1})"));
  EXPECT_EQ(events[1], nlohmann::json::parse("[1,2]"));
  EXPECT_EQ(events[2]["t"], "d") << "last line without a line feed";

  // A line that is not UTF-8 hides only itself; a byte-order mark hides nothing.
  lib.file(folder / "events.jsonl",
           "\xEF\xBB\xBF{\"t\":\"a\"}\n{\"t\":\"\xC3\x28\"}\n{\"t\":\"e\"}\n");
  EXPECT_EQ(read_events(session).value(),
            (std::vector<nlohmann::json>{{{"t", "a"}}, {{"t", "e"}}}));

  // The file must go before a directory can take its name. A log that exists but cannot be read is
  // reported, unlike a missing one.
  std::filesystem::remove(folder / "events.jsonl");
  lib.dir(folder / "events.jsonl");
  EXPECT_EQ(testing::err(read_events(session)), "Is a directory (os error 21)");
}

TEST(ReadSessionMeta, ValidatesThenReadsAndParses) {
  Library lib;
  EXPECT_EQ(testing::err(read_session_meta("", "s")), "course is empty");
  EXPECT_EQ(testing::err(read_session_meta("c", "..")), "session_id cannot be '.' or '..'");
  // The path in the message has "c" without the slash, so the trimmed name is the one used to
  // build it.
  EXPECT_EQ(testing::err(read_session_meta("c/", "s")),
            "session not found at " + (lib.root() / "c" / "s" / "session.json").string());

  lib.file(lib.session("c", "s") / "session.json",
           "{\"date\": \"2024-01-01\",\n \"documents\": [}");
  EXPECT_EQ(testing::err(read_session_meta("c", "s")), "expected value at line 2 column 16");

  lib.file(lib.session("c", "s") / "session.json", "[1]");
  // Any well-formed JSON is returned, even an array, so a caller cannot take an object for
  // granted.
  EXPECT_EQ(read_session_meta("c", "s").value(), nlohmann::json::parse("[1]"));
}

TEST(LoadSlideText, FailureTexts) {
  Library lib;
  auto folder = lib.session("c", "s");
  const SessionFolder session{lib.root(), "c", "s"};
  lib.dir(folder);
  const std::string no_pdf =
      "this document has no viewable PDF (likely an import failure, see `error` field on "
      "list_session_documents)";
  EXPECT_EQ(testing::err(load_slide_text(session, "")), no_pdf);
  EXPECT_EQ(
      testing::err(load_slide_text(session, "deck.pdf")),
      "PDF deck.pdf not found in session folder \u2014 the file was deleted or never landed during "
      "import");

  // With the PDF present and still no slide text, the message changes. The PDF only decides which
  // failure is reported.
  lib.file(folder / "deck.pdf", "%PDF");
  EXPECT_EQ(
      testing::err(load_slide_text(session, "deck.pdf")),
      "no extracted text for deck.pdf. The document was imported before slide-text extraction was "
      "wired in. Open the session in Marrowby, click the '+' in the doc tabs to remove + re-attach "
      "the "
      "file, or use the `get_session` tool to see the raw event log instead.");

  // Looked up as the whole name plus ".text.json", never by replacing ".pdf".
  lib.json(folder / "deck.text.json", {{"pages", nlohmann::json::array()}});
  // The decoy is well formed, so loading would succeed if the extension were replaced.
  EXPECT_FALSE(load_slide_text(session, "deck.pdf").has_value());

  lib.file(folder / "deck.pdf.text.json", "{\"pages\": [");
  EXPECT_EQ(testing::err(load_slide_text(session, "deck.pdf")),
            "sidecar at " + (folder / "deck.pdf.text.json").string() +
                " is corrupt: EOF while parsing a list at line 1 column 11. Delete it and "
                "re-attach the PDF.");

  lib.json(folder / "deck.pdf.text.json", {{"pages", {{{"index", 1}, {"text", "Hi"}}}}});
  EXPECT_EQ(load_slide_text(session, "deck.pdf").value()["pages"][0]["text"], "Hi");

  // The slide-text file is found even without the PDF beside it.
  std::filesystem::remove(folder / "deck.pdf");
  EXPECT_TRUE(load_slide_text(session, "deck.pdf").has_value());
}

TEST(LoadSlideText, OnlyNamesThatLeadOutOfTheSessionFolderAreRefused) {
  Library lib;
  auto folder = lib.session("c", "s");
  const SessionFolder session{lib.root(), "c", "s"};
  lib.dir(folder);
  // Real files that a joined path would reach.
  lib.file(lib.root() / "secret.pdf", "%PDF");
  // The session folder is two levels below the root, so "../../secret.pdf" would land here, and an
  // absolute name would replace the folder when joined. With both files in place, a missing
  // refusal would return SECRET instead of an error.
  lib.json(lib.root() / "secret.pdf.text.json", {{"pages", {{{"index", 1}, {"text", "SECRET"}}}}});
  const std::string no_pdf =
      "this document has no viewable PDF (likely an import failure, see `error` field on "
      "list_session_documents)";
  for (std::string name :
       {std::string("../../secret.pdf"), (lib.root() / "secret.pdf").string(), std::string("."),
        std::string(".."), std::string("a\0b", 3), std::string("")}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(marrowby_lib::library_files::is_plain_file_name(name));
    // A refused name gets the same text as an empty one, so the answer does not reveal whether the
    // file exists.
    EXPECT_EQ(testing::err(load_slide_text(session, name)), no_pdf);
  }
  // Any other name is one the desktop's import can write, and names a file of the session.
  for (std::string name : {".hidden.pdf", "..\\x.pdf", "back\\slash.pdf", "...", "deck v2.pdf"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(marrowby_lib::library_files::is_plain_file_name(name));
    // The page text is the name itself, so reading another name's file would show. No PDF is
    // written, as the slide text alone is enough.
    lib.json(folder / (name + ".text.json"), {{"pages", {{{"index", 1}, {"text", name}}}}});
    auto text = load_slide_text(session, name);
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ((*text)["pages"][0]["text"], name);
  }
}

// Sessions of one day, made seconds apart (or at once), are listed newest first by the moment their
// record names, whatever its form; records without a readable moment come after, in listing order.
TEST(ListSessionsOrder, NewestFirstToTheSecondWithinADay) {
  Library lib;
  struct Made {
    const char* id;
    const char* date;
    // Null means the key is left out of the record altogether.
    Json created_at;
  };
  // The rows are deliberately out of order. The .999 row is 09:05:06 when cut to the second and
  // ranks below 09:05:07; rounded up, it would tie with that row.
  const Made made[] = {
      {"p0901", "2025-03-03", "2025-03-03T09:01:00Z"},
      {"p0905", "2025-03-03", "2025-03-03T09:05:07Z"},
      {"p090506", "2025-03-03", "2025-03-03T09:05:06.999Z"},
      {"offset", "2025-03-03", "2025-03-03T11:05:08+02:00"},  // 09:05:08 UTC
      {"unreadable", "2025-03-03", "yesterday"},
      {"none", "2025-03-03", nullptr},
      {"nextday", "2025-03-04", "2025-03-04T00:00:01Z"},
      {"dayBefore", "2025-03-02", "2025-03-02T23:59:59Z"},
  };
  for (const auto& m : made) {
    Json record{{"session_id", m.id}, {"date", m.date}};
    if (!m.created_at.is_null()) record["created_at"] = m.created_at;
    lib.add_session("Physics", m.id, record);
  }
  auto text = list_sessions_text(Json{{"course", "Physics"}});
  ASSERT_TRUE(text) << testing::err(text);
  std::vector<std::string> ids;
  for (const auto& s : Json::parse(*text)) ids.push_back(s["session_id"]);
  // Must hold before the fixed positions below are read.
  ASSERT_EQ(ids.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + 5),
            (std::vector<std::string>{"nextday", "offset", "p0905", "p090506", "p0901"}));
  // The two without a moment, in listing order (unknown here), then the day before.
  EXPECT_TRUE((ids[5] == "unreadable" && ids[6] == "none") ||
              (ids[5] == "none" && ids[6] == "unreadable"));
  // This record has a readable moment yet comes after the two without one, so the date is compared
  // first and the moment only within a day.
  EXPECT_EQ(ids[7], "dayBefore");

  // The order itself, on records that are not objects or lack both keys.
  EXPECT_FALSE(newer_session(Json::array(), Json::object()));
  // A date that is not a string counts as absent, so the two records tie, and a sort order must
  // answer false for a tie.
  EXPECT_FALSE(newer_session(Json{{"date", 5}}, Json::object()));
  EXPECT_TRUE(newer_session(Json{{"date", "2025-01-01"}}, Json{{"date", 20250101}}));
}

}  // namespace
}  // namespace marrowby_mcp::library
