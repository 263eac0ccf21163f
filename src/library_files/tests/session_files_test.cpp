// The files of a session folder and the folder listings, reached the no-link way: names, reads,
// their error texts, and the listing's filters.
#include "library_files/session_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "library_files/folders.h"
#include "library_files/names.h"
#include "testing/fixtures.h"

namespace marrowby_lib::library_files {
namespace {

namespace fs = std::filesystem;
using marrowby_lib::common::LibraryFileError;
using marrowby_lib::testing::TempDir;
using marrowby_lib::testing::write_file;
using nlohmann::json;

// The suffix goes after the whole name and replaces no extension, so deck.pdf and deck, or
// deck.pdf and deck.PDF, keep separate text files.
TEST(LibraryNames, SlideTextFilesAppendToTheWholeName) {
  EXPECT_EQ(slide_text_name("deck.pdf"), "deck.pdf.text.json");
  EXPECT_EQ(slide_text_name("deck"), "deck.text.json");
  EXPECT_EQ(slide_text_path("/x/deck.pdf"), fs::path("/x/deck.pdf.text.json"));
  EXPECT_EQ(slide_text_path("/x/deck.PDF"), fs::path("/x/deck.PDF.text.json"));
  EXPECT_EQ(slide_text_path("/x/deck"), fs::path("/x/deck.text.json"));

  // The last name needs its length of 3 spelled out: built from the bare literal, the string would
  // end at the NUL and be just "a".
  for (std::string name : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                           std::string("/abs.pdf"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(is_plain_file_name(name)) << name;
  }
  // Of the names made of dots, "." and ".." are refused, but "..." is an ordinary file name, and a
  // backslash does not separate folders here.
  for (std::string name : {".hidden.pdf", "...", "back\\slash.pdf", "deck v2.pdf"})
    EXPECT_TRUE(is_plain_file_name(name)) << name;
}

// Gives each test a fresh temporary root holding one session, Physics/s1, with a valid record, a
// log of one line and one slide-text file. Since googletest builds a new fixture for each test, a
// test may delete or damage these files freely.
class SessionFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = root_.path() / "Physics" / "s1";
    fs::create_directories(session_);
    write_file(session_ / "session.json", R"({"documents":[]})");
    write_file(session_ / "events.jsonl", "{\"t\":\"marker\"}\n");
    write_file(session_ / "deck.pdf.text.json", R"({"pages":[{"index":1,"text":"Hi"}]})");
  }

