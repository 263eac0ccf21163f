// The index's failures in a student's words, over the kinds of engine error: each one says what
// went wrong and what to do, and keeps the engine's text after the words.
#include "index/engine/index_failures.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "kestrow/segment/index/index_core.h"
#include "testing/fixtures.h"
#include "testing/small_disk.h"

namespace marrowby_lib::index {
namespace {

namespace dir = kestrow::files::directory;
using kestrow::KestrowError;
using kestrow_common::IoError;

// Engine errors are built by hand, sorted into an IndexTrouble by trouble_of, and turned into text
// by trouble_words for a given IndexWork. engine_failure_text is then held to the same two steps,
// so a change of sorting or wording shows up in both. trouble_of also takes a folder, because a
// stopped thread is judged by the room left on that folder's disk: the first test gives it a
// folder with room, the last one a small disk that it fills.
KestrowError io(int err) { return KestrowError(IoError::from_errno(err)); }

TEST(IndexFailures, EveryKindOfEngineErrorInAStudentsWords) {
  // The stopped-thread row depends on this room: on a full disk the same error would be sorted as
  // disk_full, not as other.
  const marrowby_lib::testing::TempDir folder;  // a file system with room
  struct Case {
    const char* what;
    KestrowError error;
    IndexTrouble trouble;
    const char* words;  // the start of the build's words
  };
  // The rows pin that sorting looks inside the wrapping. ENOSPC comes bare, in a lock error and in
  // an open-for-write error, and gives disk_full each time. A lock error by itself decides nothing
  // either: LockBusy is held_elsewhere, while InvalidInput inside one means damaged.
  const Case cases[] = {
      {"no space left", io(ENOSPC), IndexTrouble::disk_full, "The disk is full"},
      {"over the quota", io(EDQUOT), IndexTrouble::disk_full, "The disk is full"},
      {"no space for the lock file",
       KestrowError::lock_failure(dir::LockError(
           dir::LockError::IoError{kestrow::share_io_error(IoError::from_errno(ENOSPC))})),
       IndexTrouble::disk_full, "The disk is full"},
      {"no space for a segment file",
       KestrowError(dir::OpenWriteError::wrap_io(IoError::from_errno(ENOSPC), "a.idx")),
       IndexTrouble::disk_full, "The disk is full"},
      {"the writer's lock held elsewhere",
       KestrowError::lock_failure(dir::LockError(dir::LockError::LockBusy{}),
                                  kestrow::segment::index::kIndexWriterLockText),
       IndexTrouble::held_elsewhere, "Another program is writing the search index"},
      {"a damaged file", KestrowError(kestrow::DataCorruption::in_file("meta.json", "bad json")),
       IndexTrouble::damaged, "The search index is damaged"},
      {"a file the index names is gone",
       KestrowError(dir::OpenReadError(dir::OpenReadError::FileDoesNotExist{"a.idx"})),
       IndexTrouble::damaged, "The search index is damaged"},
      {"a file of the index gone from under it",
       KestrowError(dir::OpenWriteError::wrap_io(IoError::from_errno(ENOENT), "a.store")),
       IndexTrouble::damaged, "The search index is damaged"},
      {"a link in the place of the writer's lock",
       KestrowError::lock_failure(dir::LockError(dir::LockError::IoError{kestrow::share_io_error(
           IoError::make(kestrow_common::IoErrorKind::InvalidInput,
                         "\".kestrow-writer.lock\": symbolic link not followed"))})),
       IndexTrouble::damaged, "The search index is damaged"},
      {"an index of another engine version",
       KestrowError(kestrow::Incompatibility::format_version_mismatch({0, 1, 0, 1}, {0, 1, 0, 9})),
       IndexTrouble::damaged, "The search index is damaged"},
      {"permission denied", io(EACCES), IndexTrouble::not_writable, "Marrowby may not write"},
      {"a read-only disk", io(EROFS), IndexTrouble::not_writable, "Marrowby may not write"},
      {"an input/output error", io(EIO), IndexTrouble::disk_error, "The disk failed"},
      {"an indexing thread stopped, with room on the disk",
       KestrowError::error_in_thread("An index writer was killed. A worker thread encountered an "
                                     "error (io::Error most likely) or panicked."),
       IndexTrouble::other, "The search index could not be built."},
      {"a wrong argument", KestrowError::invalid_argument("x"), IndexTrouble::other,
       "The search index could not be built."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(trouble_of(c.error, folder.path()), c.trouble);
    // The work is build in each row, so the table's openings are those of a build; the next test
    // covers the other works.
    const std::string words = trouble_words(c.trouble, IndexWork::build);
    // Only the opening is compared, so the advice after it can be reworded without touching the
    // table.
    EXPECT_TRUE(words.starts_with(c.words)) << words;
    // These three checks look at the words alone, before the engine's text is appended; the full
    // text below may well hold such terms.
    EXPECT_EQ(words.find("Kestrow"), std::string::npos);
    EXPECT_EQ(words.find("Lockfile"), std::string::npos);
    EXPECT_EQ(words.find("os error"), std::string::npos) << "the words are not the engine's";
    // The engine's text follows, for a log.
    EXPECT_EQ(engine_failure_text(c.error, "writer: ", IndexWork::build),
              words + " (writer: " + c.error.to_string() + ")");
  }
}

TEST(IndexFailures, EachWorkIsNamedInItsWords) {
  const std::pair<IndexWork, const char*> works[] = {
      {IndexWork::build, "could not be built"},
      {IndexWork::update, "could not be brought up to date"},
      {IndexWork::deletion, "could not be deleted"},
  };
  for (const auto& [work, said] : works) {
    // Searched for anywhere in the text, since the name of the work need not stand at its start:
    // the disk_full words open with the disk.
    EXPECT_NE(trouble_words(IndexTrouble::disk_full, work).find(said), std::string::npos) << said;
    EXPECT_NE(trouble_words(IndexTrouble::other, work).find(said), std::string::npos) << said;
  }
  // This path starts from an errno and a ready text, with no engine error and no folder. EACCES
  // picks not_writable, and the text goes into the brackets as given, without a prefix such as
  // "writer: ".
  EXPECT_EQ(os_failure_text(EACCES, "Permission denied (os error 13)", IndexWork::deletion),
            trouble_words(IndexTrouble::not_writable, IndexWork::deletion) +
                " (Permission denied (os error 13))");
}

// The engine does not say why an indexing thread stopped; on a disk with no room left, that is
// why.
TEST(IndexFailures, AnIndexingThreadThatStoppedOnAFullDiskFoundItFull) {
  // 8 << 20 is 8 * 1,048,576 = 8,388,608 bytes, little enough to fill quickly.
  marrowby_lib::testing::SmallDisk disk(8 << 20);
  MARROWBY_REQUIRE_SMALL_DISK(disk);
  const KestrowError stopped = KestrowError::error_in_thread("An index writer was killed");
  // The same error object is judged before and after the fill, so only the room on the disk can
  // change the answer.
  EXPECT_EQ(trouble_of(stopped, disk.path()), IndexTrouble::other);
  disk.fill();
  EXPECT_EQ(trouble_of(stopped, disk.path()), IndexTrouble::disk_full);
  disk.free();
}

}  // namespace
}  // namespace marrowby_lib::index
