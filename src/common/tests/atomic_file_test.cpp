#include "common/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/os_error.h"
#include "testing/fixtures.h"

namespace {

using marrowby_lib::testing::read_file;
using marrowby_lib::testing::TempDir;

TEST(AtomicFile, CreatesReplacesAndKeepsMode) {
  TempDir dir;
  const auto target = dir.path() / "config.json";
  ASSERT_TRUE(marrowby_lib::common::write_file_atomic(target, "first"));
  EXPECT_EQ(read_file(target), "first");

  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  ASSERT_TRUE(marrowby_lib::common::write_file_atomic(target, "second, longer content"));
  EXPECT_EQ(read_file(target), "second, longer content");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // No temporary file is left beside the target.
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(AtomicFile, FailureLeavesTargetUntouched) {
  TempDir dir;
  const auto target = dir.path() / "sub" / "file";
  auto missing_parent = marrowby_lib::common::write_file_atomic(target, "x");
  ASSERT_FALSE(missing_parent);
  EXPECT_EQ(missing_parent.error(), "No such file or directory (os error 2)");

  std::filesystem::create_directory(dir.path() / "sub");
  ASSERT_TRUE(marrowby_lib::common::write_file_atomic(target, "kept"));
  ASSERT_EQ(::chmod((dir.path() / "sub").c_str(), 0500), 0);
  if (::geteuid() != 0) {  // root ignores folder permissions
    auto denied = marrowby_lib::common::write_file_atomic(target, "lost");
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error(), "Permission denied (os error 13)");
  }
  EXPECT_EQ(read_file(target), "kept");
}

TEST(AtomicFile, InsideAFolderALinkedTargetIsRefusedNotFollowed) {
  TempDir dir;
  const auto outside = dir.path() / "outside.md";
  marrowby_lib::testing::write_file(outside, "outside");
  std::filesystem::create_directory(dir.path() / "session");
  std::filesystem::create_symlink(outside, dir.path() / "session" / "export.md");
  auto folder = marrowby_lib::common::open_base_folder(dir.path() / "session");
  ASSERT_TRUE(folder);

  auto refused = marrowby_lib::common::write_file_atomic_at(folder->get(), "export.md", "new");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, marrowby_lib::common::LibraryFileError::Kind::Link);
  EXPECT_EQ(read_file(outside), "outside");
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / "session" / "export.md"));

  // A regular target is replaced and keeps its mode; no temporary file stays behind.
  marrowby_lib::testing::write_file(dir.path() / "session" / "session.json", "old");
  ASSERT_EQ(::chmod((dir.path() / "session" / "session.json").c_str(), 0640), 0);
  ASSERT_TRUE(marrowby_lib::common::write_file_atomic_at(folder->get(), "session.json", "new"));
  EXPECT_EQ(read_file(dir.path() / "session" / "session.json"), "new");
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "session" / "session.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path() / "session"))
    ++entries;
  EXPECT_EQ(entries, 2);
  EXPECT_EQ(
      marrowby_lib::common::write_file_atomic_at(folder->get(), "../escape", "x").error().kind,
      marrowby_lib::common::LibraryFileError::Kind::BadName);
}

TEST(OsError, Text) {
  EXPECT_EQ(marrowby_lib::common::os_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(marrowby_lib::common::os_error_text(17), "File exists (os error 17)");
}

}  // namespace
