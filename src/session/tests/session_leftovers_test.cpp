// What a failed or killed session operation leaves behind: a creation whose record cannot be
// written leaves no folder, and one killed half-way leaves only its staging folder, which the sweep
// at start takes away; documents copied for a record that could not be written go again. Nothing
// that is not provably the program's (by a mark it wrote, of a run the library knows) is ever
// removed, whatever its name.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/open_below.h"
#include "common/run_token.h"
#include "documents/tests/test_tools.h"
#include "library_files/run_record.h"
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

  // Room for the staging record and the copy of the notes, none for the session's record.
  disk.fill(3 * marrowby_lib::testing::SmallDisk::kPage);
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

// The library's record, with `runs` recorded as ended (not yet swept).
void record_ended_runs(const fs::path& root, const std::vector<std::string>& runs) {
  fs::create_directories(root);
  auto folder = marrowby_lib::common::open_base_folder(root);
  ASSERT_TRUE(folder);
  library_files::RunRecord record;
  for (const auto& r : runs) record.runs.push_back({r, false});
  ASSERT_TRUE(library_files::write_run_record(folder->get(), record));
}

std::optional<library_files::RunRecord> record_of(const fs::path& root) {
  auto folder = marrowby_lib::common::open_base_folder(root);
  if (!folder) return std::nullopt;
  return library_files::read_run_record(folder->get());
}

// The proof the start-up uses: a run the record knows, and not this one.
EndedRun ended_by_record(const fs::path& root) {
  return [record = record_of(root)](std::string_view run) {
    return record && record->knows(run) && run != marrowby_lib::common::run_token();
  };
}

// What a creation killed while it converts a deck leaves (its staging folder with the record of
// what it holds), in a library with sessions of the user's: the sweep takes that folder away and
// nothing else.
TEST(SessionLeftoverSweep, TheSweepTakesAwayWhatAKilledCreationLeftAndNothingElse) {
  marrowby_lib::testing::TempHome home;
  marrowby_lib::testing::TempDir tools;
  const fs::path started = tools.path() / "started";
  documents::testing::write_script(tools.path() / "soffice",
                                   "touch '" + started.string() + "'\nexec sleep 600\n");
  const documents::testing::ScopedEnv path("PATH", tools.path().string() + ":/usr/bin:/bin");
  const fs::path deck = tools.path() / "deck.pptx";
  write_file(deck, "not really a deck");
  const fs::path notes = tools.path() / "notes.txt";
  write_file(notes, "my notes");
  state::AppState state;
  auto kept = create_session(state, "Physics", {notes.string()}, std::nullopt);
  ASSERT_TRUE(kept.has_value()) << kept.error();
  const fs::path kept_folder = home.library_root() / "Physics" / kept->session_id;
  const auto kept_before = marrowby_lib::testing::snapshot(kept_folder);

  // The creator is a run of its own, which records itself in the library as the program does.
  const pid_t creator = ::fork();
  ASSERT_GE(creator, 0);
  if (creator == 0) {
    auto sweep = LeftoverSweep::start();
    state::AppState own;
    (void)create_session(own, "Chemistry", {notes.string(), deck.string()}, std::nullopt);
    ::_exit(0);
  }
  while (!fs::exists(started)) ::usleep(10000);
  ::kill(creator, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(creator, &status, 0), creator);

  const fs::path chemistry = home.library_root() / "Chemistry";
  ASSERT_EQ(names_in(chemistry).size(), 1u);
  const fs::path staging = chemistry / *names_in(chemistry).begin();
  EXPECT_TRUE(staging.filename().string().starts_with(std::string(kStagingPrefix)));
  EXPECT_EQ(names_in(staging),
            (std::set<std::string>{".marrowby-staging.json", "deck.pptx", "notes.txt"}));
  auto listed = list_sessions("Chemistry");
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->empty());

  // Not while nothing proves it the program's: the record of runs must know the creator.
  const auto before = marrowby_lib::testing::snapshot(home.library_root());
  EXPECT_TRUE(sweep_leftovers([](std::string_view) { return false; }).removed.empty());
  EXPECT_EQ(marrowby_lib::testing::snapshot(home.library_root()), before);

  const auto swept = sweep_leftovers(ended_by_record(home.library_root()));
  EXPECT_TRUE(swept.complete);
  EXPECT_EQ(swept.removed, std::vector<fs::path>{staging});
  EXPECT_TRUE(names_in(chemistry).empty());
  EXPECT_EQ(marrowby_lib::testing::snapshot(kept_folder), kept_before);
  EXPECT_TRUE(sweep_leftovers(ended_by_record(home.library_root())).removed.empty());
}

