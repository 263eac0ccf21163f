// The window tests' hold on a rebuild: a FIFO holds the first pass until the test has opened and
// closed its writing end, anything else holds nothing; and the application's seam that hands it
// every progress report of each rebuild.
#include "testing/rebuild_gate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "commands/commands.h"
#include "testing/fixtures.h"

namespace {

namespace fs = std::filesystem;
using marrowby_lib::testing::RebuildGate;

class RebuildGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("rebuild-gate-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(RebuildGateTest, AFifoHoldsTheFirstPassUntilItsWriterCloses) {
  const fs::path gate = dir_ / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  std::atomic<bool> passed{false};
  std::thread rebuild([&] {
    RebuildGate g(gate);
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
    RebuildGate g(*value ? dir_ / value : fs::path());
    g.pass();  // returns: a hang here is the failure
  }
  SUCCEED();
}

// Each rebuild asks the application for a sink of its own, which gets the reports the page gets,
// after the page; a test's gate there holds each rebuild at its first report.
TEST(RebuildProgressSeam, EachRebuildHandsItsReportsToASinkOfItsOwnAfterThePage) {
  marrowby_lib::testing::TempHome home;
  marrowby_lib::testing::write_file(home.library_root() / "Physics" / "s1" / "session.json",
                                    R"({"date":"2025-01-01"})");
  marrowby_lib::testing::write_file(home.library_root() / "Physics" / "s1" / "events.jsonl",
                                    R"({"t":"transcript","text":"entropy","timestamp_ms":1})"
                                    "\n");
  std::vector<nlohmann::json> page;
  std::vector<std::vector<nlohmann::json>> sinks;  // per rebuild: what its sink got
  size_t page_seen_at_first_report = 0;
  marrowby_lib::commands::Application app(marrowby_lib::state::AppHandle(
      [&](const std::string&, const nlohmann::json& payload) { page.push_back(payload); }));
  app.rebuild_progress = [&]() -> marrowby_lib::index::ProgressSink {
    const size_t rebuild = sinks.size();
    sinks.emplace_back();
    return [&, rebuild](const marrowby_lib::index::BuildProgress& p) {
      if (sinks[rebuild].empty()) page_seen_at_first_report = page.size();
      sinks[rebuild].push_back(marrowby_lib::index::progress_payload(p));
    };
  };
  for (int round = 0; round < 2; ++round) {
    const size_t before = page.size();
    auto built =
        marrowby_lib::commands::dispatch(app, "build_search_index", nlohmann::json::object());
    ASSERT_TRUE(built.has_value()) << built.error();
    ASSERT_EQ(sinks.size(), static_cast<size_t>(round + 1));
    EXPECT_EQ(sinks.back(), std::vector<nlohmann::json>(page.begin() + before, page.end()));
    EXPECT_EQ(sinks.back().size(), 3u) << "starting, the session, done";
    EXPECT_EQ(page_seen_at_first_report, before + 1) << "the page is sent each report first";
  }
}

}  // namespace
