// The session audio on a disk that is full: the recorder continuing a take, the recorder starting a
// new one, and an audio import. Each tells what went wrong in words, and the samples recorded
// before are still the session's audio, readable; once there is room again the same step works.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <kestrow_common/logging.h>

#include <filesystem>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>

#include "audio/import/import_audio.h"
#include "recorder_fixture.h"
#include "testing/small_disk.h"

namespace {

using namespace marrowby_lib::audio::testing;
namespace imp = marrowby_lib::audio::import;

constexpr const char* kNoSpace = "No space left on device (os error 28)";

std::vector<int16_t> ramp(size_t n, int16_t from = 1) {
  std::vector<int16_t> v(n);
  std::iota(v.begin(), v.end(), from);
  return v;
}

std::vector<int32_t> as_int32(const std::vector<int16_t>& v) { return {v.begin(), v.end()}; }

class AudioDiskFull : public ::testing::Test {
 protected:
  void SetUp() override {
    MARROWBY_REQUIRE_SMALL_DISK(disk_);
    home_.emplace("HOME", disk_.path().string());
    session_ = disk_.path() / "Marrowby" / "Course" / "session-1";
    fs::create_directories(session_);
    state_.session->set_active(session_);
    state_.audio->set_host(host_);
    // The earlier take: 1600 samples at the fake device's 16 kHz, mono.
    ASSERT_NO_FATAL_FAILURE(write_wav(audio(), 1, 16000, earlier_));
  }
  fs::path audio() const { return session_ / "audio.wav"; }
  FakeDevice& device() { return *host_->device; }

  marrowby_lib::testing::SmallDisk disk_;
  std::optional<marrowby_lib::testing::ScopedEnv> home_;
  fs::path session_;
  std::shared_ptr<FakeAudioHost> host_ = std::make_shared<FakeAudioHost>();
  marrowby_lib::state::AppState state_;
  const std::vector<int16_t> earlier_ = ramp(1600);
};

TEST_F(AudioDiskFull, AStartThatCannotBeLoggedLeavesNothingRecording) {
  disk_.fill();
  // The take's file opens, but its start cannot be logged: the answer is the error, and no take
  // goes on behind it.
  auto started = rec::start_recording(state_, false);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), kNoSpace);
  EXPECT_FALSE(rec::recording_state(state_).is_recording);
  (void)device().deliver(ramp(8000, 5000));  // a stream still ending writes nothing
  EXPECT_EQ(rec::stop_recording(state_).error(), "not recording");
  EXPECT_EQ(wav_samples(audio()), as_int32(earlier_));

  disk_.free();
  ASSERT_TRUE(rec::start_recording(state_, false));
  ASSERT_TRUE(device().deliver(ramp(800, 9000)));
  ASSERT_TRUE(rec::stop_recording(state_));
  std::vector<int32_t> expected = as_int32(earlier_);
  for (int32_t v : as_int32(ramp(800, 9000))) expected.push_back(v);
  EXPECT_EQ(wav_samples(audio()), expected);
}

// "MM:SS" of a number of samples at 16 kHz mono.
std::string clock_of(uint64_t samples) {
  const uint64_t s = samples / 16000;
  return fmt::format("{}:{:02}", s / 60, s % 60);
}

