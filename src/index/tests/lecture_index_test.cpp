// The two handles of the lecture index: the desktop program's builds and searches; the assistant
// server's only reads, and answers only from an index whose manifest says this version built it.
#include "index/lecture_index.h"

#include <gtest/gtest.h>

#include "index/engine/index_state.h"
#include "library_fixture.h"

namespace marrowby_lib::index {
namespace {

namespace fs = std::filesystem;

// Each test starts from a library with one session, whose log holds a single line, and from one
// index state that hands out both handles. Both work on the same library folder, so what the
// desktop handle builds is what the assistant's handle then finds or refuses. SetUp builds no
// index: a test that needs one calls rebuild on the desktop handle first.
class Handles : public testing::LibraryFixture {
 protected:
  LibraryIndexState index_state_;

 protected:
  void SetUp() override {
    event(session("Physics"), R"({"t":"transcript","text":"electromagnetism at last",)"
                              R"("timestamp_ms":1000})");
  }
  fs::path manifest() const { return root() / ".index" / "manifest.json"; }
  static std::expected<std::vector<ChunkHit>, std::string> search(const LectureIndex& index) {
    return index.search({.query = "electromagnetism"});
  }
};

TEST_F(Handles, TheAssistantsHandleNeverWrites) {
  const LectureIndex& assistant = index_state_.assistant_index();
  EXPECT_EQ(assistant.rebuild(nullptr, *clock_).error(), LectureIndex::kReadOnlyText);
  EXPECT_EQ(assistant.remove().error(), LectureIndex::kReadOnlyText);
  // Asked before any build, so the search itself must neither succeed nor leave an index folder
  // behind.
  EXPECT_EQ(search(assistant).error(), kIndexNotBuiltText);
  EXPECT_FALSE(fs::exists(root() / ".index")) << "nothing was made";

  ASSERT_TRUE(index_state_.desktop_index().rebuild(nullptr, *clock_).has_value());
  // Asked again now that there is an index to lose: the refusal has to come before anything is
  // deleted.
  EXPECT_EQ(assistant.remove().error(), LectureIndex::kReadOnlyText);
  EXPECT_TRUE(fs::exists(manifest()));
}

TEST_F(Handles, OnlyTheDesktopAnswersFromAnIndexOfAnEarlierVersion) {
  ASSERT_TRUE(index_state_.desktop_index().rebuild(nullptr, *clock_).has_value());
  ASSERT_EQ(search(index_state_.assistant_index()).value().size(), 1u);

  // What every version before the content version wrote: the same manifest without the key.
  const std::string text = marrowby_lib::testing::read_file(manifest());
  // The cut runs from the comma before the key to the end of the text, so this relies on the key
  // being the manifest's last one. The "\n}" appended below closes the object again, leaving valid
  // JSON.
  const size_t key = text.rfind(",\n  \"content_version\"");
  ASSERT_NE(key, std::string::npos);
  marrowby_lib::testing::write_file(manifest(), text.substr(0, key) + "\n}");

  EXPECT_TRUE(index_state_.desktop_index().status().value().out_of_date);
  EXPECT_EQ(search(index_state_.desktop_index()).value().size(), 1u);
  const auto refused = search(index_state_.assistant_index());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), LectureIndex::kOutOfDateText);
  EXPECT_EQ(index_state_.assistant_index().search({.query = "  "}).value(), std::vector<ChunkHit>{})
      << "a blank query still needs no index";

  // Only the manifest goes and the engine's folder stays, yet the answer changes from out of date
  // to not built: the assistant's handle judges by the manifest.
  fs::remove(manifest());
  EXPECT_EQ(search(index_state_.assistant_index()).error(), kIndexNotBuiltText);

  ASSERT_TRUE(index_state_.desktop_index().rebuild(nullptr, *clock_).has_value());
  EXPECT_FALSE(index_state_.desktop_index().status().value().out_of_date);
  EXPECT_EQ(search(index_state_.assistant_index()).value().size(), 1u);
}

// A course filter that cannot name a course folder of the library is refused by both handles, in
// the words of the library's name rules, for the index's search and the window's alike.
TEST_F(Handles, BothRefuseACourseThatCannotBeOneOfTheLibrary) {
  ASSERT_TRUE(index_state_.desktop_index().rebuild(nullptr, *clock_).has_value());
  // Several names break more than one rule, which pins the order of the checks: ".." gets its own
  // message, and "../.." is refused for its leading dot before its slash. The length 8 keeps the
  // NUL and "sics" after it; without it the string would end at "Phy", an acceptable name.
  const struct {
    std::string course;
    std::optional<std::string> refusal;
  } cases[] = {
      {"../..", "course cannot start with '.'"},
      {"..", "course cannot be '.' or '..'"},
      {".", "course cannot be '.' or '..'"},
      {".index", "course cannot start with '.'"},
      {"/", "course contains invalid character '/'"},
      {"/etc", "course contains invalid character '/'"},
      {"Physics/..", "course contains invalid character '/'"},
      {std::string("Phy\0sics", 8), "course contains invalid character '\\0'"},
      {"", std::nullopt},
      {"Physics", std::nullopt},
      {"Physics: week 2", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.course);
    const SearchRequest request{.query = "electromagnetism", .course = c.course};
    for (const LectureIndex* handle :
         {&index_state_.desktop_index(), &index_state_.assistant_index()}) {
      auto hits = handle->search(request);
      if (c.refusal) {
        EXPECT_EQ(hits.error(), *c.refusal);
      } else {
        ASSERT_TRUE(hits.has_value()) << hits.error();
        // An empty course is a filter that matches nothing, not a missing filter: "" gives 0 hits,
        // as does the well-formed but absent "Physics: week 2".
        EXPECT_EQ(hits->size(), c.course == "Physics" ? 1u : 0u);
      }
    }
    auto window = index_state_.desktop_index().search_library(request);
    EXPECT_EQ(window.has_value(), !c.refusal);
    if (c.refusal) {
      EXPECT_EQ(window.error(), *c.refusal);
    }
  }
}

}  // namespace
}  // namespace marrowby_lib::index
