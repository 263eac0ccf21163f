// An audio import whose run ends at any of its steps (the process killed there): the session keeps
// its audio at every moment where the file system can swap two files in one step, and a later run
// (its start-up, or its next import into the session) finishes or undoes the import, so that the
// session holds either its earlier take as audio.wav, or the imported audio as audio.wav with the
// earlier take archived, and nothing else. Nothing that is not provably the program's is touched.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "audio/import/import_audio.h"
#include "audio/import/import_journal.h"
#include "audio/session_audio.h"
#include "common/clock.h"
#include "common/open_below.h"
#include "common/run_token.h"
#include "library_files/names.h"
#include "library_files/run_record.h"
#include "recorder_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace imp = marrowby_lib::audio::import;
using imp::ImportStep;
using marrowby_lib::audio::testing::audio_files;
using marrowby_lib::audio::testing::wav_samples;
using marrowby_lib::audio::testing::write_wav;
using marrowby_lib::testing::read_file;
using marrowby_lib::testing::write_file;

const auto kInterruptedAt = std::chrono::sys_days{std::chrono::year{2025} / 3 / 2} +
                            std::chrono::hours{14} + std::chrono::minutes{7};

// The step the child process dies at.
ImportStep g_die_at = ImportStep::journal_written;
void die_at_step(ImportStep done) {
  if (done == g_die_at) ::kill(::getpid(), SIGKILL);
}