// A take on a disk that fills while it runs ends where the disk filled: the file keeps what reached
// it, readable, with a header that says so; the take's length is that audio; the page is told in
// words at once and by every recorder command after; one log line names the cause.
TEST_F(AudioDiskFull, ATakeEndsWhenTheDiskFillsAndKeepsWhatReachedIt) {
  struct Case {
    const char* name;
    bool fresh;
    size_t earlier;  // samples in the file before the take
  };
  const std::vector<Case> cases = {{"new take", true, 0}, {"continued take", false, 1600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mutex;
    std::vector<nlohmann::json> announced;
    const marrowby_lib::state::AppHandle app([&](const std::string& name, const nlohmann::json& p) {
      std::lock_guard lock(mutex);
      if (name == rec::kRecordingStoppedEvent) announced.push_back(p);
    });
    disk_.free();
    fs::remove_all(session_);
    fs::create_directories(session_);
    ASSERT_NO_FATAL_FAILURE(write_wav(audio(), 1, 16000, earlier_));
    // Room for about eight seconds of audio.
    disk_.fill(64 * marrowby_lib::testing::SmallDisk::kPage + 2 * 4096);
    kestrow_common::logging::LogCapture log;
    auto started = rec::start_recording(state_, c.fresh, &app);
    ASSERT_TRUE(started) << started.error();

    // Fifteen seconds in buffers of 100 ms, more than the disk holds.
    std::vector<int16_t> delivered;
    for (int i = 0; i < 150 && device().deliver(ramp(1600, static_cast<int16_t>(i * 7))); ++i) {
      const auto piece = ramp(1600, static_cast<int16_t>(i * 7));
      delivered.insert(delivered.end(), piece.begin(), piece.end());
    }
    ASSERT_TRUE(marrowby_lib::testing::eventually([&] {
      std::lock_guard lock(mutex);
      return !announced.empty();
    }));

    // The file: readable, its header's length what it holds, its samples the first delivered.
    const std::string bytes = marrowby_lib::testing::read_file(audio());
    ASSERT_GT(bytes.size(), 44u);
    const uint32_t declared =
        static_cast<unsigned char>(bytes[40]) | static_cast<unsigned char>(bytes[41]) << 8 |
        static_cast<unsigned char>(bytes[42]) << 16 | static_cast<unsigned char>(bytes[43]) << 24;
    EXPECT_EQ(declared, bytes.size() - 44);
    const std::vector<int32_t> kept = wav_samples(audio());
    std::vector<int32_t> expected = c.earlier ? as_int32(earlier_) : std::vector<int32_t>{};
    ASSERT_GT(kept.size(), expected.size() + 16000 * 4);
    ASSERT_LT(kept.size(), expected.size() + delivered.size());
    for (size_t i = expected.size(); i < kept.size(); ++i)
      expected.push_back(delivered[i - c.earlier]);
    EXPECT_EQ(kept, expected);

    // The length, as every reader of the recorder sees it, is that audio.
    const uint64_t saved_ms = kept.size() * 1000 / 16000;
    EXPECT_EQ(rec::recording_state(state_), (RecordingState{false, false, saved_ms, 16000, 1}));
    EXPECT_EQ(rec::current_time_ms(state_), saved_ms);
    const std::string words =
        "Recording stopped: the disk is full — the first " + clock_of(kept.size()) + " are saved";
    {
      std::lock_guard lock(mutex);
      ASSERT_EQ(announced.size(), 1u);
      EXPECT_EQ(announced[0]["message"], words);
      EXPECT_EQ(announced[0]["elapsed_ms"], saved_ms);
    }
    EXPECT_EQ(rec::pause_recording(state_).error(), words);
    EXPECT_EQ(rec::stop_recording(state_).error(), words);
    const auto events = marrowby_lib::events::read_events_in(session_);
    ASSERT_TRUE(events && !events->empty());
    EXPECT_EQ(events->back().value("t", ""), "recording_stop");
    EXPECT_EQ(events->back().value("timestamp_ms", uint64_t{0}), saved_ms);
    size_t naming = 0;
    for (const auto& line : log.lines()) naming += line.text.find(kNoSpace) != std::string::npos;
    EXPECT_EQ(naming, 1u);

    // The next take starts once there is room again.
    disk_.free();
    ASSERT_TRUE(rec::start_recording(state_, false, &app));
    ASSERT_TRUE(rec::stop_recording(state_));
  }
}

TEST_F(AudioDiskFull, ANewTakeThatCannotStartLeavesTheEarlierTakeInPlace) {
  disk_.fill();
  auto started = rec::start_recording(state_, true);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), std::string("creating wav: ") + kNoSpace);
  EXPECT_FALSE(rec::recording_state(state_).is_recording);
  // Not set aside under an archive name with an empty audio.wav in its place.
  EXPECT_EQ(audio_files(session_), std::vector<std::string>{"audio.wav"});
  EXPECT_EQ(wav_samples(audio()), as_int32(earlier_));

  disk_.free();
  ASSERT_TRUE(rec::start_recording(state_, true));
  ASSERT_TRUE(device().deliver(ramp(800, 9000)));
  ASSERT_TRUE(rec::stop_recording(state_));
  EXPECT_EQ(wav_samples(audio()), as_int32(ramp(800, 9000)));
  const auto files = audio_files(session_);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(wav_samples(session_ / files[1]), as_int32(earlier_)) << files[1];
}

