// What a failed or killed session operation leaves behind: a creation whose record cannot be
// written leaves no folder, and one killed half-way leaves only its staging folder, which the sweep
// at start takes away; documents copied for a record that could not be written go again. Nothing a
// record names, and nothing not provably ours, is ever removed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "documents/tests/test_tools.h"
#include "session/leftovers.h"
#include "session/session_ops.h"
#include "testing/fixtures.h"
#include "testing/small_disk.h"

namespace marrowby_lib::session {
namespace {

namespace fs = std::filesystem;
using marrowby_lib::testing::read_file;
using marrowby_lib::testing::write_file;

const auto kLeftoverNow =
    std::chrono::sys_days(std::chrono::year(2025) / 3 / 3) + std::chrono::hours(8);

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// A library on a small disk, and a two-page file to import.
class SessionLeftovers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!disk.available()) GTEST_SKIP() << "no small file system: " << disk.why();
    write_file(notes, std::string(2 * marrowby_lib::testing::SmallDisk::kPage, 'n'));
  }
  marrowby_lib::testing::SmallDisk disk;
  marrowby_lib::testing::ScopedEnv home{"HOME", disk.path().string()};
  marrowby_lib::testing::TempDir inputs;
  const fs::path notes = inputs.path() / "notes.txt";
  state::AppState state;
};

TEST_F(SessionLeftovers, AFailedCreationLeavesNoFolderAndTheSameSecondCanTryAgain) {
  state.clock = std::make_shared<marrowby_lib::common::FixedClock>(kLeftoverNow);
  ASSERT_TRUE(fs::create_directories(disk.path() / "Marrowby" / "Physics"));

  // Room for the copy of the notes, none for the record.
  disk.fill(2 * marrowby_lib::testing::SmallDisk::kPage);
  auto failed = create_session(state, "Physics", {notes.string()}, std::nullopt);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "No space left on device (os error 28)");
  EXPECT_TRUE(names_in(disk.path() / "Marrowby" / "Physics").empty());
  EXPECT_FALSE(state.session->active().has_value());

  disk.free();
  auto made = create_session(state, "Physics", {notes.string()}, std::nullopt);
  ASSERT_TRUE(made.has_value()) << made.error();
  const fs::path folder = disk.path() / "Marrowby" / "Physics" / made->session_id;
  EXPECT_EQ(names_in(folder), (std::set<std::string>{"events.jsonl", "notes.txt", "session.json"}));
  EXPECT_EQ(names_in(folder.parent_path()), std::set<std::string>{made->session_id});
}

TEST_F(SessionLeftovers, DocumentsCopiedForARecordThatCouldNotBeWrittenGoAgain) {
  auto created = create_session(state, "Physics", {notes.string()}, std::nullopt);
  ASSERT_TRUE(created.has_value()) << created.error();
  const fs::path folder = disk.path() / "Marrowby" / "Physics" / created->session_id;
  const std::string record = read_file(folder / "session.json");

  disk.fill(2 * marrowby_lib::testing::SmallDisk::kPage);
  auto added = add_documents(state, {notes.string()});
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(read_file(folder / "session.json"), record);
  // The copy the record names stays; the one no record names is gone.
  EXPECT_EQ(names_in(folder), (std::set<std::string>{"events.jsonl", "notes.txt", "session.json"}));

  disk.free();
  added = add_documents(state, {notes.string()});
  ASSERT_TRUE(added.has_value()) << added.error();
  ASSERT_EQ(added->documents.size(), 2u);
  EXPECT_EQ(added->documents[1].original_filename, "notes (1).txt");
}

// A creation killed while it converts a deck: the sweep at the next start removes its staging
// folder and nothing else.
TEST(SessionLeftoverSweep, TheSweepTakesAwayWhatAKilledCreationAndImportLeft) {
  marrowby_lib::testing::TempHome home;
  marrowby_lib::testing::TempDir tools;
  const fs::path started = tools.path() / "started";
  documents::testing::write_script(tools.path() / "soffice",
                                   "touch '" + started.string() + "'\nexec sleep 600\n");
  const documents::testing::ScopedEnv path("PATH", tools.path().string() + ":/usr/bin:/bin");
  const fs::path deck = tools.path() / "deck.pptx";
  write_file(deck, "not really a deck");

  // A session of the library with files the sweep must leave alone, one of them named like a
  // temporary file of a process that is still running (this one).
  state::AppState state;
  auto kept = create_session(state, "Physics", {}, std::nullopt);
  ASSERT_TRUE(kept.has_value()) << kept.error();
  const fs::path kept_folder = home.library_root() / "Physics" / kept->session_id;
  const std::string live_temp = ".session.json.tmp-" + std::to_string(::getpid()) + "-0";
  write_file(kept_folder / live_temp, "x");
  write_file(kept_folder / "audio.wav", "RIFF");
  // What a killed audio import and a killed atomic write leave.
  write_file(kept_folder / "audio.import.tmp.wav", std::string(4096, 'a'));
  write_file(kept_folder / ".session.json.tmp-999999999-3", "{");
  // A folder without a record that is not ours by its name, and a link to a folder outside.
  fs::create_directories(home.library_root() / "Physics" / "my notes");
  write_file(home.library_root() / "Physics" / "my notes" / "draft.txt", "mine");
  marrowby_lib::testing::TempDir outside;
  write_file(outside.path() / "audio.import.tmp.wav", "not ours");
  fs::create_directory_symlink(outside.path(), home.library_root() / "Physics" / "linked");

  // A record that names the scratch file as its audio keeps it.
  write_file(home.library_root() / "Biology" / "named" / "session.json",
             R"({"session_id":"named","course":"Biology","date":"2025-03-03",)"
             R"("created_at":"2025-03-03T09:05:07+01:00","audio_file":"audio.import.tmp.wav"})");
  write_file(home.library_root() / "Biology" / "named" / "audio.import.tmp.wav", "named");

  const pid_t creator = ::fork();
  ASSERT_GE(creator, 0);
  if (creator == 0) {
    state::AppState own;
    (void)create_session(own, "Chemistry", {deck.string()}, std::nullopt);
    ::_exit(0);
  }
  while (!fs::exists(started)) ::usleep(10000);
  ::kill(creator, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(creator, &status, 0), creator);

  const fs::path chemistry = home.library_root() / "Chemistry";
  ASSERT_EQ(names_in(chemistry).size(), 1u);
  EXPECT_TRUE(names_in(chemistry).begin()->starts_with(std::string(kStagingPrefix)));
  auto listed = list_sessions("Chemistry");
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->empty());

  const auto removed = sweep_leftovers();
  EXPECT_EQ(removed.size(), 3u);
  EXPECT_TRUE(names_in(chemistry).empty());
  EXPECT_EQ(names_in(kept_folder),
            (std::set<std::string>{"audio.wav", "events.jsonl", "session.json", live_temp}));
  EXPECT_EQ(read_file(home.library_root() / "Physics" / "my notes" / "draft.txt"), "mine");
  EXPECT_EQ(read_file(outside.path() / "audio.import.tmp.wav"), "not ours");
  EXPECT_EQ(read_file(home.library_root() / "Biology" / "named" / "audio.import.tmp.wav"), "named");
  EXPECT_TRUE(sweep_leftovers().empty());
}

}  // namespace
}  // namespace marrowby_lib::session
