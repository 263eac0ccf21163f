/*
 * Scans the folder once for its newest modification or status-change time, then polls the wall
 * clock until that moment lies more than the margin back.
 */
#include "testing/settled_files.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <thread>

namespace marrowby_lib::testing {

namespace {

int64_t nanos(const timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

}  // namespace

void let_files_settle(const std::filesystem::path& folder, std::chrono::nanoseconds margin) {
  int64_t newest = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st;
    // lstat reads a link's own times; an entry that vanished since it was listed is skipped.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    newest = std::max({newest, nanos(st.st_mtim), nanos(st.st_ctim)});
  }
  for (;;) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Changes made during the wait do not extend it.
    if (nanos(now) > newest + margin.count()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace marrowby_lib::testing
