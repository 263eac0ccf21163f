// The index's count of sessions, as the library holds them: a course folder and a session folder
// each, so sessions of one folder name in two courses (a lecture copied into another course) are
// two, after a rebuild, after an update and when the status is read back.
#include <gtest/gtest.h>

#include <filesystem>

#include "index/engine/engine_seams.h"
#include "index/engine/index_folder.h"
#include "index/engine/rebuild.h"
#include "library_fixture.h"

namespace marrowby_lib::index {
namespace {

namespace fs = std::filesystem;

class SessionCount : public testing::LibraryFixture {};

TEST_F(SessionCount, SessionsOfOneFolderNameInTwoCoursesCountTwice) {
  const fs::path physics = session("Physics");
  event(physics, R"({"t":"transcript","text":"entropy","timestamp_ms":5})");
  session("Physics");
  // The first lecture copied whole into another course: its folder keeps its name.
  fs::create_directories(root() / "Chemistry");
  fs::copy(physics, root() / "Chemistry" / physics.filename(), fs::copy_options::recursive);
  // A folder whose record is a link is no session, one without a record still is.
  fs::create_directories(root() / "Chemistry" / "linked");
  fs::create_symlink(physics / "session.json", root() / "Chemistry" / "linked" / "session.json");
  fs::create_directories(root() / "Chemistry" / "bare");

  auto built = build_search_index(engine_writer_factory(), {});
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->sessions_indexed, 4u);
  EXPECT_EQ(built->transcript_chunks, 2u);
  EXPECT_EQ(search_index_status().value().sessions_indexed, 4u);

  // One more of that name in a third course, taken in by an update.
  let_files_settle();
  fs::create_directories(root() / "Biology");
  fs::copy(physics, root() / "Biology" / physics.filename(), fs::copy_options::recursive);
  auto updated = update_search_index(engine_writer_factory(), {});
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ(updated->sessions_indexed, 5u);
  EXPECT_EQ(search_index_status().value().sessions_indexed, 5u);
  // Nothing changed since: the same count.
  let_files_settle();
  EXPECT_EQ(update_search_index(engine_writer_factory(), {}).value().sessions_indexed, 5u);
}

}  // namespace
}  // namespace marrowby_lib::index
