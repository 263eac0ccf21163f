// The library's record of runs: written and read back, kept to its bound (the oldest swept runs
// going first), and none at all when what stands there is not the program's.
#include "library_files/run_record.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "common/open_below.h"
#include "library_files/names.h"
#include "testing/fixtures.h"

namespace marrowby_lib::library_files {
namespace {

namespace fs = std::filesystem;
using marrowby_lib::testing::read_file;
using marrowby_lib::testing::TempDir;
using marrowby_lib::testing::write_file;

std::string token(int n) {
  const std::string digits = std::to_string(n);
  return std::string(16 - digits.size(), '0') + digits;
}

TEST(RunRecordFile, WrittenAndReadBackWithinItsBound) {
  TempDir dir;
  auto root = marrowby_lib::common::open_base_folder(dir.path());
  ASSERT_TRUE(root);
  EXPECT_EQ(read_run_record(root->get()), std::nullopt) << "none yet";
  const RunRecord two{{{token(1), true}, {token(2), false}}};
  ASSERT_TRUE(write_run_record(root->get(), two));
  EXPECT_EQ(read_run_record(root->get()), two);
  EXPECT_TRUE(two.knows(token(1)));
  EXPECT_FALSE(two.knows(token(3)));
  EXPECT_TRUE(two.has_unswept());
  EXPECT_EQ(read_file(dir.path() / std::string(kRunRecordFile)),
            "{\n  \"written_by\": \"Marrowby\",\n  \"runs\": [\n    {\n      \"run\": "
            "\"0000000000000001\",\n      \"swept\": true\n    },\n    {\n      \"run\": "
            "\"0000000000000002\",\n      \"swept\": false\n    }\n  ]\n}");

  // Past the bound, the oldest swept runs go first, then the oldest of the others.
  RunRecord many;
  for (int i = 0; i < 40; ++i) many.runs.push_back({token(i), i % 4 == 0});
  ASSERT_TRUE(write_run_record(root->get(), many));
  const auto kept = read_run_record(root->get());
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->runs.size(), kMaxRecordedRuns);
  // Ten were swept (0, 4, ..., 36): eight go, the newest two stay.
  for (int i = 0; i < 32; i += 4) EXPECT_FALSE(kept->knows(token(i))) << i;
  EXPECT_TRUE(kept->knows(token(32)));
  EXPECT_TRUE(kept->knows(token(36)));
  EXPECT_TRUE(kept->knows(token(1)));

  RunRecord unswept;
  for (int i = 0; i < 33; ++i) unswept.runs.push_back({token(i), false});
  ASSERT_TRUE(write_run_record(root->get(), unswept));
  EXPECT_FALSE(read_run_record(root->get())->knows(token(0)));
  EXPECT_TRUE(read_run_record(root->get())->knows(token(32)));
}

TEST(RunRecordFile, WhatIsNotTheProgramsRecordProvesNothing) {
  const std::string good_run = "\"run\":\"" + token(1) + "\"";
  const std::string cases[] = {
      "",
      "not json",
      "[]",
      R"({"runs":[]})",
      R"({"written_by":"someone","runs":[]})",
      R"({"written_by":"Marrowby","runs":{}})",
      R"({"written_by":"Marrowby","runs":[{)" + good_run + "}]}",
      R"({"written_by":"Marrowby","runs":[{"run":"99999","swept":false}]})",
      R"({"written_by":"Marrowby","runs":[{"run":"000000000000000G","swept":false}]})",
      R"({"written_by":"Marrowby","runs":[{)" + good_run + R"(,"swept":"no"}]})",
  };
  for (const auto& bytes : cases) {
    SCOPED_TRACE(bytes);
    TempDir dir;
    write_file(dir.path() / std::string(kRunRecordFile), bytes);
    auto root = marrowby_lib::common::open_base_folder(dir.path());
    ASSERT_TRUE(root);
    EXPECT_EQ(read_run_record(root->get()), std::nullopt);
  }
  // A link to a genuine record elsewhere is not followed.
  TempDir dir, outside;
  auto elsewhere = marrowby_lib::common::open_base_folder(outside.path());
  ASSERT_TRUE(write_run_record(elsewhere->get(), RunRecord{{{token(1), false}}}));
  fs::create_symlink(outside.path() / std::string(kRunRecordFile),
                     dir.path() / std::string(kRunRecordFile));
  auto root = marrowby_lib::common::open_base_folder(dir.path());
  EXPECT_EQ(read_run_record(root->get()), std::nullopt);
}

}  // namespace
}  // namespace marrowby_lib::library_files

namespace marrowby_lib::library_files {
namespace {

// A token no other run of the machine uses (the runs folder is the user's, shared by every test).
std::string unused_token() {
  static int n = 0;
  char text[17];
  std::snprintf(text, sizeof text, "%08x%08x", static_cast<unsigned>(::getpid()),
                static_cast<unsigned>(0x7e570000 + ++n));
  return text;
}

// A run is live while it holds its proof, whoever it is and wherever its library has gone; once
// its holder is gone, however it went, the run has ended and its file goes.
TEST(LiveRun, ARunIsLiveExactlyWhileItsHolderHoldsIt) {
  ASSERT_FALSE(runs_folder().empty());
  const std::string never = unused_token();
  EXPECT_EQ(run_life(never), RunLife::ended);

  const std::string held = unused_token();
  {
    const LiveRun live = LiveRun::hold(held);
    ASSERT_TRUE(live.held());
    EXPECT_EQ(run_life(held), RunLife::live);
    EXPECT_EQ(run_life(held), RunLife::live) << "looking does not take the proof away";
  }
  EXPECT_EQ(run_life(held), RunLife::ended);
  EXPECT_FALSE(fs::exists(runs_folder() + "/" + held + ".run"));

  // A holder that ends without a word (killed, _exit) leaves its file, which proves nothing.
  const std::string killed = unused_token();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const LiveRun live = LiveRun::hold(killed);
    ::_exit(live.held() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string file = runs_folder() + "/" + killed + ".run";
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(run_life(killed), RunLife::ended);
  EXPECT_FALSE(fs::exists(file));

  // What is not a token names no run file.
  EXPECT_EQ(run_life("../../etc/passwd"), RunLife::unknown);
  EXPECT_FALSE(LiveRun::hold("not-a-token").held());
}

}  // namespace
}  // namespace marrowby_lib::library_files