// A library with one session that holds a take, and a source of two seconds of audio.
class InterruptedImport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sources_ = new marrowby_lib::testing::TempDir();
    ASSERT_EQ(std::system(("sox -n -r 8000 -c 1 " + source().string() +
                           " synth 2.0 sine 440 >/dev/null 2>&1")
                              .c_str()),
              0);
  }
  static void TearDownTestSuite() {
    delete sources_;
    sources_ = nullptr;
  }
  static fs::path source() { return sources_->path() / "tone.flac"; }

  void SetUp() override {
    fs::create_directories(session_);
    write_wav(session_ / "audio.wav", 1, 16000, earlier_);
  }

  // Runs an import in a child process, a run of its own that the library's record knows, and
  // ends it at `step`; answers whether it died there.
  bool import_dying_at(ImportStep step, bool swap_in_one_step) {
    const pid_t child = ::fork();
    if (child == 0) {
      auto root = marrowby_lib::common::open_base_folder(home_.library_root());
      if (!root) ::_exit(2);
      auto record = marrowby_lib::library_files::read_run_record(root->get())
                        .value_or(marrowby_lib::library_files::RunRecord{});
      record.runs.push_back({std::string(marrowby_lib::common::run_token()), false});
      if (!marrowby_lib::library_files::write_run_record(root->get(), record)) ::_exit(2);
      g_die_at = step;
      imp::testing::set_step_hook(&die_at_step);
      imp::testing::set_swap_in_one_step(swap_in_one_step);
      (void)imp::import_into(session_, source(), {}, clock_);
      ::_exit(3);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return false;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  // The start-up's repair: runs the library's record knows, other than this one.
  imp::Repair repair() {
    auto root = marrowby_lib::common::open_base_folder(home_.library_root());
    auto folder = marrowby_lib::common::open_base_folder(session_);
    EXPECT_TRUE(root && folder);
    const auto record = marrowby_lib::library_files::read_run_record(root->get());
    return imp::repair_interrupted_import(
        folder->get(),
        [&](std::string_view run) {
          return record && record->knows(run) && run != marrowby_lib::common::run_token();
        },
        clock_);
  }

  // The session holds the earlier take, or the imported audio with the earlier take archived.
  void expect_earlier_take_or_import(bool imported) {
    const std::string archive = marrowby_lib::audio::archive_file_name(kInterruptedAt);
    if (imported) {
      EXPECT_EQ(audio_files(session_), (std::vector<std::string>{"audio.wav", archive}));
      EXPECT_EQ(wav_samples(session_ / archive), as_int32(earlier_));
      EXPECT_EQ(wav_samples(session_ / "audio.wav").size(), 16000u) << "two seconds at 8 kHz";
    } else {
      EXPECT_EQ(audio_files(session_), std::vector<std::string>{"audio.wav"});
      EXPECT_EQ(wav_samples(session_ / "audio.wav"), as_int32(earlier_));
    }
  }

  static std::vector<int32_t> as_int32(const std::vector<int16_t>& s) {
    return std::vector<int32_t>(s.begin(), s.end());
  }

  static inline marrowby_lib::testing::TempDir* sources_ = nullptr;
  marrowby_lib::testing::TempHome home_;
  const fs::path session_ = home_.library_root() / "Physics" / "s1";
  const std::vector<int16_t> earlier_ = std::vector<int16_t>(4000, 1234);
  marrowby_lib::common::FixedClock clock_{kInterruptedAt};
};

struct Ending {
  ImportStep step;
  bool imported;  // what the session holds once a later run has been over it
};

// Every step, with both ways of putting the new audio in place.
TEST_F(InterruptedImport, KilledAtEveryStepTheSessionKeepsItsAudioAndALaterStartMendsIt) {
  const Ending endings[] = {
      {ImportStep::journal_written, false}, {ImportStep::scratch_created, false},
      {ImportStep::decoded, false},         {ImportStep::journal_completed, false},
      {ImportStep::renamed_first, true},    {ImportStep::renamed_second, true},
      {ImportStep::journal_removed, true},
  };
  for (bool one_step : {true, false}) {
    for (const Ending& e : endings) {
      SCOPED_TRACE(std::string(one_step ? "swapped in one step" : "two renames") +
                   ", killed after step " + std::to_string(static_cast<int>(e.step)));
      fs::remove_all(session_);
      fs::create_directories(session_);
      write_wav(session_ / "audio.wav", 1, 16000, earlier_);
      ASSERT_TRUE(import_dying_at(e.step, one_step));
      // Where two files can be swapped in one step, audio.wav is there whenever the run ends.
      if (one_step || e.step != ImportStep::renamed_first) {
        EXPECT_TRUE(fs::is_regular_file(session_ / "audio.wav"));
      }
      const imp::Repair mended = repair();
      EXPECT_EQ(mended, e.step == ImportStep::journal_removed ? imp::Repair::none
                        : e.imported                          ? imp::Repair::finished
                                                              : imp::Repair::undone);
      expect_earlier_take_or_import(e.imported);
      // Nothing is left in the way of the next import.
      auto next = imp::import_into(session_, source(), {}, clock_);
      EXPECT_TRUE(next) << next.error().joined();
      EXPECT_EQ(audio_files(session_).size(), e.imported ? 3u : 2u);
    }
  }
}

// The next import into the session mends what the killed one left before it begins.
TEST_F(InterruptedImport, TheNextImportMendsWhatAKilledOneLeftFirst) {
  for (const Ending& e :
       {Ending{ImportStep::scratch_created, false}, Ending{ImportStep::renamed_first, true}}) {
    SCOPED_TRACE(static_cast<int>(e.step));
    fs::remove_all(session_);
    fs::create_directories(session_);
    write_wav(session_ / "audio.wav", 1, 16000, earlier_);
    ASSERT_TRUE(import_dying_at(e.step, true));
    auto next = imp::import_into(session_, source(), {}, clock_);
    ASSERT_TRUE(next) << next.error().joined();
    const std::string first = marrowby_lib::audio::archive_file_name(kInterruptedAt);
    if (e.imported) {
      // The killed import was finished (the earlier take archived), then this one archived the
      // audio the killed one had brought.
      const std::string second = marrowby_lib::audio::archive_file_name(kInterruptedAt, 1);
      EXPECT_EQ(audio_files(session_), (std::vector<std::string>{"audio.wav", first, second}));
      EXPECT_EQ(wav_samples(session_ / first), as_int32(earlier_));
      EXPECT_EQ(next->archived_previous, second);
    } else {
      EXPECT_EQ(audio_files(session_), (std::vector<std::string>{"audio.wav", first}));
      EXPECT_EQ(wav_samples(session_ / first), as_int32(earlier_));
      EXPECT_EQ(next->archived_previous, first);
    }
  }
}

// What the import would take for its own but that is not provably so stays as it is, and the
// import says why in words: a journal of a run the library does not know (a copy from elsewhere),
// of this very run (an import under way), one that is not a journal, and a file of the user's
// under the scratch file's name.
TEST_F(InterruptedImport, WhatIsNotProvablyTheProgramsIsLeftAloneAndSaidSo) {
  const std::string journal_name(marrowby_lib::library_files::kAudioImportJournal);
  const std::string stranger = R"({"written_by":"Marrowby","run":"0123456789abcdef",)"
                               R"("scratch":"audio.import.tmp.wav","new":null,"old":null})";
  const std::string ours_now = R"({"written_by":"Marrowby","run":")" +
                               std::string(marrowby_lib::common::run_token()) +
                               R"(","scratch":"audio.import.tmp.wav","new":null,"old":null})";
  const struct {
    const char* what;
    std::string journal;  // empty: none
    std::string error;
  } cases[] = {
      {"a journal of a run the library does not know", stranger,
       "an earlier audio import into this session did not end, and its journal " +
           (session_ / journal_name).string() +
           " cannot be taken as this program's: move it out of the session folder, then import "
           "again"},
      {"a journal of this run", ours_now, "An audio import into this session is already running."},
      {"not a journal", "my notes",
       "an earlier audio import into this session did not end, and its journal " +
           (session_ / journal_name).string() +
           " cannot be taken as this program's: move it out of the session folder, then import "
           "again"},
      {"a file of the user's in the scratch file's place", "",
       "creating the imported WAV: " + (session_ / imp::kScratchFileName).string() +
           ": a file of that name is in the way, and it is not this program's: move it out of "
           "the session folder, then import again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(session_);
    fs::create_directories(session_);
    write_wav(session_ / "audio.wav", 1, 16000, earlier_);
    write_file(session_ / imp::kScratchFileName, "the user's own file");
    if (!c.journal.empty()) write_file(session_ / journal_name, c.journal);
    const auto before = marrowby_lib::testing::snapshot(session_);
    EXPECT_EQ(repair(), c.journal.empty() ? imp::Repair::none : imp::Repair::refused);
    auto refused = imp::import_into(session_, source(), {}, clock_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().joined(), c.error);
    EXPECT_EQ(marrowby_lib::testing::snapshot(session_), before);
  }
}

}  // namespace
