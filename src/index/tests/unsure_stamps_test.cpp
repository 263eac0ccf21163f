// When the index's record of a session's files can be trusted: a stamp taken in the step of the
// file system's clock in which a file was last written cannot tell that file from one written
// again with the same size in that step, so it counts as changed until it is taken again.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "common/open_below.h"
#include "index/engine/library_sources.h"
#include "library_folder.h"
#include "testing/settled_files.h"

namespace marrowby_lib::index {
namespace {

constexpr int64_t kSecond = 1'000'000'000;

TEST(UnsureStamps, AStampTooCloseToAFilesTimesIsUnsure) {
  const int64_t at = 1'765'000'000 * kSecond + 500'000'000;  // the moment the stamps were taken
  constexpr int64_t kDay = 86'400 * kSecond;
  const struct {
    const char* what;
    int64_t mtime_ns;
    int64_t ctime_ns;
    int64_t now_ns;  // the moment the stamps are judged
    bool unsure;
  } cases[] = {
      {"written long before", at - 10 * kSecond, at - 10 * kSecond, at + kDay, false},
      {"written just before", at - 10'000'000, at - 10'000'000, at + kDay, true},
      {"its status changed just before", at - 10 * kSecond, at - 1'000'000, at + kDay, true},
      {"written after (a clock set back)", at + kSecond, at + kSecond, at, true},
      {"a step and more before", at - kUnsureWithinNs - 1, at - kUnsureWithinNs - 1, at, false},
      {"whole seconds, one second before", at - 500'000'000 - kSecond, at - 500'000'000 - kSecond,
       at, true},
      {"whole seconds, three seconds before", at - 500'000'000 - 3 * kSecond,
       at - 500'000'000 - 3 * kSecond, at, false},
      // A file dated ahead: no write made until its time comes can give it that time again.
      {"dated tomorrow, changed long before", at + kDay, at - 10 * kSecond, at + kSecond, false},
      {"dated tomorrow, once tomorrow came", at + kDay, at - 10 * kSecond, at + kDay, true},
      {"dated a few minutes ahead (a share's clock)", at + 60 * kSecond, at + 60 * kSecond, at,
       true},
      {"dated tomorrow, changed just before", at + kDay, at - 1'000'000, at, true},
  };
  for (const auto& c : cases) {
    SessionSources s;
    s.stamped_ns = at;
    s.events = FileStamp{.dev = 1,
                         .ino = 2,
                         .mode = S_IFREG,
                         .size = 10,
                         .mtime_ns = c.mtime_ns,
                         .ctime_ns = c.ctime_ns};
    EXPECT_EQ(s.unsure(c.now_ns), c.unsure) << c.what;
    s.events = FileStamp{.refused = 2};  // no file: nothing to be unsure of
    EXPECT_FALSE(s.unsure(c.now_ns)) << c.what;
    s.slides["deck.pdf.text.json"] =
        FileStamp{.size = 5, .mtime_ns = c.mtime_ns, .ctime_ns = c.ctime_ns};
    EXPECT_EQ(s.unsure(c.now_ns), c.unsure) << c.what << ", a slide-text file";
  }
}

// On a real file: a stamp taken right after a write is unsure, so a rewrite of the same size in
// the same step (which keeps every time the stamp shows) is not taken for no change; once the
// file has been left alone, a new stamp is sure.
TEST(UnsureStamps, AFileWrittenAsItsStampIsTakenIsNotTrusted) {
  testing::LibraryFolder lib;
  const auto s = lib.add_session("Physics", "s1", {{"date", "2025-03-03"}});
  lib.file(s / "events.jsonl", "{\"t\":\"transcript\",\"text\":\"alpha\"}\n");
  auto root = marrowby_lib::common::open_base_folder(lib.root());
  ASSERT_TRUE(root.has_value());
  SourceChecks checks;
  const SessionSources first = stamps_now(checks, root->get(), "Physics", "s1", SessionSources{});
  EXPECT_TRUE(first.unsure());
  lib.file(s / "events.jsonl", "{\"t\":\"transcript\",\"text\":\"bravo\"}\n");
  marrowby_lib::testing::let_files_settle(lib.root(), std::chrono::nanoseconds(kUnsureWithinNs));
  const SessionSources settled = stamps_now(checks, root->get(), "Physics", "s1", SessionSources{});
  EXPECT_FALSE(settled.unsure());
}

}  // namespace
}  // namespace marrowby_lib::index
