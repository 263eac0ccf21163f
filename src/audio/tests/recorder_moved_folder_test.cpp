// A take whose session folder is moved while it records (its course folder renamed in the file
// manager, the folder moved out of the library, or removed): the audio goes on through the folder
// the take opened, the log follows the folder within the library, and a folder that left it is
// said in words at the stop.
#include <gtest/gtest.h>

#include "recorder_fixture.h"

namespace {

using namespace marrowby_lib::audio::testing;

class RecorderMovedFolderTest : public ::testing::Test {
 protected:
  RecorderMovedFolderTest() {
    fs::create_directories(session_);
    marrowby_lib::testing::write_file(session_ / "events.jsonl", "");
    state_.session->set_active(session_);
    state_.audio->set_host(host_);
    device().config = SupportedStreamConfig{
        .channels = 1, .sample_rate = 16000, .sample_format = SampleFormat::I16};
  }
  FakeDevice& device() { return *host_->device; }
  std::vector<std::string> kinds_of(const fs::path& dir) {
    std::vector<std::string> out;
    auto e = marrowby_lib::events::read_events_in(dir);
    EXPECT_TRUE(e) << e.error();
    for (const auto& line : e.value_or(std::vector<nlohmann::json>{}))
      out.push_back(line.value("t", ""));
    return out;
  }
  void start_and_deliver() {
    auto started = rec::start_recording(state_, false);
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(device().deliver(std::vector<int16_t>(1600, 5)));  // 100 ms
  }

  marrowby_lib::testing::TempHome home_;
  fs::path session_ = home_.library_root() / "Algebra" / "Algebra_2025-03-03_090507";
  std::shared_ptr<FakeAudioHost> host_ = std::make_shared<FakeAudioHost>();
  marrowby_lib::state::AppState state_;
};

// The course folder renamed during the take: pause and stop are logged in the moved folder, the
// active session follows it, and the audio is there whole.
TEST_F(RecorderMovedFolderTest, ATakeFollowsItsFolderMovedWithinTheLibrary) {
  start_and_deliver();
  const fs::path moved = home_.library_root() / "Linear algebra" / "Algebra_2025-03-03_090507";
  fs::rename(home_.library_root() / "Algebra", home_.library_root() / "Linear algebra");

  EXPECT_EQ(rec::follow_take(state_), moved);
  EXPECT_EQ(state_.session->active(), moved);
  auto paused = rec::pause_recording(state_);
  ASSERT_TRUE(paused) << paused.error();
  ASSERT_TRUE(rec::resume_recording(state_));
  ASSERT_TRUE(device().deliver(std::vector<int16_t>(1600, 6)));

  // Moved once more, within the course: followed again, by the stop itself.
  const fs::path renamed = home_.library_root() / "Linear algebra" / "Week 1";
  fs::rename(moved, renamed);
  auto stopped = rec::stop_recording(state_);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(stopped->elapsed_ms, 200u);
  EXPECT_EQ(state_.session->active(), renamed);
  EXPECT_EQ(kinds_of(renamed), (std::vector<std::string>{"recording_start", "recording_pause",
                                                         "recording_resume", "recording_stop"}));
  EXPECT_EQ(wav_samples(renamed / "audio.wav").size(), 3200u);
  EXPECT_FALSE(fs::exists(home_.library_root() / "Algebra"));
  EXPECT_EQ(rec::follow_take(state_), std::nullopt);  // no take runs
}

// Another session opened meanwhile stays the active one; the take's log still follows its folder.
TEST_F(RecorderMovedFolderTest, TheActiveSessionFollowsOnlyWhenItWasTheTakes) {
  start_and_deliver();
  const fs::path other = home_.library_root() / "Physics" / "P1";
  fs::create_directories(other);
  state_.session->set_active(other);
  fs::rename(home_.library_root() / "Algebra", home_.library_root() / "Maths");
  const fs::path moved = home_.library_root() / "Maths" / "Algebra_2025-03-03_090507";
  EXPECT_EQ(rec::follow_take(state_), moved);
  EXPECT_EQ(state_.session->active(), other);
  ASSERT_TRUE(rec::stop_recording(state_));
  EXPECT_EQ(kinds_of(moved), (std::vector<std::string>{"recording_start", "recording_stop"}));
}

// A folder that left the library is not written by name: pause says so and the take goes on; the
// stop ends the take and says where its audio is, or that it went with its folder.
TEST_F(RecorderMovedFolderTest, AFolderThatLeftTheLibraryIsSaidAtTheStop) {
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path& home)> move;  // where the audio is after it, or ""
    std::string said;
  };
  const std::vector<Case> cases = {
      {"moved out of the library",
       [this](const fs::path& home) {
         fs::rename(session_, home / "Archive");
         return home / "Archive";
       },
       "The recording stopped; its session folder was moved out of the library, so its end could "
       "not be logged: the audio is saved in "},
      {"moved into a hidden folder",
       [this](const fs::path&) {
         fs::create_directories(home_.library_root() / ".Trash");
         fs::rename(session_, home_.library_root() / ".Trash" / "s");
         return home_.library_root() / ".Trash" / "s";
       },
       "The recording stopped; its session folder was moved out of the library, so its end could "
       "not be logged: the audio is saved in "},
      {"removed",
       [this](const fs::path&) {
         fs::remove_all(session_);
         return fs::path();
       },
       "The recording stopped, but its session folder was removed while it recorded, and its "
       "audio with it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(session_);
    state_.session->set_active(session_);
    start_and_deliver();
    const fs::path where = c.move(home_.home());
    EXPECT_EQ(rec::follow_take(state_), std::nullopt);
    auto paused = rec::pause_recording(state_);
    ASSERT_FALSE(paused);
    EXPECT_TRUE(paused.error().ends_with(": the pause is not logged")) << paused.error();
    EXPECT_TRUE(paused.error().starts_with("the session folder " + session_.string()))
        << paused.error();
    auto stopped = rec::stop_recording(state_);
    ASSERT_FALSE(stopped);
    if (where.empty()) {
      EXPECT_EQ(stopped.error(), c.said);
    } else {
      EXPECT_EQ(stopped.error(), c.said + (where / "audio.wav").string());
      EXPECT_EQ(wav_samples(where / "audio.wav").size(), 1600u);
      EXPECT_EQ(kinds_of(where), (std::vector<std::string>{"recording_start"}));
      fs::remove_all(where);
    }
    // The take is over whatever was said.
    EXPECT_FALSE(rec::recording_state(state_).is_recording);
    EXPECT_EQ(rec::stop_recording(state_).error(), "not recording");
  }
}

}  // namespace