// A staging folder goes only whole, and only when its record proves it the program's and it holds
// nothing else; in every other case nothing in it is touched.
TEST(SessionLeftoverSweep, AStagingFolderGoesOnlyWhenItsRecordProvesAllOfIt) {
  const std::string ended = "00000000000000e1";
  const std::string unknown = "00000000000000f2";
  const std::string id = "Physics_2025-03-03_090507";
  const auto record = [&](const std::string& run, const std::string& session,
                          const std::string& files) {
    return R"({"written_by":"Marrowby","run":")" + run + R"(","session_id":")" + session +
           R"(","files":[)" + files + "]}";
  };
  const std::string named = R"("session.json","events.jsonl","deck.pptx","deck.pdf")";
  const struct {
    const char* what;
    std::string folder;
    std::map<std::string, std::string> files;  // name → bytes; a trailing "/" makes a folder
    bool goes;
  } cases[] = {
      {"the record alone",
       ".creating-" + id,
       {{".marrowby-staging.json", record(ended, id, named)}},
       true},
      {"the record, named files and their temporary files",
       ".creating-" + id,
       {{".marrowby-staging.json", record(ended, id, named)},
        {"deck.pptx", "d"},
        {"deck.pdf", "%PDF"},
        {".session.json.tmp-" + ended + "-3", "{"}},
       true},
      {"a file the record does not name",
       ".creating-" + id,
       {{".marrowby-staging.json", record(ended, id, named)},
        {"deck.pptx", "d"},
        {"my notes.txt", "mine"}},
       false},
      {"a folder under a name the record gives",
       ".creating-" + id,
       {{".marrowby-staging.json", record(ended, id, named)}, {"deck.pdf/", ""}},
       false},
      {"a temporary file of another run",
       ".creating-" + id,
       {{".marrowby-staging.json", record(ended, id, named)},
        {".session.json.tmp-" + unknown + "-3", "{"}},
       false},
      {"a run the library does not know",
       ".creating-" + id,
       {{".marrowby-staging.json", record(unknown, id, named)}, {"deck.pptx", "d"}},
       false},
      {"a record of another session",
       ".creating-" + id,
       {{".marrowby-staging.json", record(ended, "Physics_2025-03-03_090508", named)}},
       false},
      {"a record that is not the program's",
       ".creating-" + id,
       {{".marrowby-staging.json",
         R"({"run":")" + ended + R"(","session_id":")" + id + R"(","files":[]})"}},
       false},
      {"no record: a folder of the user's",
       ".creating-ideas",
       {{"draft.txt", "mine"}, {"sub/", ""}, {"sub/deeper.txt", "mine too"}},
       false},
      {"no record, named like a staging folder", ".creating-" + id, {{"deck.pptx", "mine"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    marrowby_lib::testing::TempHome home;
    record_ended_runs(home.library_root(), {ended});
    const fs::path course = home.library_root() / "Physics";
    const fs::path folder = course / c.folder;
    fs::create_directories(folder);
    for (const auto& [name, bytes] : c.files) {
      if (name.ends_with("/")) {
        fs::create_directories(folder / name);
      } else {
        write_file(folder / name, bytes);
      }
    }
    const auto before = marrowby_lib::testing::snapshot(course);
    const auto swept = sweep_leftovers(ended_by_record(home.library_root()));
    if (c.goes) {
      EXPECT_EQ(swept.removed, std::vector<fs::path>{folder});
      EXPECT_FALSE(fs::exists(folder));
    } else {
      EXPECT_TRUE(swept.removed.empty());
      EXPECT_EQ(marrowby_lib::testing::snapshot(course), before);
      EXPECT_TRUE(fs::is_directory(folder));
    }
  }
}

// Files of the user's under every name the program uses for its own, and under the forms of its
// temporary and scratch files, in every place the sweep looks (the root, a course, sessions whose
// records read and ones whose records do not, hidden folders), beside the leftovers of an ended
// run that do go: everything of the user's survives, links and folders included.
TEST(SessionLeftoverSweep, FilesOfTheUsersUnderTheProgramsNamesAllSurvive) {
  marrowby_lib::testing::TempHome home;
  const std::string ended = "00000000000000e1";
  const std::string unknown = "00000000000000f2";
  record_ended_runs(home.library_root(), {ended});
  const fs::path root = home.library_root();
  const fs::path course = root / "Physics";
  const fs::path session = course / "Physics_2025-03-03_090507";
  const std::string record =
      R"({"session_id":"Physics_2025-03-03_090507","course":"Physics","date":"2025-03-03",)"
      R"("created_at":"2025-03-03T09:05:07+01:00","audio_file":"audio.wav"})";
  write_file(session / "session.json", record);
  marrowby_lib::testing::TempDir outside;
  write_file(outside.path() / "elsewhere.txt", "outside");

  // The user's, by name: every name the program writes, and the forms of its temporary files
  // without the proof (earlier versions' forms, runs the library does not know, a year and month
  // in the place of a process id, other base names).
  const std::vector<std::string> users = {
      "audio.import.tmp.wav",
      ".draft.tmp-99999-1",
      ".lecture.tmp-2024-12",
      ".session.json.tmp-99999-1",
      ".session.json.tmp-" + unknown + "-1",
      ".export.md.tmp-" + unknown + "-0",
      ".notes.txt.tmp-" + ended + "-0",
      ".deck.pdf.tmp-" + ended + "-0",
      ".session.json.tmp-" + ended + "-01",
      ".session.json.tmp-" + ended.substr(1) + "-1",
      ".marrowby-staging.json",
      ".marrowby-audio-import.json",
      ".marrowby-runs.json.tmp-99999-1",
      "audio_20250303_090507.wav",
      "export.md",
      "events.jsonl",
  };
  // The same in a session whose record is missing, empty (being written), cut off or not a record,
  // where the proven leftovers of the ended run stay as well.
  const std::vector<std::pair<std::string, std::string>> unread_records = {
      {"no_record", ""}, {"empty", ""}, {"cut", R"({"session_id":"cut","cou)"}, {"not_json", "x"}};
  const std::string proven = ".session.json.tmp-" + ended + "-7";
  for (const auto& name : users) write_file(session / name, "the user's " + name);
  for (const auto& [folder, bytes] : unread_records) {
    fs::create_directories(course / folder);
    if (folder != "no_record") write_file(course / folder / "session.json", bytes);
    for (const auto& name : users) write_file(course / folder / name, "the user's " + name);
    write_file(course / folder / proven, "{");
  }
  // Under a proven name, but not a regular file: a link out, a folder with the user's files.
  const fs::path linked = session / (".export.json.tmp-" + ended + "-1");
  fs::create_symlink(outside.path() / "elsewhere.txt", linked);
  write_file(session / (".export.md.tmp-" + ended + "-2") / "inside.txt", "mine");
  // In the root and the course: the forms of the program's own there, and hidden folders.
  write_file(root / ".config.json.tmp-99999-1", "the user's");
  write_file(root / (".config.json.tmp-" + unknown + "-1"), "the user's");
  write_file(root / (".notes.tmp-" + ended + "-1"), "the user's");
  write_file(course / ".creating-ideas" / "sub" / "deep.txt", "the user's");
  write_file(course / ".creating-ideas" / ".marrowby-staging.json", "the user's");
  write_file(course / ".git" / "config", "the user's");
  write_file(course / ".git" / (".session.json.tmp-" + ended + "-1"), "the user's");
  fs::create_directory_symlink(outside.path(), course / "linked-session");
  write_file(outside.path() / (".session.json.tmp-" + ended + "-1"), "outside");
  const auto users_before = marrowby_lib::testing::snapshot(root);

  // What the ended run did leave, beside them.
  const std::vector<fs::path> leftovers = {
      session / (".session.json.tmp-" + ended + "-0"),
      session / (".export.md.tmp-" + ended + "-1"),
      session / (".deck.pdf.text.json.tmp-" + ended + "-4"),
      session / ("..marrowby-audio-import.json.tmp-" + ended + "-0"),
      root / ("..config.json.tmp-" + ended + "-2"),
      root / ("..marrowby-runs.json.tmp-" + ended + "-0"),
  };
  for (const auto& p : leftovers) write_file(p, "{");

  const auto swept = sweep_leftovers(ended_by_record(root));
  EXPECT_TRUE(swept.complete);
  std::set<fs::path> removed(swept.removed.begin(), swept.removed.end());
  EXPECT_EQ(removed, std::set<fs::path>(leftovers.begin(), leftovers.end()));
  EXPECT_EQ(marrowby_lib::testing::snapshot(root), users_before);
  EXPECT_EQ(read_file(outside.path() / "elsewhere.txt"), "outside");
  EXPECT_EQ(fs::read_symlink(linked), outside.path() / "elsewhere.txt");
}

// A gate the walk waits at before each folder, opened by the test.
class WalkGate {
 public:
  std::function<void()> hook() {
    return [this] {
      std::unique_lock lock(mutex_);
      ++arrivals_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
    };
  }
  void wait_for_arrival() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return arrivals_ > 0; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrivals_ = 0;
  bool open_ = false;
};

// The start records the run and returns at once; the walk runs on a thread of its own, only when an
// earlier run was interrupted, and a run that ends with nothing under way goes out of the record.
TEST(SessionLeftoverSweep, TheStartNeverWaitsAndOnlyAnInterruptedRunIsWalkedAfter) {
  marrowby_lib::testing::TempHome home;
  const fs::path root = home.library_root();
  const std::string own(marrowby_lib::common::run_token());
  const std::string ended = "00000000000000e1";
  const fs::path session = root / "Physics" / "s1";
  write_file(session / "session.json",
             R"({"session_id":"s1","course":"Physics","date":"2025-03-03",)"
             R"("created_at":"2025-03-03T09:05:07+01:00","audio_file":"audio.wav"})");
  const fs::path left = session / (".session.json.tmp-" + ended + "-0");

  {
    // A first start: nothing is recorded, so nothing is walked.
    fs::create_directories(root);
    auto sweep = LeftoverSweep::start();
    EXPECT_FALSE(sweep->walking());
    EXPECT_EQ(record_of(root), (library_files::RunRecord{{{own, false}}}));
    sweep->end_run();
    EXPECT_EQ(record_of(root), library_files::RunRecord{});
  }
  {
    // After an interrupted run: the start returns while the walk waits at the gate.
    record_ended_runs(root, {ended});
    write_file(left, "{");
    WalkGate gate;
    SweepOptions options;
    options.before_each_folder = gate.hook();
    auto sweep = LeftoverSweep::start(options);
    ASSERT_TRUE(sweep->walking());
    EXPECT_EQ(record_of(root), (library_files::RunRecord{{{ended, false}, {own, false}}}));
    gate.wait_for_arrival();
    EXPECT_TRUE(fs::exists(left)) << "the walk is held";
    gate.open();
    EXPECT_EQ(sweep->wait(), std::vector<fs::path>{left});
    EXPECT_FALSE(fs::exists(left));
    EXPECT_EQ(record_of(root), (library_files::RunRecord{{{ended, true}, {own, false}}}));
    sweep->end_run();
    EXPECT_EQ(record_of(root), (library_files::RunRecord{{{ended, true}}}));
  }
  {
    // Swept already: no walk. A run that ends without end_run (killed) stays recorded.
    auto sweep = LeftoverSweep::start();
    EXPECT_FALSE(sweep->walking());
  }
  EXPECT_EQ(record_of(root), (library_files::RunRecord{{{ended, true}, {own, false}}}));
  {
    // A walk cut short (the window closed meanwhile) leaves the runs it was over unswept, and
    // the next start walks again.
    record_ended_runs(root, {ended});
    WalkGate gate;
    SweepOptions options;
    options.before_each_folder = gate.hook();
    write_file(root / "Physics" / "s2" / "session.json", "{}");
    auto sweep = LeftoverSweep::start(options);
    gate.wait_for_arrival();
    sweep->stop();
    gate.open();
    sweep->end_run();
    EXPECT_EQ(record_of(root), (library_files::RunRecord{{{ended, false}}}));
    EXPECT_TRUE(LeftoverSweep::start()->walking());
  }
}

// A library restored from a copy taken while another program ran on it: its record names that
// program's run as interrupted. Whatever the record says, a run that holds its proof is under way:
// the start walks for the ended run only, takes nothing of the live one's and does not mark it
// swept; once the live run has ended (its proof gone, however), the next start sweeps it too.
TEST(SessionLeftoverSweep, ARunUnderWayIsNeverSweptWhateverTheRecordSays) {
  marrowby_lib::testing::TempHome home;
  const fs::path root = home.library_root();
  const std::string own(marrowby_lib::common::run_token());
  char text[17];
  std::snprintf(text, sizeof text, "%08x%08x", static_cast<unsigned>(::getpid()), 0x11feu);
  const std::string live = text;
  std::snprintf(text, sizeof text, "%08x%08x", static_cast<unsigned>(::getpid()), 0xe4dedu);
  const std::string ended = text;
  const fs::path session = root / "Physics" / "s1";
  write_file(session / "session.json",
             R"({"session_id":"s1","course":"Physics","date":"2025-03-03",)"
             R"("created_at":"2025-03-03T09:05:07+01:00","audio_file":"audio.wav"})");
  const fs::path under_way = session / (".session.json.tmp-" + live + "-0");
  const fs::path left = session / (".session.json.tmp-" + ended + "-0");
  const fs::path root_under_way = root / ("..config.json.tmp-" + live + "-3");
  write_file(under_way, "{\"half");
  write_file(left, "{");
  write_file(root_under_way, "{");
  record_ended_runs(root, {live, ended});

  std::optional<library_files::LiveRun> other(library_files::LiveRun::hold(live));
  ASSERT_TRUE(other->held());
  {
    auto sweep = LeftoverSweep::start();
    ASSERT_TRUE(sweep->walking()) << "the ended run was interrupted";
    EXPECT_EQ(sweep->wait(), std::vector<fs::path>{left});
    EXPECT_TRUE(fs::exists(under_way));
    EXPECT_TRUE(fs::exists(root_under_way));
    EXPECT_EQ(record_of(root),
              (library_files::RunRecord{{{live, false}, {ended, true}, {own, false}}}));
    sweep->end_run();
  }
  {
    // Still under way, and nothing else to sweep: no walk at all.
    auto sweep = LeftoverSweep::start();
    EXPECT_FALSE(sweep->walking());
    sweep->end_run();
  }
  EXPECT_TRUE(fs::exists(under_way));
  other.reset();
  {
    auto sweep = LeftoverSweep::start();
    ASSERT_TRUE(sweep->walking());
    auto removed = sweep->wait();
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, (std::vector<fs::path>{root_under_way, under_way}));
    sweep->end_run();
  }
  EXPECT_EQ(record_of(root), (library_files::RunRecord{{{live, true}, {ended, true}}}));
}

}  // namespace
}  // namespace marrowby_lib::session
