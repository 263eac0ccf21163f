/*
 * Builds a size-limited tmpfs that only the test process sees, and fills or empties it on request.
 * The constructor makes a temporary folder, enters a private mount namespace once per process and
 * mounts there; the first step that fails leaves its reason and an unavailable disk. Filling and
 * freeing work through one filler file and need an available disk.
 */
#include "testing/small_disk.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

namespace marrowby_lib::testing {
namespace {

constexpr const char* kFiller = ".filler";

bool write_text(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out.flush());
}

// Puts the process into a mount namespace of its own whose mounts do not propagate back: as root
// directly, otherwise inside a new user namespace that maps the caller to root.
std::string own_mount_namespace() {
  static std::once_flag once;
  static std::string error;
  std::call_once(once, [] {
    if (::unshare(CLONE_NEWNS) != 0) {
      // Read before the namespace changes: afterwards the caller has no mapping yet and would see
      // the overflow ids instead of its own.
      const uid_t uid = ::geteuid();
      const gid_t gid = ::getegid();
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        error = fmt::format("unshare: {}", std::strerror(errno));
        return;
      }
      // The kernel lets an unprivileged process write gid_map only after setgroups is denied, so
      // the order matters.
      if (!write_text("/proc/self/setgroups", "deny") ||
          !write_text("/proc/self/uid_map", fmt::format("0 {} 1", uid)) ||
          !write_text("/proc/self/gid_map", fmt::format("0 {} 1", gid))) {
        error = "cannot map the user into the new user namespace";
        return;
      }
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      error = fmt::format("making mounts private: {}", std::strerror(errno));
  });
  return error;
}

}  // namespace

SmallDisk::SmallDisk(size_t bytes) {
  std::string templ = (std::filesystem::temp_directory_path() / "marrowby-disk-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) {
    why_ = fmt::format("mkdtemp: {}", std::strerror(errno));
    return;
  }
  path_ = templ;
  if (why_ = own_mount_namespace(); !why_.empty()) return;
  const std::string options = fmt::format("size={},mode=0700", bytes);
  if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    why_ = fmt::format("mounting a tmpfs: {}", std::strerror(errno));
    return;
  }
  available_ = true;
}

SmallDisk::~SmallDisk() {
  // Detaching works even while files on the disk are still open; remove_all then finds only the
  // bare folder beneath.
  if (available_) ::umount2(path_.c_str(), MNT_DETACH);
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

void SmallDisk::fill(size_t leave) {
  ASSERT_TRUE(available_);
  const std::string filler = (path_ / kFiller).string();
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::vector<char> zeros(64 * 1024, 0);
  for (;;) {
    const ssize_t n = ::write(fd, zeros.data(), zeros.size());
    if (n > 0) continue;
    ASSERT_TRUE(n < 0 && errno == ENOSPC) << std::strerror(errno);
    break;
  }
  const off_t size = ::lseek(fd, 0, SEEK_END);
  // With leave = 5000, one whole page is given back: the filler shrinks by 4096 bytes.
  const off_t keep = std::max<off_t>(0, size - static_cast<off_t>((leave / kPage) * kPage));
  ASSERT_EQ(::ftruncate(fd, keep), 0) << std::strerror(errno);
  ::close(fd);
}

void SmallDisk::free() {
  ASSERT_TRUE(available_);
  ::unlink((path_ / kFiller).c_str());
}

}  // namespace marrowby_lib::testing