TEST_F(AudioDiskFull, AnImportThatDoesNotFitLeavesTheAudioAsItWas) {
  marrowby_lib::testing::TempDir inputs;
  const fs::path source = inputs.path() / "lecture.wav";
  ASSERT_NO_FATAL_FAILURE(write_wav(source, 1, 16000, ramp(32000, -16000)));

  disk_.fill();
  auto imported = imp::import_into(session_, source);
  ASSERT_FALSE(imported.has_value());
  EXPECT_NE(imported.error().joined().find(kNoSpace), std::string::npos)
      << imported.error().joined();
  EXPECT_EQ(audio_files(session_), std::vector<std::string>{"audio.wav"});
  EXPECT_EQ(wav_samples(audio()), as_int32(earlier_));

  disk_.free();
  imported = imp::import_into(session_, source);
  ASSERT_TRUE(imported.has_value()) << imported.error().joined();
  EXPECT_EQ(wav_samples(audio()).size(), 32000u);
  ASSERT_TRUE(imported->archived_previous.has_value());
  EXPECT_EQ(wav_samples(session_ / *imported->archived_previous), as_int32(earlier_));
}

// The disk full at every point of an import, its journal's writes among them: whatever room is
// left, the import either ends whole (the earlier take archived) or fails in words, with the
// session as it was and nothing of the import left behind to refuse the next one.
TEST_F(AudioDiskFull, AtEveryFillTheImportEndsWholeOrLeavesNothing) {
  marrowby_lib::testing::TempDir inputs;
  const fs::path source = inputs.path() / "lecture.wav";
  ASSERT_NO_FATAL_FAILURE(write_wav(source, 1, 16000, ramp(32000, -16000)));
  const size_t page = marrowby_lib::testing::SmallDisk::kPage;
  bool failed = false, succeeded = false;
  for (size_t pages = 0; pages <= 24 && !succeeded; ++pages) {
    SCOPED_TRACE(fmt::format("{} pages free", pages));
    disk_.fill(pages * page);
    auto imported = imp::import_into(session_, source);
    disk_.free();
    if (!imported) {
      failed = true;
      EXPECT_NE(imported.error().joined().find(kNoSpace), std::string::npos)
          << imported.error().joined();
      EXPECT_EQ(audio_files(session_), std::vector<std::string>{"audio.wav"});
      EXPECT_EQ(wav_samples(audio()), as_int32(earlier_));
      continue;
    }
    succeeded = true;
    ASSERT_TRUE(imported->archived_previous.has_value());
    EXPECT_EQ(audio_files(session_),
              (std::vector<std::string>{"audio.wav", *imported->archived_previous}));
    EXPECT_EQ(wav_samples(audio()).size(), 32000u);
    EXPECT_EQ(wav_samples(session_ / *imported->archived_previous), as_int32(earlier_));
  }
  EXPECT_TRUE(failed);
  EXPECT_TRUE(succeeded) << "the import fits in 24 pages";
}

}  // namespace
