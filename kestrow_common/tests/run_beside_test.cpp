// Work beside the caller: on a thread of its own, or in the caller when no thread can start.
#include "kestrow_common/run_beside.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <latch>
#include <thread>
#include <vector>

namespace kestrow_common {
namespace {

TEST(RunBeside, WorkRunsOnAThreadOfItsOwn) {
  const auto caller = std::this_thread::get_id();
  auto elsewhere = run_beside([caller] { return std::this_thread::get_id() != caller; });
  EXPECT_TRUE(elsewhere.get());
}

TEST(RunBeside, WorkRunsInTheCallerWhenNoThreadCanStart) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer needs address space of its own";
#endif
  // A child whose address space is nearly used up: a new thread's stack cannot be mapped.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const auto room = static_cast<rlim_t>((pages + 512) * sysconf(_SC_PAGESIZE));
    const rlimit limit{room, room};
    // Threads that ran before the fork leave their stacks cached for reuse, and a new thread takes
    // one of those without mapping anything: threads that wait are started until none can start.
    std::latch release(1);
    std::vector<std::thread> holders;
    holders.reserve(64);
    if (pages == 0 || setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
    for (bool refused = false; !refused;) {
      if (holders.size() == 64) _exit(2);
      try {
        holders.emplace_back([&release] { release.wait(); });
      } catch (const std::system_error&) {
        refused = true;
      }
    }
    const auto caller = std::this_thread::get_id();
    auto here = run_beside([caller] { return std::this_thread::get_id() == caller ? 42 : 0; });
    const int result = here.get();
    release.count_down();
    for (std::thread& t : holders) t.join();
    _exit(result == 42 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no result, 2: threads still started, 3: no limit set";
}

}  // namespace
}  // namespace kestrow_common
