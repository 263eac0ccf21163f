// session.json on a disk that is full: adding documents to a session fails with the file system's
// words and keeps the session record as it was; once there is room again the same call succeeds.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "session/session_ops.h"
#include "testing/fixtures.h"
#include "testing/small_disk.h"

namespace marrowby_lib::session {
namespace {

namespace fs = std::filesystem;
using marrowby_lib::testing::read_file;

TEST(SessionRecordDiskFull, AddingDocumentsKeepsTheRecordAsItWas) {
  marrowby_lib::testing::SmallDisk disk;
  MARROWBY_REQUIRE_SMALL_DISK(disk);
  const marrowby_lib::testing::ScopedEnv home("HOME", disk.path().string());
  marrowby_lib::testing::TempDir inputs;
  const fs::path notes = inputs.path() / "notes.txt";
  marrowby_lib::testing::write_file(notes,
                                    std::string(3 * marrowby_lib::testing::SmallDisk::kPage, 'n'));

  state::AppState state;
  auto created = create_session(state, "Physics", {}, std::string("Thermodynamics"));
  ASSERT_TRUE(created.has_value()) << created.error();
  const fs::path record =
      disk.path() / "Marrowby" / "Physics" / created->session_id / "session.json";
  const std::string before = read_file(record);

  disk.fill();
  auto added = add_documents(state, {notes.string()});
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error(), "No space left on device (os error 28)");
  EXPECT_EQ(read_file(record), before);
  // Neither the partial copy nor a temporary file is left in the session folder.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(record.parent_path()))
    names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"events.jsonl", "session.json"}));

  disk.free();
  added = add_documents(state, {notes.string()});
  ASSERT_TRUE(added.has_value()) << added.error();
  ASSERT_EQ(added->documents.size(), 1u);
  EXPECT_EQ(added->documents[0].original_filename, "notes.txt");
  EXPECT_NE(read_file(record), before);
}

}  // namespace
}  // namespace marrowby_lib::session
