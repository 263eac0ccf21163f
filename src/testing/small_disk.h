#pragma once
// A real, small file system for tests of a full disk: a tmpfs of a given size, mounted at a fresh
// folder in a mount namespace of the test process's own (made on first use), so nothing outside
// the process sees it. Where the system does not let the test process make one (no mount
// namespace, or unprivileged user namespaces switched off), the disk is not available and the test
// skips with the reason.
//
// tmpfs hands out space in pages: a file whose last page has room still grows into it when the
// disk is full, and a write that crosses into a new page is cut short there.
#include <cstddef>
#include <filesystem>
#include <string>

namespace marrowby_lib::testing {

class SmallDisk {
 public:
  explicit SmallDisk(size_t bytes = 1 << 20);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool available() const { return available_; }
  // Why the disk is not available.
  const std::string& why() const { return why_; }
  const std::filesystem::path& path() const { return path_; }

  // Takes every free byte but `leave` (rounded down to whole pages) with a filler file.
  void fill(size_t leave = 0);
  // Gives the filler's space back.
  void free();

  static constexpr size_t kPage = 4096;

 private:
  std::filesystem::path path_;
  bool available_ = false;
  std::string why_;
};

// Skips the running test when the disk is not available.
#define MARROWBY_REQUIRE_SMALL_DISK(disk)                                              \
  do {                                                                                 \
    if (!(disk).available()) GTEST_SKIP() << "no small file system: " << (disk).why(); \
  } while (0)

}  // namespace marrowby_lib::testing
