/*
 * Exercises atomic replacement on real files, in a temporary folder that each writing test makes
 * for itself, checking the resulting content and mode, the error reported and that no temporary
 * file stays. It then builds temporary file names around the current run token and parses them
 * back into target and run. The last test forks to show that the token belongs to one process.
 * That token is the state these tests share, and it stays the same for the life of the process.
 */
#include "common/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <utility>

#include "common/os_error.h"
#include "common/run_token.h"
#include "testing/fixtures.h"

namespace {

using marrowby_lib::testing::read_file;
using marrowby_lib::testing::TempDir;
using marrowby_lib::testing::write_file;

TEST(AtomicFile, CreatesReplacesAndKeepsMode) {
  TempDir dir;
  const auto target = dir.path() / "config.json";
  ASSERT_TRUE(marrowby_lib::common::write_file_atomic(target, "first"));
  EXPECT_EQ(read_file(target), "first");

  // The mode is changed between the two writes, so the second one can only end at 0600 by taking
  // it over from the file it replaces.
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  ASSERT_TRUE(marrowby_lib::common::write_file_atomic(target, "second, longer content"));
  EXPECT_EQ(read_file(target), "second, longer content");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // No temporary file is left beside the target.
  int entries = 0;
  // The iterator lists dot names too, so a leftover ".config.json.tmp-..." would raise the count
  // to 2.
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(AtomicFile, FailureLeavesTargetUntouched) {
  TempDir dir;
  const auto target = dir.path() / "sub" / "file";
  // "sub" does not exist yet: the write reports ENOENT and does not create the parent folder.
  auto missing_parent = marrowby_lib::common::write_file_atomic(target, "x");
  ASSERT_FALSE(missing_parent);
  EXPECT_EQ(missing_parent.error(), "No such file or directory (os error 2)");

  std::filesystem::create_directory(dir.path() / "sub");
  ASSERT_TRUE(marrowby_lib::common::write_file_atomic(target, "kept"));
  // This takes write permission from the folder, while the file's own mode is left alone.
  // Replacing by rename needs a new entry in the folder, so it is denied even where writing into
  // the existing file would be allowed.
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
  // Checked apart from the outside content: a rename over "export.md" would leave the outside file
  // intact and still destroy the link.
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
  // The two are the refused link "export.md" and "session.json"; neither the refused write nor the
  // successful one added an entry.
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

namespace {

// The temporary file's name carries the run's token, which is what proves a leftover of an
// interrupted run the program's; the name of every other form, the earlier versions' among them,
// is none.
TEST(AtomicFile, TemporaryNamesAreKnownByTheirRunOnly) {
  const std::string run(marrowby_lib::common::run_token());
  ASSERT_TRUE(marrowby_lib::common::is_run_token(run));
  // The accepted form is a dot, the target, ".tmp-", the 16-digit run, "-" and a number. The
  // target may itself start with a dot or contain ".tmp-", so ".a.tmp-b.tmp-<run>-3" gives
  // "a.tmp-b". Refused are a number with a leading zero or no digits, a run of 15 digits or in
  // capitals, a name without its leading dot, and an empty target.
  const struct {
    std::string name;
    std::optional<std::pair<std::string, std::string>> parts;  // target, run
  } cases[] = {
      {".session.json.tmp-" + run + "-0", std::pair{"session.json", run}},
      {"..config.json.tmp-" + run + "-12", std::pair{".config.json", run}},
      {".a.tmp-b.tmp-" + run + "-3", std::pair{"a.tmp-b", run}},
      {".session.json.tmp-99999-1", std::nullopt},
      {".lecture.tmp-2024-12", std::nullopt},
      {".session.json.tmp-" + run + "-01", std::nullopt},
      {".session.json.tmp-" + run + "-", std::nullopt},
      {".session.json.tmp-" + run.substr(1) + "-1", std::nullopt},
      {".session.json.tmp-" + std::string(16, 'A') + "-1", std::nullopt},
      {"session.json.tmp-" + run + "-1", std::nullopt},
      {"..tmp-" + run + "-1", std::nullopt},
      {".tmp-" + run + "-1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = marrowby_lib::common::parse_temporary_name(c.name);
    // A mismatch ends the test here, so c.parts is known to hold a value wherever it is
    // dereferenced below.
    ASSERT_EQ(parsed.has_value(), c.parts.has_value());
    if (parsed) {
      EXPECT_EQ(parsed->target, c.parts->first);
      EXPECT_EQ(parsed->run, c.parts->second);
    }
  }
  // The file a write leaves when it fails half-way is of that form: here, one left by a write
  // whose rename was refused (the target is a folder).
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "target");
  write_file(dir.path() / "target" / "inside", "x");
  auto folder = marrowby_lib::common::open_base_folder(dir.path());
  ASSERT_TRUE(folder);
  EXPECT_FALSE(marrowby_lib::common::write_file_atomic_at(folder->get(), "target", "bytes"));
  // The listing is not recursive, so "inside" does not appear and "target" is the one name
  // expected.
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename(), "target") << "a failed write takes its temporary file away";
}

// A process made by fork() is a run of its own.
TEST(AtomicFile, AForkedProcessDrawsARunTokenOfItsOwn) {
  // The token must be drawn before the fork. The child then inherits a filled token with the
  // parent's process id beside it, and has to notice that its own id differs; otherwise it would
  // simply make a first draw.
  const std::string parent(marrowby_lib::common::run_token());
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const auto token = marrowby_lib::common::run_token();
    (void)!::write(pipe_fds[1], token.data(), token.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  char buf[32] = {};
  // With the parent's writing end closed, a child that dies early gives end of file instead of a
  // read that blocks. The buffer is larger than 16 bytes so that an overlong token shows in n.
  const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(n, 16);
  EXPECT_TRUE(marrowby_lib::common::is_run_token(std::string(buf, 16)));
  EXPECT_NE(std::string(buf, 16), parent);
  // The child's draw changed only its own copy of the memory.
  EXPECT_EQ(marrowby_lib::common::run_token(), parent);
}

}  // namespace
