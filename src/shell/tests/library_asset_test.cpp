// Files the asset protocol opens from the library: only regular files below the library root,
// reached without following links; everything else is "not found", without blocking.
#include "shell/library_asset.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/open_below.h"
#include "testing/fixtures.h"

namespace {

namespace fs = std::filesystem;
using marrowby_lib::shell::AssetOpenError;
using marrowby_lib::shell::open_library_asset;

TEST(LibraryAsset, ServesOnlyRegularFilesReachedWithoutLinks) {
  marrowby_lib::testing::TempHome home;
  const fs::path root = home.library_root();
  const fs::path session = root / "Physics" / "s1";
  marrowby_lib::testing::write_file(session / "audio.wav", "RIFF inside");
  marrowby_lib::testing::write_file(home.home() / "secret.txt", "outside");
  // Behind the folder links a real audio.wav exists, so those paths fail because of the link and
  // not because the file is absent.
  marrowby_lib::testing::write_file(home.home() / "elsewhere" / "audio.wav", "outside");
  fs::create_symlink(home.home() / "secret.txt", session / "linked.wav");
  fs::create_symlink(session / "audio.wav", session / "inner-link.wav");  // even one inside
  fs::create_directory_symlink(home.home() / "elsewhere", root / "Physics" / "linked");
  fs::create_directory_symlink(home.home() / "elsewhere", root / "Linked");
  // Opening a FIFO for reading normally waits for a writer. None ever comes here, so a blocking
  // open would hang the test.
  ASSERT_EQ(::mkfifo((session / "pipe.wav").c_str(), 0666), 0);

  auto inside = open_library_asset((session / "audio.wav").string(), home.home().string());
  ASSERT_TRUE(inside);
  EXPECT_EQ(marrowby_lib::common::read_all(inside->get(), 1024).value(), "RIFF inside");

  // The list covers links as the last part and part-way, a FIFO, an absent file, folders, paths
  // outside the root and a relative path. All give the same error, so the caller cannot tell a
  // refused file from a missing one.
  for (const fs::path& p : {
           session / "linked.wav",
           session / "inner-link.wav",
           root / "Physics" / "linked" / "audio.wav",
           root / "Linked" / "audio.wav",
           session / "pipe.wav",
           session / "missing.wav",
           session,
           root,
           home.home() / "secret.txt",
           root / ".." / "secret.txt",
           fs::path("Marrowby/Physics/s1/audio.wav"),
       }) {
    auto r = open_library_asset(p.string(), home.home().string());
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error(), AssetOpenError::not_found) << p;
  }

  if (::geteuid() != 0) {  // root reads whatever it likes
    // The same file was served above, so the only change is its mode. A regular file that may not
    // be read gets its own error, not_readable, where the refusals above gave not_found.
    ASSERT_EQ(::chmod((session / "audio.wav").c_str(), 0), 0);
    auto r = open_library_asset((session / "audio.wav").string(), home.home().string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), AssetOpenError::not_readable);
  }
}

}  // namespace
