// Opening places below a base folder: links at every level refused, special files refused before
// they are opened, names that could climb out refused, whole-file reads bounded by their cap.
#include "common/open_below.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <initializer_list>
#include <optional>
#include <thread>
#include <vector>

#include "testing/fixtures.h"

namespace marrowby_lib::common {
namespace {

namespace fs = std::filesystem;
using Kind = LibraryFileError::Kind;
using marrowby_lib::testing::TempDir;
using marrowby_lib::testing::write_file;

// A base folder "base" with real entries, links to an outside folder and file at each level, and
// special files; the outside holds the same names, so a followed link would read "OUTSIDE".
class LibraryFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path base = dir_.path() / "base";
    const fs::path outside = dir_.path() / "outside";
    write_file(base / "course" / "session" / "session.json", "inside");
    write_file(outside / "session" / "session.json", "OUTSIDE");
    write_file(outside / "session.json", "OUTSIDE");
    fs::create_directory_symlink(outside, base / "linked_course");
    fs::create_directory_symlink(outside / "session", base / "course" / "linked_session");
    fs::create_symlink(outside / "session.json", base / "course" / "session" / "linked.json");
    fs::create_symlink("session.json", base / "course" / "session" / "relative_link.json");
    fs::create_symlink("/dev/zero", base / "course" / "session" / "zero_link");
    ASSERT_EQ(::mkfifo((base / "course" / "session" / "fifo").c_str(), 0600), 0);
    // Device nodes need the right to make them; without it those cases are left out.
    devices_ = ::mknod((base / "course" / "session" / "zero").c_str(), S_IFCHR | 0600,
                       ::makedev(1, 5)) == 0;
    base_ = open_base_folder(base).value().release();
  }
  void TearDown() override { ::close(base_); }

  LibraryResult<std::string> read(std::initializer_list<std::string_view> names,
                                  size_t cap = SIZE_MAX) {
    return read_file_below(base_, Names(names.begin(), names.size()), cap);
  }

  TempDir dir_;
  int base_ = -1;
  bool devices_ = false;
};

std::string outcome(const LibraryResult<std::string>& r) {
  return r ? "ok:" + *r : "error:" + r.error().message();
}

TEST_F(LibraryFiles, ReadsOnlyRegularFilesReachedWithoutLinks) {
  struct Case {
    std::vector<std::string_view> names;
    std::string expected;
    bool needs_devices = false;
  };
  const Case cases[] = {
      {{"course", "session", "session.json"}, "ok:inside"},
      {{"linked_course", "session", "session.json"}, "error:symbolic link not followed"},
      {{"course", "linked_session", "session.json"}, "error:symbolic link not followed"},
      {{"course", "session", "linked.json"}, "error:symbolic link not followed"},
      {{"course", "session", "relative_link.json"}, "error:symbolic link not followed"},
      {{"course", "session", "zero_link"}, "error:symbolic link not followed"},
      {{"course", "session", "fifo"}, "error:not a regular file"},
      {{"course", "session", "zero"}, "error:not a regular file", true},
      {{"course", "session"}, "error:Is a directory (os error 21)"},
      {{"course", "session", "session.json", "x"}, "error:not a folder"},
      {{"course", "missing", "session.json"}, "error:No such file or directory (os error 2)"},
      {{"course", "session", "missing"}, "error:No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    if (c.needs_devices && !devices_) continue;
    SCOPED_TRACE(::testing::PrintToString(c.names));
    EXPECT_EQ(outcome(read_file_below(base_, c.names, SIZE_MAX)), c.expected);
  }
}

TEST_F(LibraryFiles, NamesThatCouldLeaveTheBaseAreRefusedBeforeAnyLookUp) {
  // "base/.." is the temporary folder, which holds "outside".
  const std::string_view bads[] = {"..", ".", "", "outside/session.json",
                                   std::string_view("a\0b", 3)};
  for (std::string_view bad : bads) {
    SCOPED_TRACE(std::string(bad));
    EXPECT_FALSE(is_single_name(bad));
    for (auto names : {std::vector<std::string_view>{bad, "session.json"},
                       std::vector<std::string_view>{"course", bad}}) {
      auto r = read_file_below(base_, names, SIZE_MAX);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, Kind::BadName);
      EXPECT_EQ(status_below(base_, names).error().kind, Kind::BadName);
    }
    EXPECT_EQ(open_folder_below(base_, std::vector<std::string_view>{bad}).error().kind,
              Kind::BadName);
  }
  for (std::string_view good : {".hidden", "...", "a\\b", "deck (1).pdf"})
    EXPECT_TRUE(is_single_name(good)) << good;
}

TEST_F(LibraryFiles, StatusAndFoldersRefuseLinksButShowSpecialFiles) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(status_below(base_, V{"course", "session", "linked.json"}).error().kind, Kind::Link);
  EXPECT_EQ(status_below(base_, V{"linked_course"}).error().kind, Kind::Link);
  EXPECT_EQ(status_below(base_, V{"linked_course", "session"}).error().kind, Kind::Link);
  EXPECT_TRUE(S_ISFIFO(status_below(base_, V{"course", "session", "fifo"}).value().st_mode));
  EXPECT_TRUE(S_ISDIR(status_below(base_, V{}).value().st_mode));

  EXPECT_EQ(open_folder_below(base_, V{"linked_course"}).error().kind, Kind::Link);
  EXPECT_EQ(open_folder_below(base_, V{"course", "session", "session.json"}).error().kind,
            Kind::NotFolder);
  auto session = open_folder_below(base_, V{"course", "session"});
  ASSERT_TRUE(session.has_value()) << session.error().message();
  EXPECT_EQ(outcome(read_file_below(session->get(), V{"session.json"}, 100)), "ok:inside");
  EXPECT_EQ(open_file_below(base_, V{}).error().kind, Kind::BadName);
}

TEST_F(LibraryFiles, FifoIsRefusedWithoutBlocking) {
  // Runs on its own thread so that a regression blocks that thread only: the guard then opens the
  // writing end, which releases a blocked reader, and the test fails instead of hanging.
  auto pending = std::async(std::launch::async, [this] {
    return outcome(read({"course", "session", "fifo"}));
  });
  if (pending.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
    int writer = ::open((dir_.path() / "base" / "course" / "session" / "fifo").c_str(),
                        O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
    ADD_FAILURE() << "reading a FIFO blocked";
  }
  EXPECT_EQ(pending.get(), "error:not a regular file");
}

TEST_F(LibraryFiles, ReadsAreBoundedByTheCap) {
  write_file(dir_.path() / "base" / "ten", "0123456789");
  EXPECT_EQ(outcome(read({"ten"}, 10)), "ok:0123456789");
  EXPECT_EQ(outcome(read({"ten"}, 9)), "error:file is larger than 9 bytes");
  write_file(dir_.path() / "base" / "empty", "");
  EXPECT_EQ(outcome(read({"empty"}, 0)), "ok:");

  // A regular file whose size says 0 but that holds more (as a file growing while it is read):
  // the read stops one byte past the cap.
  int proc = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(proc, 0);
  auto r = read_all(proc, 16);
  ::close(proc);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::TooLarge);

  int fifo_fd =
      ::open((dir_.path() / "base" / "course" / "session" / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fifo_fd, 0);
  EXPECT_EQ(read_all(fifo_fd, 100).error().kind, Kind::NotRegular);
  ::close(fifo_fd);
}

}  // namespace
}  // namespace marrowby_lib::common