  // The same files reached both ways: through the open session folder and below the root.
  template <class F>
  void both_ways(F&& check) {
    // The descriptor stays open until this function returns, so it outlasts the SessionFiles that
    // is handed its raw number.
    marrowby_lib::common::UniqueFd folder(
        ::open(session_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    {
      // The inner block ends this trace before the second check, so a failure there names one way
      // of reaching the files and not both.
      SCOPED_TRACE("the open session folder");
      check(SessionFiles(folder.get()));
    }
    auto below = SessionFiles::below_root(root_.path(), "Physics", "s1");
    ASSERT_TRUE(below) << below.error().message();
    SCOPED_TRACE("below the root");
    check(*below);
  }

  TempDir root_;
  fs::path session_;
};

TEST_F(SessionFilesTest, ReadsTheRecordTheLogAndSlideText) {
  both_ways([](const SessionFiles& files) {
    EXPECT_EQ(files.session_record().value(), json::parse(R"({"documents":[]})"));
    EXPECT_EQ(files.read_event_log().value(), "{\"t\":\"marker\"}\n");
    EXPECT_TRUE(files.event_log_status().has_value());
    EXPECT_TRUE(files.open_event_log().has_value());
    EXPECT_EQ(files.slide_text("deck.pdf").value()["pages"][0]["text"], "Hi");
  });
}

TEST_F(SessionFilesTest, ErrorsTellMissingUnreadableAndBrokenApart) {
  // Three kinds of damage at once: no record, slide text cut off inside an array, and a log whose
  // byte C3 opens a two-byte UTF-8 sequence that 28 cannot continue.
  fs::remove(session_ / "session.json");
  write_file(session_ / "deck.pdf.text.json", "{\"pages\": [");
  write_file(session_ / "events.jsonl", "{\"t\":\"\xC3\x28\"}\n");
  both_ways([](const SessionFiles& files) {
    auto missing = files.session_record();
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().missing());
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");

    auto broken = files.slide_text("deck.pdf");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind, JsonFileError::Kind::NotJson);
    EXPECT_FALSE(broken.error().missing());
    EXPECT_EQ(broken.error().message(), "EOF while parsing a list at line 1 column 11");

    EXPECT_EQ(files.read_event_log().value(), "{\"t\":\"\xC3\x28\"}\n")
        << "the bytes are not checked: the lines are, one by one";
  });
  // A folder on the way that is missing counts as missing too.
  auto elsewhere = SessionFiles::below_root(root_.path(), "Physics", "gone");
  // Naming a session that does not exist is no error yet; the absence shows at the first read.
  ASSERT_TRUE(elsewhere);
  EXPECT_TRUE(elsewhere->session_record().error().missing());
}

// Links and special files where a session's file belongs are neither followed nor waited on.
TEST_F(SessionFilesTest, LinksAndSpecialFilesAreRefused) {
  TempDir outside;
  write_file(outside.path() / "session.json", R"({"outside":true})");
  // Compared again after the loop, to show that the reads changed nothing behind the links.
  const auto before = marrowby_lib::testing::snapshot(outside.path());
  for (const auto& entry : marrowby_lib::testing::hostile_entries()) {
    SCOPED_TRACE(entry.what);
    // Frees the name for the next entry, removing the file from SetUp in the first round and the
    // planted entry later. fs::remove takes away a link itself and leaves its target.
    fs::remove(session_ / "session.json");
    // An entry that could not be planted is skipped, not counted as a failure.
    if (!entry.plant(session_ / "session.json", outside.path() / "session.json")) continue;
    // The read runs in a child so that one that blocks comes back as an empty answer instead of
    // hanging the whole test program. Had a link been followed, the answer would be the outside
    // record's JSON and not the error text.
    auto answer = marrowby_lib::testing::run_in_child([&] {
      auto files = SessionFiles::below_root(root_.path(), "Physics", "s1");
      if (!files) return files.error().message();
      auto record = files->session_record();
      return record ? record->dump() : record.error().message();
    });
    ASSERT_TRUE(answer) << "the read waited on the planted entry";
    EXPECT_EQ(*answer, entry.is_link ? "symbolic link not followed" : "not a regular file");
  }
  EXPECT_EQ(marrowby_lib::testing::snapshot(outside.path()), before);

  // A linked session folder is not entered either.
  fs::create_directory_symlink(session_, root_.path() / "Physics" / "linked");
  // As with a missing session, the linked folder is refused at the first read and not when it is
  // named.
  auto linked = SessionFiles::below_root(root_.path(), "Physics", "linked");
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->read_event_log().error().kind, LibraryFileError::Kind::Link);
}

TEST(ListSubfolders, RealFoldersOnlyInListingOrderWithTheFiltersAsked) {
  TempDir dir;
  const fs::path root = dir.path();
  // The byte FF occurs in no valid UTF-8, so the last name tests utf8_only; the file system has to
  // accept it as a name.
  for (const char* name : {"Zoology", "algebra", ".index", "bad\xFF"})
    fs::create_directory(root / name);
  write_file(root / "notes.txt", "x");
  fs::create_directory(dir.path() / "algebra" / "s1");
  // The link leads to a real folder, yet neither it nor notes.txt appears in any expected list
  // below.
  fs::create_directory_symlink(root / "algebra", root / "Linked");

  marrowby_lib::common::UniqueFd base(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(base);
  // The two filters work separately and add up: visible_only drops .index, utf8_only drops the
  // name with FF, and both together leave two names.
  const struct Case {
    FolderFilter keep;
    std::vector<std::string> names;
  } cases[] = {
      {{}, {".index", "Zoology", "algebra", "bad\xFF"}},
      {{.visible_only = true}, {"Zoology", "algebra", "bad\xFF"}},
      {{.utf8_only = true}, {".index", "Zoology", "algebra"}},
      {{.visible_only = true, .utf8_only = true}, {"Zoology", "algebra"}},
  };
  for (const auto& c : cases) {
    auto names = list_subfolders(base.get(), {}, c.keep);
    ASSERT_TRUE(names) << names.error().message();
    // Sorting makes the comparison independent of the order the listing came in. It goes by bytes,
    // so "." comes before "Z" and "Z" before "a".
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names, c.names);
  }

  const std::string_view course[] = {"algebra"};
  EXPECT_EQ(list_subfolders(base.get(), course).value(), std::vector<std::string>{"s1"});
  // A link at the end of the path is reported as a link, even though its target is a folder that
  // could be listed.
  const std::string_view linked[] = {"Linked"};
  EXPECT_EQ(list_subfolders(base.get(), linked).error().kind, LibraryFileError::Kind::Link);
  const std::string_view file[] = {"notes.txt"};
  EXPECT_EQ(list_subfolders(base.get(), file).error().kind, LibraryFileError::Kind::NotFolder);
  const std::string_view gone[] = {"gone"};
  EXPECT_EQ(list_subfolders(base.get(), gone).error().message(),
            "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace marrowby_lib::library_files
