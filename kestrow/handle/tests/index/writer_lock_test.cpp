// The writer lock: one writer per index folder, in this process and across processes.
//
// The cross-process case runs this test program a second time as the lock holder: when the
// variable KESTROW_TEST_HOLD_WRITER_LOCK names a folder, the program opens that index's writer
// before main, says "held" on standard output, waits until standard input closes, drops the writer
// and exits.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>

#include "index/index_test_support.h"
#include "kestrow/files/directory/mmap_directory.h"
#include "kestrow/handle/index/index.h"
#include "kestrow/indexing/indexer/index_writer.h"
#include "support/child_process.h"

namespace kestrow::handle::index {
using segment::index::kIndexWriterLockText;
namespace {

using namespace kestrow::segment::index::testing;

constexpr const char* kHolderVariable = "KESTROW_TEST_HOLD_WRITER_LOCK";

const std::string kLockFailureText =
    std::string("Failed to acquire Lockfile: LockBusy. Some(\"") + kIndexWriterLockText + "\")";

// What a second writer is told, spelled out: a change of the wording shows here.
constexpr const char* kSecondWriterText =
    "Failed to acquire Lockfile: LockBusy. Some(\"Failed to acquire index lock. If you are using a "
    "regular directory, this means there is already an `IndexWriter` working on this `Directory`, "
    "in this process or in another process.\")";

constexpr size_t kWriterBudget = 15'000'000;

[[noreturn]] void hold_writer_lock(const char* folder) {
  auto dir = files::directory::MmapDirectory::open(folder);
  if (!dir) std::_Exit(3);
  auto index = Index::open(std::make_unique<files::directory::MmapDirectory>(std::move(*dir)));
  if (!index) std::_Exit(4);
  std::optional<indexing::indexer::IndexWriter> writer;
  if (auto w = index->writer(1, kWriterBudget)) {
    writer.emplace(std::move(*w));
  } else {
    std::_Exit(5);
  }
  std::fputs("held\n", stdout);
  std::fflush(stdout);
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  writer.reset();
  std::_Exit(0);
}

// Runs before main in the helper process only.
const bool kIsHolder = [] {
  if (const char* folder = std::getenv(kHolderVariable)) hold_writer_lock(folder);
  return false;
}();

// The second process: started with pipes on its standard input and output; joined by `finish`.
class LockHolder {
 public:
  explicit LockHolder(const std::string& folder) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_ = kestrow::testing::spawn_self_with(kHolderVariable, folder, &actions);
    EXPECT_NE(pid_, 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
  }
  ~LockHolder() { finish(); }

  // Blocks until the holder reports the lock taken.
  std::string wait_until_held() {
    std::string line;
    char c;
    while (::read(from_child_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

  // Lets the holder release the lock and exit; returns its exit status.
  int finish() {
    if (pid_ <= 0) return status_;
    ::close(to_child_);
    status_ = kestrow::testing::wait_for_exit(pid_);
    ::close(from_child_);
    pid_ = 0;
    return status_;
  }

 private:
  pid_t pid_ = 0;
  int to_child_ = -1;
  int from_child_ = -1;
  int status_ = -1;
};

std::unique_ptr<files::directory::Directory> mmap_dir(const std::filesystem::path& p) {
  return std::make_unique<files::directory::MmapDirectory>(
      *files::directory::MmapDirectory::open(p));
}

TEST(WriterLockTest, OneWriterPerFolderInThisProcess) {
  auto dir = files::directory::MmapDirectory::create_from_tempdir();
  auto index = IndexBuilder().schema(lecture_schema()).create(dir->box_clone());
  ASSERT_TRUE(index);
  auto first = index->acquire_writer_lock();
  ASSERT_TRUE(first) << first.error().to_string();
  Index other = *Index::open(dir->box_clone());
  auto second = other.acquire_writer_lock();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), KestrowError::Kind::LockFailure);
  EXPECT_EQ(second.error().to_string(), kLockFailureText);
  EXPECT_TRUE(
      second.error().lock_failure_info()->error.is<files::directory::LockError::LockBusy>());
  first->release();
  EXPECT_TRUE(other.acquire_writer_lock());
}

TEST(WriterLockTest, AWriterInAnotherProcessHoldsTheFolder) {
  auto dir = files::directory::MmapDirectory::create_from_tempdir();
  const std::filesystem::path folder = dir->root();
  ASSERT_TRUE(IndexBuilder().schema(lecture_schema()).create(mmap_dir(folder)));

  LockHolder holder(folder.native());
  ASSERT_EQ(holder.wait_until_held(), "held");
  auto index = Index::open(mmap_dir(folder));
  ASSERT_TRUE(index);
  auto busy = index->writer(1, kWriterBudget);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind(), KestrowError::Kind::LockFailure);
  EXPECT_EQ(busy.error().to_string(), kSecondWriterText);

  ASSERT_EQ(holder.finish(), 0);
  auto free = index->writer(1, kWriterBudget);
  EXPECT_TRUE(free) << free.error().to_string();
}

}  // namespace
}  // namespace kestrow::handle::index
