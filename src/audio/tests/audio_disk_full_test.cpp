// The session audio on a disk that is full: the recorder continuing a take, the recorder starting a
// new one, and an audio import. Each tells what went wrong in words, and the samples recorded
// before are still the session's audio, readable; once there is room again the same step works.
#include <gtest/gtest.h>

#include <filesystem>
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
    state_.audio->host = host_;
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

TEST_F(AudioDiskFull, AContinuedTakeKeepsTheSamplesRecordedBefore) {
  disk_.fill();
  // The take runs although its start cannot be logged; what it records does not fit.
  auto started = rec::start_recording(state_, false);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), kNoSpace);
  EXPECT_TRUE(rec::recording_state(state_).is_recording);
  ASSERT_TRUE(device().deliver(ramp(8000, 5000)));
  auto stopped = rec::stop_recording(state_);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), kNoSpace);
  EXPECT_FALSE(rec::recording_state(state_).is_recording);

  const std::vector<int32_t> kept = wav_samples(audio());
  ASSERT_GE(kept.size(), earlier_.size());
  EXPECT_EQ(std::vector<int32_t>(kept.begin(), kept.begin() + earlier_.size()), as_int32(earlier_));

  disk_.free();
  ASSERT_TRUE(rec::start_recording(state_, false));
  ASSERT_TRUE(device().deliver(ramp(800, 9000)));
  ASSERT_TRUE(rec::stop_recording(state_));
  const std::vector<int32_t> after = wav_samples(audio());
  ASSERT_EQ(after.size(), kept.size() + 800);
  EXPECT_EQ(std::vector<int32_t>(after.begin(), after.begin() + kept.size()), kept);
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

}  // namespace
