// The recorder's files and reported times: a take that outgrows the size limit of audio.wav goes on
// in a new file with nothing lost, a continued take never starts on a full file, and the start
// reports the position it began at even when samples arrive before it answers.
#include <gtest/gtest.h>
#include <kestrow_common/logging.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <numeric>

#include "audio/session_audio.h"
#include "recorder_fixture.h"

namespace {

using namespace marrowby_lib::audio::testing;

constexpr auto kFilesArchiveTime = std::chrono::sys_days{std::chrono::year{2025} / 5 / 6} +
                                   std::chrono::hours{10} + std::chrono::minutes{11} +
                                   std::chrono::seconds{12};

std::vector<int16_t> sample_ramp(size_t n, int16_t from = 1) {
  std::vector<int16_t> v(n);
  std::iota(v.begin(), v.end(), from);
  return v;
}

std::vector<int32_t> widened(const std::vector<int16_t>& v) { return {v.begin(), v.end()}; }

std::vector<std::pair<std::string, int>> timeline_of(const std::vector<nlohmann::json>& events) {
  std::vector<std::pair<std::string, int>> out;
  for (const auto& e : events) out.emplace_back(e["t"], e["timestamp_ms"]);
  return out;
}

class RecorderFilesTest : public RecorderTest {
 protected:
  RecorderFilesTest() {
    state_.clock = std::make_shared<marrowby_lib::common::FixedClock>(kFilesArchiveTime);
  }
  marrowby_lib::testing::ScopedTimeZone tz_{"UTC"};
  const std::string first_archive_ = "audio_20250506_101112.wav";
  const std::string second_archive_ = "audio_20250506_101112_1.wav";
};

// Each file holds what fits in whole frames; together the files hold every sample in order, and
// the log's times are positions in the file of their moment.
TEST_F(RecorderFilesTest, AFullFileIsArchivedAndTheTakeGoesOnInANewOne) {
  struct Case {
    const char* name;
    uint16_t channels;
    uint64_t limit;                // bytes per file
    std::vector<size_t> buffers;   // samples per delivered buffer
    std::vector<size_t> per_file;  // samples in the first archive, the second, audio.wav
  };
  const std::vector<Case> cases = {
      {"mono, the limit inside a buffer", 1, 44 + 2 * 1000, {300, 300, 300, 300}, {1000, 200}},
      // 1001 samples of room: the file ends at the last whole frame, 500 frames.
      {"stereo, whole frames", 2, 44 + 2 * 1001, {600, 600}, {1000, 200}},
      {"one buffer over three files", 1, 44 + 2 * 400, {1000}, {400, 400, 200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    marrowby_lib::testing::TempDir dir;
    state_.session->set_active(dir.path());
    state_.audio->set_wav_size_limit(c.limit);
    device().config = SupportedStreamConfig{
        .channels = c.channels, .sample_rate = 16000, .sample_format = SampleFormat::I16};
    ASSERT_TRUE(rec::start_recording(state_, false));
    std::vector<int16_t> all;
    for (size_t n : c.buffers) {
      const auto buffer = sample_ramp(n, static_cast<int16_t>(all.size() + 1));
      all.insert(all.end(), buffer.begin(), buffer.end());
      ASSERT_TRUE(device().deliver(buffer));
    }
    const uint64_t last = c.per_file.back();
    EXPECT_EQ(rec::current_time_ms(state_),
              marrowby_lib::audio::elapsed_ms(last, c.channels, 16000));
    auto stopped = rec::stop_recording(state_);
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(stopped->elapsed_ms, marrowby_lib::audio::elapsed_ms(last, c.channels, 16000));

    std::vector<std::string> names = {first_archive_};
    if (c.per_file.size() == 3) names.push_back(second_archive_);
    names.push_back("audio.wav");
    std::vector<std::string> expected_files = names;
    std::sort(expected_files.begin(), expected_files.end());
    EXPECT_EQ(audio_files(dir.path()), expected_files);
    std::vector<int32_t> joined;
    std::vector<std::pair<std::string, int>> expected_log = {{"recording_start", 0}};
    for (size_t i = 0; i < names.size(); ++i) {
      SCOPED_TRACE(names[i]);
      auto r = marrowby_lib::audio::wav::WavReader::open(dir.path() / names[i]);
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->spec().channels, c.channels);
      EXPECT_EQ(r->total_samples(), c.per_file[i]);
      EXPECT_LE(std::filesystem::file_size(dir.path() / names[i]), c.limit);
      const auto samples = wav_samples(dir.path() / names[i]);
      joined.insert(joined.end(), samples.begin(), samples.end());
      const int end =
          static_cast<int>(marrowby_lib::audio::elapsed_ms(c.per_file[i], c.channels, 16000));
      expected_log.emplace_back("recording_stop", end);
      if (i + 1 < names.size()) expected_log.emplace_back("recording_start", 0);
    }
    EXPECT_EQ(joined, widened(all));
    const auto events = events_of(dir.path());
    EXPECT_EQ(timeline_of(events), expected_log);
    // A new file's start names the take's format like the first one.
    EXPECT_EQ(events.at(2), events.at(0));
  }
}

TEST_F(RecorderFilesTest, PauseAndResumeAfterAChangeOfFilesLogPositionsInTheNewFile) {
  state_.audio->set_wav_size_limit(44 + 2 * 1600);  // 100 ms at 16 kHz mono
  ASSERT_TRUE(rec::start_recording(state_, false));
  ASSERT_TRUE(device().deliver(sample_ramp(1600 + 320)));
  auto paused = rec::pause_recording(state_);
  ASSERT_TRUE(paused);
  EXPECT_EQ(*paused, (RecordingState{true, true, 20, 16000, 1}));
  ASSERT_TRUE(rec::resume_recording(state_));
  ASSERT_TRUE(device().deliver(sample_ramp(160)));
  ASSERT_TRUE(rec::stop_recording(state_));
  EXPECT_EQ(timeline_of(events_of(session_)),
            (std::vector<std::pair<std::string, int>>{{"recording_start", 0},
                                                      {"recording_stop", 100},
                                                      {"recording_start", 0},
                                                      {"recording_pause", 20},
                                                      {"recording_resume", 20},
                                                      {"recording_stop", 30}}));
  EXPECT_EQ(wav_samples(audio_path()).size(), 480u);
  EXPECT_EQ(rec::recording_state(state_), (RecordingState{false, false, 30, 16000, 1}));
}

TEST_F(RecorderFilesTest, AContinueNeverStartsOnAFullFile) {
  struct Case {
    const char* name;
    size_t samples_in_file;
    bool continued;
  };
  // A file can hold more than the limit when it was written under a larger one: its room is none,
  // not the difference wrapped around.
  for (const Case& c : {Case{"full", 1000, false}, Case{"room for one sample", 999, true},
                        Case{"past the limit", 1200, false}}) {
    SCOPED_TRACE(c.name);
    marrowby_lib::testing::TempDir dir;
    state_.session->set_active(dir.path());
    state_.audio->set_wav_size_limit(44 + 2 * 1000);
    write_wav(dir.path() / "audio.wav", 1, 16000, sample_ramp(c.samples_in_file));
    const std::string old_bytes = marrowby_lib::testing::read_file(dir.path() / "audio.wav");
    auto started = rec::start_recording(state_, false);
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(device().deliver(sample_ramp(16, 5000)));
    ASSERT_TRUE(rec::stop_recording(state_));
    const auto events = events_of(dir.path());
    ASSERT_FALSE(events.empty());
    if (c.continued) {
      EXPECT_EQ(started->elapsed_ms, 62u);  // 999 samples
      EXPECT_EQ(events[0], (nlohmann::json{{"t", "recording_resume"}, {"timestamp_ms", 62}}));
      // The one free sample is used, then the take goes on in a new file.
      EXPECT_EQ(wav_samples(dir.path() / first_archive_).size(), 1000u);
      EXPECT_EQ(wav_samples(dir.path() / "audio.wav").size(), 15u);
    } else {
      EXPECT_EQ(started->elapsed_ms, 0u);
      EXPECT_EQ(events[0]["t"], "recording_start");
      EXPECT_EQ(marrowby_lib::testing::read_file(dir.path() / first_archive_), old_bytes);
      EXPECT_EQ(wav_samples(dir.path() / "audio.wav"), widened(sample_ramp(16, 5000)));
    }
  }
}

// Nothing can be archived: the full file keeps its samples, the rest is lost, and the time stands
// still at the file's end rather than counting what is not there.
TEST_F(RecorderFilesTest, WhenNoNewFileCanBeStartedTheTakeEndsWithTheFullFile) {
  state_.audio->set_wav_size_limit(44 + 2 * 1000);
  ASSERT_TRUE(rec::start_recording(state_, false));
  if (std::system(("chattr +i '" + session_.string() + "' 2>/dev/null").c_str()) != 0) {
    ASSERT_TRUE(rec::stop_recording(state_));
    GTEST_SKIP() << "chattr cannot make the folder immutable here";
  }
  kestrow_common::logging::LogCapture log;
  ASSERT_TRUE(device().deliver(sample_ramp(1200)));
  (void)device().deliver(sample_ramp(100));
  ASSERT_TRUE(marrowby_lib::testing::eventually(
      [&] { return !rec::recording_state(state_).is_recording; }));
  (void)std::system(("chattr -i '" + session_.string() + "'").c_str());
  EXPECT_EQ(rec::current_time_ms(state_), 62u);
  auto stopped = rec::stop_recording(state_);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().rfind("Recording stopped: the audio could not be written (audio.wav is "
                                  "full and no new file could be started: ",
                                  0),
            0u)
      << stopped.error();
  EXPECT_TRUE(stopped.error().ends_with(" — less than a second is saved")) << stopped.error();
  EXPECT_EQ(wav_samples(audio_path()), widened(sample_ramp(1000)));
  EXPECT_EQ(audio_files(session_), (std::vector<std::string>{"audio.wav"}));
  size_t naming = 0;
  for (const auto& line : log.lines())
    naming += line.text.find("no new file could be started") != std::string::npos;
  EXPECT_EQ(naming, 1u);  // once per take, not per buffer
}

// Links planted while a take runs: its change of files happens in the folder the take opened or
// not at all, and nothing outside changes.
TEST_F(RecorderFilesTest, AChangeOfFilesNeverGoesThroughALink) {
  struct Case {
    const char* name;
    // Plants the link in the running take's folder; returns where the take's files are then.
    std::function<fs::path(const fs::path& session, const fs::path& outside)> plant;
    std::map<std::string, std::vector<int32_t>> files;  // audio files there, by name
    bool change_fails;
  };
  const std::vector<Case> cases = {
      {"audio.wav replaced by a link",
       [](const fs::path& session, const fs::path& outside) {
         fs::rename(session / "audio.wav", session / "moved.wav");  // the take writes on there
         fs::create_symlink(outside / "audio.wav", session / "audio.wav");
         return session;
       },
       {{"moved.wav", widened(sample_ramp(1000))}},
       true},
      {"session folder replaced by a link",
       [](const fs::path& session, const fs::path& outside) {
         const fs::path moved = session.parent_path() / "moved";
         fs::rename(session, moved);
         fs::create_directory_symlink(outside, session);
         return moved;
       },
       {{"audio_20250506_101112.wav", widened(sample_ramp(1000))},
        {"audio.wav", widened(sample_ramp(200, 1001))}},
       false},
  };
  marrowby_lib::testing::TempDir outside;
  write_wav(outside.path() / "audio.wav", 1, 16000, sample_ramp(1600));
  const auto before = marrowby_lib::testing::snapshot(outside.path());
  state_.audio->set_wav_size_limit(44 + 2 * 1000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    marrowby_lib::testing::TempDir dir;
    const fs::path session = dir.path() / "session";
    fs::create_directories(session);
    state_.session->set_active(session);
    kestrow_common::logging::LogCapture log;
    ASSERT_TRUE(rec::start_recording(state_, false));
    const fs::path files = c.plant(session, outside.path());
    ASSERT_TRUE(device().deliver(sample_ramp(1200)));
    (void)rec::stop_recording(state_);  // through a linked folder, the stop cannot be logged
    std::vector<std::string> names;
    for (const auto& [name, samples] : c.files) {
      names.push_back(name);
      EXPECT_EQ(wav_samples(files / name), samples) << name;
    }
    if (c.change_fails) names.push_back("audio.wav");  // the link, left where it was
    std::sort(names.begin(), names.end());
    EXPECT_EQ(audio_files(files), names);
    EXPECT_EQ(log.count(spdlog::level::err,
                        "the take in " + session.string() +
                            " ended: writing its audio failed: audio.wav is full and no new file "
                            "could be started: " +
                            (session / "audio.wav").string() +
                            ": symbolic link not followed; 62 ms saved"),
              c.change_fails ? 1u : 0u);
  }
  EXPECT_EQ(marrowby_lib::testing::snapshot(outside.path()), before);
}

// Samples that arrive while the start is still waiting for its capture thread come after the
// position the start reports and logs.
TEST_F(RecorderFilesTest, TheStartReportsThePositionItBeganAt) {
  struct Case {
    const char* name;
    size_t samples_in_file;  // 0: no file, a new take
    nlohmann::json first_event;
  };
  const std::vector<Case> cases = {
      {"new take",
       0,
       {{"t", "recording_start"},
        {"timestamp_ms", 0},
        {"sample_rate", 16000},
        {"channels", 1},
        {"sample_format", "I16"}}},
      {"continued take", 1600, {{"t", "recording_resume"}, {"timestamp_ms", 100}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    marrowby_lib::testing::TempDir dir;
    state_.session->set_active(dir.path());
    if (c.samples_in_file > 0)
      write_wav(dir.path() / "audio.wav", 1, 16000, sample_ramp(c.samples_in_file));
    bool delivered = false;
    device().once_playing = [&] { delivered = device().deliver(sample_ramp(800)); };  // 50 ms
    auto started = rec::start_recording(state_, false);
    device().once_playing = nullptr;
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(delivered);
    const uint64_t begin = c.samples_in_file / 16;
    EXPECT_EQ(*started, (RecordingState{true, false, begin, 16000, 1}));
    EXPECT_EQ(rec::current_time_ms(state_), begin + 50);
    ASSERT_TRUE(rec::stop_recording(state_));
    EXPECT_EQ(events_of(dir.path()).at(0), c.first_event);
  }
}

}  // namespace
