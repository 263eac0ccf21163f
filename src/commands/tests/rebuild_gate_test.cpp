// The window test's hold on a rebuild: a FIFO named by MARROWBY_TEST_REBUILD_GATE holds the first
// pass until the test has opened and closed its writing end; anything else holds nothing.
#include "commands/rebuild_gate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using marrowby_lib::commands::RebuildGate;

class RebuildGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("rebuild-gate-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    ::unsetenv("MARROWBY_TEST_REBUILD_GATE");
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(RebuildGateTest, AFifoHoldsTheFirstPassUntilItsWriterCloses) {
  const fs::path gate = dir_ / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  ::setenv("MARROWBY_TEST_REBUILD_GATE", gate.c_str(), 1);
  std::atomic<bool> passed{false};
  std::thread rebuild([&] {
    RebuildGate g;
    g.pass();
    passed = true;
    g.pass();  // later reports go on at once
  });
  // Opening the writing end waits until the rebuild has the reading end open, at the gate.
  const int writer = ::open(gate.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "x", 1), 1);
  EXPECT_FALSE(passed.load());
  ::close(writer);
  rebuild.join();
  EXPECT_TRUE(passed.load());
}

TEST_F(RebuildGateTest, NoGateOrAnythingButAFifoHoldsNothing) {
  const fs::path file = dir_ / "plain";
  std::ofstream(file) << "not a fifo";
  fs::create_symlink(file, dir_ / "link");
  for (const char* value : {"", "plain", "link", "missing"}) {
    const std::string path = *value ? (dir_ / value).string() : std::string();
    ::setenv("MARROWBY_TEST_REBUILD_GATE", path.c_str(), 1);
    RebuildGate g;
    g.pass();  // returns: a hang here is the failure
  }
  ::unsetenv("MARROWBY_TEST_REBUILD_GATE");
  RebuildGate g;
  g.pass();
  SUCCEED();
}

}  // namespace
