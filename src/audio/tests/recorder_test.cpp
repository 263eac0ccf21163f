// The recorder against the fake host: new takes and continued ones, archiving, the start's
// failures, pause and resume rules, the event lines and the idle state.
#include <gtest/gtest.h>
#include <kestrow_common/logging.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "audio/session_audio.h"
#include "recorder_fixture.h"

namespace {

using namespace marrowby_lib::audio::testing;

// The archive tests compare whole file names, so the clock is fixed at 2025-01-14 09:30:05 and the
// zone is set to UTC beside it. With both in place a previous take is archived as
// audio_20250114_093005.wav on every machine; with another zone the digits could differ.
constexpr auto kRecorderArchiveTime = std::chrono::sys_days{std::chrono::year{2025} / 1 / 14} +
                                      std::chrono::hours{9} + std::chrono::minutes{30} +
                                      std::chrono::seconds{5};

// Elapsed time here comes from samples counted, not from a wall clock: 9600 delivered values over
// 2 channels are 4800 frames, and 4800 / 48000 Hz is 100 ms. That is why exact times can be
// expected however slowly the test runs.
TEST_F(RecorderTest, NewTakeWritesConvertedSamplesAndLogsStartAndStop) {
  device().config = SupportedStreamConfig{
      .channels = 2, .sample_rate = 48000, .sample_format = SampleFormat::F32};
  auto started = rec::start_recording(state_, false);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(*started, (RecordingState{true, false, 0, 48000, 2}));

  std::vector<float> buffer(9600, 0.25f);  // 4800 frames = 100 ms
  // The first three samples cover the edges of the float conversion. 1.5 lies outside the range
  // and is clamped to 1.0, giving 32767; NaN has no sample value and becomes 0; 0.25 * 32767 =
  // 8191.75 is cut, not rounded, to 8191.
  buffer[0] = 1.5f;
  buffer[1] = std::numeric_limits<float>::quiet_NaN();
  ASSERT_TRUE(device().deliver(buffer));
  EXPECT_EQ(rec::current_time_ms(state_), 100u);
  EXPECT_EQ(rec::recording_state(state_), (RecordingState{true, false, 100, 48000, 2}));

  auto stopped = rec::stop_recording(state_);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(*stopped, (RecordingState{false, false, 100, 48000, 2}));
  // The device must already be let go when the stop returns.
  EXPECT_TRUE(device().stream->released);

  const auto samples = wav_samples(audio_path());
  ASSERT_EQ(samples.size(), 9600u);
  EXPECT_EQ(samples[0], 32767);
  EXPECT_EQ(samples[1], 0);
  EXPECT_EQ(samples[2], 8191);
  const std::string bytes = marrowby_lib::testing::read_file(audio_path());
  // A 44-byte header is followed by 2 bytes for each 16-bit sample. Float input is therefore
  // stored as 16-bit audio, while the start event still names the device's own format, F32.
  EXPECT_EQ(bytes.size(), 44u + 2 * 9600);
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");

  const auto events = events_of(session_);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (nlohmann::json{{"t", "recording_start"},
                                       {"timestamp_ms", 0},
                                       {"sample_rate", 48000},
                                       {"channels", 2},
                                       {"sample_format", "F32"}}));
  EXPECT_EQ(events[1], (nlohmann::json{{"t", "recording_stop"}, {"timestamp_ms", 100}}));
  // Idle: the last take's values.
  EXPECT_EQ(rec::recording_state(state_), (RecordingState{false, false, 100, 48000, 2}));
  EXPECT_EQ(rec::current_time_ms(state_), 100u);
  // The values of a finished take stay readable while idle until they are reset. The reset also
  // clears rate and channels, so the state then equals that of a recorder which has had no take.
  state_.audio->reset_last_take();
  EXPECT_EQ(rec::recording_state(state_), (RecordingState{false, false, 0, 0, 0}));
}

// Every recordable format: the start names it and its samples reach the file converted.
TEST_F(RecorderTest, EachDeviceFormatIsRecordedAndNamed) {
  // Each format gets one sample whose 16-bit result shows its scaling. I8 is multiplied by 256
  // (-128 gives -32768) and I32 divided by 65536. The unsigned formats are shifted to be centred
  // on zero first: U8 255 becomes (255 - 128) * 256 = 32512, U16 65535 becomes 32767. Floats are
  // clamped and scaled by 32767, then cut: 0.99999 gives 32766, and -1.5 gives -32767 rather than
  // -32768.
  struct Case {
    SampleFormat format;
    std::function<bool(FakeDevice&)> deliver;
    int32_t expected;
  };
  const std::vector<Case> cases = {
      {SampleFormat::I8, [](FakeDevice& d) { return d.deliver(std::vector<int8_t>{-128}); },
       -32768},
      {SampleFormat::I16, [](FakeDevice& d) { return d.deliver(std::vector<int16_t>{-9}); }, -9},
      {SampleFormat::I32, [](FakeDevice& d) { return d.deliver(std::vector<int32_t>{65536 * 5}); },
       5},
      {SampleFormat::U8, [](FakeDevice& d) { return d.deliver(std::vector<uint8_t>{255}); }, 32512},
      {SampleFormat::U16, [](FakeDevice& d) { return d.deliver(std::vector<uint16_t>{65535}); },
       32767},
      {SampleFormat::F32, [](FakeDevice& d) { return d.deliver(std::vector<float>{0.99999f}); },
       32766},
      {SampleFormat::F64, [](FakeDevice& d) { return d.deliver(std::vector<double>{-1.5}); },
       -32767},
  };
  for (const auto& c : cases) {
    const std::string name(marrowby_lib::audio::host::sample_format_name(c.format));
    SCOPED_TRACE(name);
    // A folder for each format keeps the takes apart: audio.wav then holds exactly the one sample
    // expected, and the first event belongs to this format's start.
    marrowby_lib::testing::TempDir dir;
    state_.session->set_active(dir.path());
    device().config =
        SupportedStreamConfig{.channels = 1, .sample_rate = 8000, .sample_format = c.format};
    ASSERT_TRUE(rec::start_recording(state_, true));
    ASSERT_TRUE(c.deliver(device()));
    ASSERT_TRUE(rec::stop_recording(state_));
    EXPECT_EQ(wav_samples(dir.path() / "audio.wav"), (std::vector<int32_t>{c.expected}));
    const auto events = events_of(dir.path());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0]["sample_format"], name);
  }
}

// The file matches the device in rate and channel count, so the take is appended to it. Its 1600
// old samples at 16 kHz mono already count as 100 ms, and the elapsed time goes on from there to
// 200 ms.
TEST_F(RecorderTest, CompatibleFileIsContinued) {
  std::vector<int16_t> old(1600, 3);  // 100 ms at 16 kHz mono
  write_wav(audio_path(), 1, 16000, old);
  auto started = rec::start_recording(state_, false);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->elapsed_ms, 100u);
  ASSERT_TRUE(device().deliver(std::vector<int16_t>(1600, -4)));
  EXPECT_EQ(rec::current_time_ms(state_), 200u);
  auto stopped = rec::stop_recording(state_);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->elapsed_ms, 200u);

  const auto samples = wav_samples(audio_path());
  ASSERT_EQ(samples.size(), 3200u);
  // The last old sample and the first new one are neighbours, so nothing is lost or inserted where
  // the two takes join.
  EXPECT_EQ(samples[1599], 3);
  EXPECT_EQ(samples[1600], -4);
  EXPECT_EQ(audio_files(session_), (std::vector<std::string>{"audio.wav"}));
  const auto events = events_of(session_);
  ASSERT_EQ(events.size(), 2u);
  // A continued take is logged as recording_resume at the length the file already had. It carries
  // no rate, channels or format, unlike recording_start.
  EXPECT_EQ(events[0], (nlohmann::json{{"t", "recording_resume"}, {"timestamp_ms", 100}}));
}

// There are two ways to an archive: a fresh take is asked for although the file would fit, or the
// file differs from the 16 kHz mono device in rate or in channel count. In each of them the old
// bytes must survive unchanged under the new name.
TEST_F(RecorderTest, IncompatibleOrFreshStartArchivesThePreviousTake) {
  struct Case {
    const char* name;
    bool fresh;
    uint16_t file_channels;
    uint32_t file_rate;
  };
  for (const Case& c : {Case{"fresh", true, 1, 16000}, Case{"other rate", false, 1, 44100},
                        Case{"other channel count", false, 2, 16000}}) {
    SCOPED_TRACE(c.name);
    marrowby_lib::testing::TempDir dir;
    state_.session->set_active(dir.path());
    state_.clock = std::make_shared<marrowby_lib::common::FixedClock>(kRecorderArchiveTime);
    marrowby_lib::testing::ScopedTimeZone tz("UTC");
    write_wav(dir.path() / "audio.wav", c.file_channels, c.file_rate, {1, 2, 3, 4});
    const std::string old_bytes = marrowby_lib::testing::read_file(dir.path() / "audio.wav");

    kestrow_common::logging::LogCapture log;
    auto started = rec::start_recording(state_, c.fresh);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(started->elapsed_ms, 0u);
    ASSERT_TRUE(rec::stop_recording(state_));

    const auto archive = dir.path() / "audio_20250114_093005.wav";
    EXPECT_EQ(marrowby_lib::testing::read_file(archive), old_bytes);
    EXPECT_EQ(log.count(spdlog::level::info, "archived previous take to " + archive.string()), 1u);
    EXPECT_EQ(log.lines().at(0).target, "recorder");
    // No buffer was delivered during this take, so the new file is a header without samples. The
    // header must state the device's rate and channel count, not those of the archived file.
    auto fresh_file = marrowby_lib::audio::wav::WavReader::open(dir.path() / "audio.wav");
    ASSERT_TRUE(fresh_file);
    EXPECT_EQ(fresh_file->spec().sample_rate, 16000u);
    EXPECT_EQ(fresh_file->spec().channels, 1);
    EXPECT_EQ(fresh_file->total_samples(), 0u);
    const auto events = events_of(dir.path());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0]["t"], "recording_start");
    EXPECT_EQ(events[0]["timestamp_ms"], 0);
  }
}

TEST_F(RecorderTest, HeaderOnlyOrForeignFileIsOverwrittenWithoutArchive) {
  // The empty string stands for the header-only case: a valid WAV without samples is written for
  // it, not a file of zero bytes. Neither kind of file holds a take, so there is nothing to
  // archive and the take begins at 0 ms.
  for (const std::string& content : {std::string("not a wav file at all"), std::string()}) {
    if (content.empty()) {
      write_wav(audio_path(), 1, 16000, {});
    } else {
      marrowby_lib::testing::write_file(audio_path(), content);
    }
    auto started = rec::start_recording(state_, false);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(started->elapsed_ms, 0u);
    ASSERT_TRUE(device().deliver(std::vector<int16_t>{9, 9}));
    ASSERT_TRUE(rec::stop_recording(state_));
    EXPECT_EQ(audio_files(session_), (std::vector<std::string>{"audio.wav"}));
    EXPECT_EQ(wav_samples(audio_path()), (std::vector<int32_t>{9, 9}));
    EXPECT_EQ(kinds_of(session_).front(), "recording_start");
    // The log and the audio are removed so that the next round's first event and file list come
    // from its own start alone.
    std::filesystem::remove(session_ / "events.jsonl");
    std::filesystem::remove(audio_path());
  }
}

// The first start finds nothing to archive. The second archives take 1 under the plain time stamp;
// the third archives take 2 in the same fixed second, finds the name taken and adds _1. Without
// the suffix, take 2 would collide with the archive of take 1.
TEST_F(RecorderTest, TwoArchivesInTheSameSecondBothSurvive) {
  state_.clock = std::make_shared<marrowby_lib::common::FixedClock>(kRecorderArchiveTime);
  marrowby_lib::testing::ScopedTimeZone tz("UTC");
  for (int16_t take = 1; take <= 3; ++take) {
    ASSERT_TRUE(rec::start_recording(state_, true));
    ASSERT_TRUE(device().deliver(std::vector<int16_t>{take}));
    ASSERT_TRUE(rec::stop_recording(state_));
  }
  EXPECT_EQ(audio_files(session_),
            (std::vector<std::string>{"audio.wav", "audio_20250114_093005.wav",
                                      "audio_20250114_093005_1.wav"}));
  EXPECT_EQ(wav_samples(session_ / "audio_20250114_093005.wav"), (std::vector<int32_t>{1}));
  EXPECT_EQ(wav_samples(session_ / "audio_20250114_093005_1.wav"), (std::vector<int32_t>{2}));
  EXPECT_EQ(wav_samples(audio_path()), (std::vector<int32_t>{3}));
}

TEST_F(RecorderTest, FailedArchiveFailsTheStartAndKeepsThePreviousTake) {
  write_wav(audio_path(), 1, 16000, {5, 6, 7});
  const std::string old_bytes = marrowby_lib::testing::read_file(audio_path());
  // An immutable folder refuses the rename even to root.
  if (std::system(("chattr +i '" + session_.string() + "' 2>/dev/null").c_str()) != 0) {
    // Setting the immutable flag needs privileges and a file system that supports it, so the test
    // is skipped where chattr fails.
    GTEST_SKIP() << "chattr cannot make the folder immutable here";
  }
  kestrow_common::logging::LogCapture log;
  // The flag is lifted right after this call, before the first assertion: an assertion that fails
  // returns from the test at once, and a folder left immutable could not be cleaned up.
  auto started = rec::start_recording(state_, true);
  (void)std::system(("chattr -i '" + session_.string() + "'").c_str());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().rfind("failed to archive previous audio.wav: ", 0), 0u)
      << started.error();
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].target, "recorder");
  EXPECT_EQ(log.lines()[0].text, started.error());
  EXPECT_EQ(marrowby_lib::testing::read_file(audio_path()), old_bytes);
  EXPECT_EQ(audio_files(session_), (std::vector<std::string>{"audio.wav"}));
  EXPECT_FALSE(rec::recording_state(state_).is_recording);
  // The archive comes before the input stream is built, so a start that fails there has not opened
  // a stream on the device.
  EXPECT_EQ(device().builds, 0);
}

// The failures fall on two sides of the archive step. Device and configuration are asked for
// first, so when they fail audio.wav has not been touched. Building and playing the stream come
// after it, so by then the previous take has been renamed, and it stays under its archive name. In
// neither case is an event logged.
TEST_F(RecorderTest, StartFailuresLeaveTheRecorderIdle) {
  struct Case {
    const char* name;
    std::function<void(FakeAudioHost&)> setup;
    std::string message;  // the start of the error
    bool previous_archived;
  };
  const std::vector<Case> cases = {
      {"no device", [](FakeAudioHost& h) { h.device = nullptr; }, "no default input device", false},
      {"no configuration",
       [](FakeAudioHost& h) { h.device->config = std::unexpected("device busy"); },
       "default_input_config: device busy", false},
      {"64-bit samples",
       [](FakeAudioHost& h) {
         h.device->config = SupportedStreamConfig{2, 44100, SampleFormat::I64};
       },
       "build_input_stream: " + std::string(marrowby_lib::audio::host::kUnsupportedConfigText) +
           " (sample_format=I64, channels=2, rate=44100)",
       true},
      {"stream refused", [](FakeAudioHost& h) { h.device->build_error = "no such stream"; },
       "build_input_stream: no such stream (sample_format=I16, channels=1, rate=16000)", true},
      {"play refused", [](FakeAudioHost& h) { h.device->play_error = "cannot start"; },
       "play: cannot start", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    marrowby_lib::testing::TempDir dir;
    // Each case gets a host of its own, so a missing device or a planted error does not carry over
    // into the next case. The fixture's host is out of use from the first round on.
    auto host = std::make_shared<FakeAudioHost>();
    c.setup(*host);
    state_.audio->set_host(host);
    state_.session->set_active(dir.path());
    write_wav(dir.path() / "audio.wav", 2, 8000, {1, 2});
    const std::string old_bytes = marrowby_lib::testing::read_file(dir.path() / "audio.wav");

    ::testing::internal::CaptureStderr();
    auto started = rec::start_recording(state_, true);
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), c.message);
    EXPECT_FALSE(rec::recording_state(state_).is_recording);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "events.jsonl"));
    const auto files = audio_files(dir.path());
    if (c.previous_archived) {
      // The previous take stays archived; the new, empty file is gone again.
      ASSERT_EQ(files.size(), 1u);
      EXPECT_EQ(files[0].rfind("audio_", 0), 0u);
      EXPECT_EQ(marrowby_lib::testing::read_file(dir.path() / files[0]), old_bytes);
    } else {
      EXPECT_EQ(files, (std::vector<std::string>{"audio.wav"}));
      EXPECT_EQ(marrowby_lib::testing::read_file(dir.path() / "audio.wav"), old_bytes);
    }
  }
}

// Links planted in the library carry no take out of it: neither a continued nor a fresh take
// writes, archives or removes anything through them, and the start names the refused link.
TEST_F(RecorderTest, LinksInTheSessionCarryNoTakeOutOfIt) {
  marrowby_lib::testing::TempHome home;
  marrowby_lib::testing::TempDir outside;
  const fs::path root = home.library_root();
  const auto cases = plant_links(root, outside.path());
  // Both trees are recorded before the first start and compared after the last one, so a write,
  // rename or removal through a link would show up on either side of it.
  const auto outside_before = marrowby_lib::testing::snapshot(outside.path());
  const auto library_before = marrowby_lib::testing::snapshot(root);
  for (const auto& c : cases) {
    for (const bool fresh : {false, true}) {
      SCOPED_TRACE(c.name + (fresh ? ", fresh take" : ", continued take"));
      state_.session->set_active(c.session);
      auto started = rec::start_recording(state_, fresh);
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error(),
                "creating wav: " + c.refused.string() + ": symbolic link not followed");
      EXPECT_FALSE(rec::recording_state(state_).is_recording);
    }
  }
  // The links are refused before the device is asked for a stream, in both modes.
  EXPECT_EQ(device().builds, 0);
  EXPECT_EQ(marrowby_lib::testing::snapshot(outside.path()), outside_before);
  EXPECT_EQ(marrowby_lib::testing::snapshot(root), library_before);
}

// A FIFO or a device in the place of audio.wav is named for what it is, and stays as it is: no
// take starts, and nothing is opened for writing on it.
TEST_F(RecorderTest, ASpecialFileAtTheAudioIsNamed) {
  state_.session->set_active(session_);
  for (const auto& entry : marrowby_lib::testing::hostile_entries()) {
    // Links are left out because they are refused with other words and have their own test.
    if (entry.is_link) continue;  // links: LinksInTheSessionCarryNoTakeOutOfIt
    SCOPED_TRACE(entry.what);
    fs::remove(audio_path());
    // An entry that cannot be created on this system is passed over rather than failing the test.
    if (!entry.plant(audio_path(), {})) continue;
    for (const bool fresh : {false, true}) {
      auto started = rec::start_recording(state_, fresh);
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error(), "creating wav: " + audio_path().string() + ": not a regular file");
      EXPECT_FALSE(rec::recording_state(state_).is_recording);
    }
    EXPECT_FALSE(fs::is_regular_file(audio_path()));
  }
  fs::remove(audio_path());
  EXPECT_EQ(device().builds, 0);
}

// The stream fails to play after the recorder has accepted the file for continuing. Undoing the
// start must not remove the file, as is done with a new one, because it holds samples from an
// earlier take.
TEST_F(RecorderTest, FailedContinueKeepsTheFileItsSamples) {
  write_wav(audio_path(), 1, 16000, {1, 2, 3});
  device().play_error = "cannot start";
  auto started = rec::start_recording(state_, false);
  ASSERT_FALSE(started);
  EXPECT_EQ(wav_samples(audio_path()), (std::vector<int32_t>{1, 2, 3}));
}

// The checks have an order: the session is looked for first, so without one pause, resume and stop
// answer "no active session" even though no take runs either. Only with a session set do they get
// as far as "not recording".
TEST_F(RecorderTest, CommandsWithoutSessionOrTake) {
  state_.session->clear();
  EXPECT_EQ(rec::start_recording(state_, false).error(), "no active session — create one first");
  EXPECT_EQ(rec::pause_recording(state_).error(), "no active session");
  EXPECT_EQ(rec::resume_recording(state_).error(), "no active session");
  EXPECT_EQ(rec::stop_recording(state_).error(), "no active session");
  state_.session->set_active(session_);
  EXPECT_EQ(rec::pause_recording(state_).error(), "not recording");
  EXPECT_EQ(rec::resume_recording(state_).error(), "not recording");
  EXPECT_EQ(rec::stop_recording(state_).error(), "not recording");
  ASSERT_TRUE(rec::start_recording(state_, false));
  // The refused second start leaves the running take alone, which is why the stop after it still
  // succeeds.
  EXPECT_EQ(rec::start_recording(state_, false).error(), "already recording");
  ASSERT_TRUE(rec::stop_recording(state_));
}

TEST_F(RecorderTest, PauseAndResumeRules) {
  ASSERT_TRUE(rec::start_recording(state_, false));
  ASSERT_TRUE(device().deliver(std::vector<int16_t>(160, 1)));  // 10 ms
  EXPECT_EQ(rec::resume_recording(state_).error(), "not paused");

  auto paused = rec::pause_recording(state_);
  ASSERT_TRUE(paused) << paused.error();
  EXPECT_EQ(*paused, (RecordingState{true, true, 10, 16000, 1}));
  EXPECT_EQ(rec::pause_recording(state_).error(), "already paused");
  EXPECT_TRUE(rec::recording_state(state_).is_paused);
  // The stream stays open during a pause and its buffers are still accepted, but their samples are
  // neither written nor counted. The time therefore stays at 10 ms.
  ASSERT_TRUE(device().deliver(std::vector<int16_t>(160, 2)));  // dropped while paused
  EXPECT_EQ(rec::current_time_ms(state_), 10u);

  auto resumed = rec::resume_recording(state_);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(*resumed, (RecordingState{true, false, 10, 16000, 1}));
  ASSERT_TRUE(device().deliver(std::vector<int16_t>(160, 3)));
  ASSERT_TRUE(rec::pause_recording(state_));

  // A paused take can be stopped without resuming it first. The stop clears the paused flag and
  // adds no resume event; pause and stop then carry the same time, 20 ms, since no sample was
  // counted between them.
  auto stopped = rec::stop_recording(state_);  // stopping while paused
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, (RecordingState{false, false, 20, 16000, 1}));

  const auto events = events_of(session_);
  std::vector<std::pair<std::string, int>> got;
  for (const auto& e : events) got.emplace_back(e["t"], e["timestamp_ms"]);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int>>{{"recording_start", 0},
                                                           {"recording_pause", 10},
                                                           {"recording_resume", 10},
                                                           {"recording_pause", 20},
                                                           {"recording_stop", 20}}));
  // Of the three buffers of 160 samples, the one delivered during the pause is missing. Sample 160
  // already belongs to the third, so the pause leaves neither silence nor a gap in the file.
  const auto samples = wav_samples(audio_path());
  ASSERT_EQ(samples.size(), 320u);
  EXPECT_EQ(samples[159], 1);
  EXPECT_EQ(samples[160], 3);
}

// The take keeps the folder it started in. Changing the active session during the take redirects
// neither its audio nor its events, so pause, resume and stop are all logged in the first folder.
TEST_F(RecorderTest, EventsGoToTheSessionTheTakeStartedIn) {
  ASSERT_TRUE(rec::start_recording(state_, false));
  const auto other = tmp_.path() / "Course" / "session-2";
  std::filesystem::create_directories(other);
  state_.session->set_active(other);
  ASSERT_TRUE(rec::pause_recording(state_));
  ASSERT_TRUE(rec::resume_recording(state_));
  // The take's folder, which deleting a session looks at, stays the one it started in.
  EXPECT_TRUE(state_.activities->runs(marrowby_lib::state::Activity::take, session_));
  EXPECT_FALSE(state_.activities->runs(marrowby_lib::state::Activity::take, other));
  ASSERT_TRUE(rec::stop_recording(state_));
  // The stop also ends the take's entry among the activities; left behind, it would keep marking
  // the folder as being recorded into.
  EXPECT_FALSE(state_.activities->runs(marrowby_lib::state::Activity::take));
  EXPECT_EQ(kinds_of(session_), (std::vector<std::string>{"recording_start", "recording_pause",
                                                          "recording_resume", "recording_stop"}));
  EXPECT_FALSE(std::filesystem::exists(other / "events.jsonl"));
  EXPECT_FALSE(std::filesystem::exists(other / "audio.wav"));
}

// The state changes even though the log line fails. Pause answers with the error, yet the take is
// paused; stop answers with an error too, yet the take is over. A caller must not read a failed
// answer as "nothing happened".
TEST_F(RecorderTest, FailedEventAppendIsReportedButTheStateChangeStands) {
  ASSERT_TRUE(rec::start_recording(state_, false));
  // An events.jsonl that is a folder cannot be opened for appending.
  std::filesystem::remove(session_ / "events.jsonl");
  std::filesystem::create_directory(session_ / "events.jsonl");
  auto paused = rec::pause_recording(state_);
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error(),
            "opening " + (session_ / "events.jsonl").string() + ": Is a directory (os error 21)");
  EXPECT_TRUE(rec::recording_state(state_).is_paused);
  auto stopped = rec::stop_recording(state_);
  ASSERT_FALSE(stopped);
  EXPECT_FALSE(rec::recording_state(state_).is_recording);
}

// A device may report 0 for both rate and channels. The calculation then takes 1 for each, so 3
// samples are 3 frames at 1 Hz, or 3000 ms, while the state still reports the zeros as they came.
TEST_F(RecorderTest, ZeroRateAndChannelsNeverDivideByZero) {
  device().config =
      SupportedStreamConfig{.channels = 0, .sample_rate = 0, .sample_format = SampleFormat::I16};
  auto started = rec::start_recording(state_, false);
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(device().deliver(std::vector<int16_t>(3, 1)));
  EXPECT_EQ(rec::current_time_ms(state_), 3000u);  // each counts as 1
  auto stopped = rec::stop_recording(state_);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, (RecordingState{false, false, 3000, 0, 0}));
  // Counting in milliseconds multiplies by 1000, which would overflow here, so the result stops at
  // the largest value instead of wrapping round. The last check shows that part of a millisecond
  // is cut: 95999 samples are just short of 1000 ms and count as 999.
  EXPECT_EQ(marrowby_lib::audio::elapsed_ms(UINT64_MAX, 1, 1), UINT64_MAX);
  EXPECT_EQ(marrowby_lib::audio::elapsed_ms(96000, 2, 48000), 1000u);
  EXPECT_EQ(marrowby_lib::audio::elapsed_ms(95999, 2, 48000), 999u);
}

TEST_F(RecorderTest, TheFileIsReadableWhileTheTakeRuns) {
  ASSERT_TRUE(rec::start_recording(state_, false));
  ASSERT_TRUE(device().deliver(std::vector<int16_t>(800, 5)));
  // The capture thread flushes every 50 ms: the header soon counts the samples.
  uint64_t seen = 0;
  // The file is opened anew at each try, since a reader takes the sample count from the header as
  // it stood on opening. A failed open leaves the count as it was and is tried again.
  EXPECT_TRUE(marrowby_lib::testing::eventually([&] {
    auto r = marrowby_lib::audio::wav::WavReader::open(audio_path());
    if (r) seen = r->total_samples();
    return seen >= 800;
  }));
  EXPECT_EQ(seen, 800u);
  ASSERT_TRUE(rec::stop_recording(state_));
}

// Closing takes the same path as a normal stop as far as the results go: the samples are in the
// file and the stop is logged at 1000 ms (16000 samples at 16 kHz). A second call must add no
// second stop event.
TEST_F(RecorderTest, ClosingTheProgramStopsTheTakeAndFinalizesTheFile) {
  ASSERT_TRUE(rec::start_recording(state_, false));
  ASSERT_TRUE(device().deliver(std::vector<int16_t>(16000, 7)));
  rec::stop_recording_at_exit(state_);
  EXPECT_FALSE(rec::recording_state(state_).is_recording);
  EXPECT_EQ(wav_samples(audio_path()).size(), 16000u);
  const auto events = events_of(session_);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], (nlohmann::json{{"t", "recording_stop"}, {"timestamp_ms", 1000}}));
  rec::stop_recording_at_exit(state_);  // idle: nothing happens
  EXPECT_EQ(events_of(session_).size(), 2u);
}

// An import and a take would both write this session's audio.wav. The running import is found
// before the recorder builds a stream, so the refused start leaves the device alone.
TEST_F(RecorderTest, NoTakeStartsOnASessionWhoseAudioIsBeingImported) {
  const auto importing = state_.activities->begin(marrowby_lib::state::Activity::import, session_);
  ASSERT_TRUE(importing);
  auto started = rec::start_recording(state_, false);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(),
            "An audio import is replacing this session's audio — wait for it to finish.");
  EXPECT_EQ(device().builds, 0);
}

// The capture thread reports only after start_recording gave up: it must never write afterwards,
// and the next take must not share a file with it.
TEST_F(RecorderTest, LateCaptureThreadIsStoppedAndWritesNothing) {
  auto gate = std::make_shared<Gate>();
  device().play_gate = gate;
  // The gate holds the thread back until it is opened, so the start gives up however short its
  // wait; the message names the recorder's own bound.
  state_.audio->set_start_timeout(std::chrono::milliseconds(20));
  auto started = rec::start_recording(state_, true);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "audio thread did not start within 5s");
  EXPECT_FALSE(rec::recording_state(state_).is_recording);
  // The late stream is kept here because the next successful start puts its own stream in the
  // device's place, and the test still has to call the old callback.
  auto late = device().stream;

  gate->open();  // the late thread now starts its stream, sees its stop flag and ends
  EXPECT_TRUE(marrowby_lib::testing::eventually([&] {
    // The capture thread sets this flag, so it is read under the stream's mutex.
    std::lock_guard lock(late->mutex);
    return late->released;
  }));
  device().play_gate = nullptr;
  state_.audio->set_start_timeout(std::nullopt);
  ASSERT_TRUE(rec::start_recording(state_, true));
  // A buffer through the late stream's callback reaches no file.
  auto* old_cb = std::get_if<marrowby_lib::audio::host::DataCallback<int16_t>>(&late->data);
  ASSERT_NE(old_cb, nullptr);
  // The value 99 appears nowhere else in the test. If the old callback still reached the recorder,
  // the stray samples would stand in the new take's file beside 1 and 2.
  std::vector<int16_t> stray(100, 99);
  (*old_cb)(std::span<const int16_t>(stray));
  ASSERT_TRUE(device().deliver(std::vector<int16_t>{1, 2}));
  ASSERT_TRUE(rec::stop_recording(state_));
  EXPECT_EQ(wav_samples(audio_path()), (std::vector<int32_t>{1, 2}));
  // The start that gave up logged nothing, so the log holds just the start and the stop of the
  // second take.
  EXPECT_EQ(kinds_of(session_), (std::vector<std::string>{"recording_start", "recording_stop"}));
}

}  // namespace

// A start whose event cannot be logged answers the error and leaves nothing recording: the samples
// that arrived while it started are not kept, a continued file is as it was, a new one is gone.
TEST_F(RecorderTest, AStartThatCannotBeLoggedIsUndone) {
  struct Case {
    const char* name;
    size_t samples_before;  // in a compatible audio.wav; 0: none
  };
  for (const Case c : {Case{"continued take", 1600}, Case{"new take", 0}}) {
    SCOPED_TRACE(c.name);
    marrowby_lib::testing::TempDir dir;
    state_.session->set_active(dir.path());
    const std::vector<int16_t> before(c.samples_before, 3);
    if (!before.empty()) write_wav(dir.path() / "audio.wav", 1, 16000, before);
    std::filesystem::create_directory(dir.path() / "events.jsonl");  // cannot be appended to
    bool delivered = false;
    // The buffer is delivered from inside the start, once the stream plays and before the start
    // has answered. The flag shows afterwards that it really arrived; otherwise the check for
    // samples being dropped would prove nothing.
    device().once_playing = [&] { delivered = device().deliver(std::vector<int16_t>(800, -4)); };
    auto started = rec::start_recording(state_, false);
    // The callback refers to a variable local to this round, so it must not outlive it.
    device().once_playing = nullptr;
    ASSERT_TRUE(delivered);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "opening " + (dir.path() / "events.jsonl").string() +
                                   ": Is a directory (os error 21)");
    EXPECT_FALSE(rec::recording_state(state_).is_recording);
    EXPECT_EQ(rec::stop_recording(state_).error(), "not recording");
    if (before.empty()) {
      EXPECT_FALSE(std::filesystem::exists(dir.path() / "audio.wav"));
    } else {
      EXPECT_EQ(wav_samples(dir.path() / "audio.wav"), std::vector<int32_t>(before.size(), 3));
    }
    std::filesystem::remove(dir.path() / "events.jsonl");
  }
}

// A file cut off by a crash: samples past its header's length (the flush that would have counted
// them never came) are counted in before the start decides, so a continued take follows them and
// an archived take keeps them; a chunk after the samples is not taken for audio.
TEST_F(RecorderTest, SamplesPastTheHeaderAreCountedInBeforeTheStartDecides) {
  struct Case {
    const char* name;
    uint32_t declared;     // the data length the header states, in bytes
    size_t samples;        // samples the file holds
    std::string tail;      // bytes after them
    uint32_t device_rate;  // 16000 continues the file, 8000 archives it
    size_t counted;        // samples the start counts
  };
  // The length is given because the text contains zero bytes, at which a plain C string would end.
  // The chunk is 12 bytes long: the name LIST, a little-endian size of 4, and the 4 bytes INFO.
  const std::string list_chunk = std::string("LIST\x04\x00\x00\x00INFO", 12);
  // In the first case the header counts 1000 samples (2000 bytes) while the file holds 3000, and
  // all 3000 must count. A single odd byte after them is half a sample and is left out. With 0
  // declared, the 20480 samples (40 KB) still make a take worth archiving. In the last case the
  // header is right, and the LIST chunk must not add to the 1000.
  const std::vector<Case> cases = {
      {"part counted, continued", 2 * 1000, 3000, "", 16000, 3000},
      {"a piece of a sample after them", 2 * 1000, 3000, std::string(1, '\x07'), 16000, 3000},
      {"nothing counted, 40 KB, archived", 0, 20480, "", 8000, 20480},
      {"a chunk after the samples", 2 * 1000, 1000, list_chunk, 16000, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    marrowby_lib::testing::TempDir dir;
    state_.session->set_active(dir.path());
    write_wav(dir.path() / "audio.wav", 1, 16000, std::vector<int16_t>(c.samples, 0));
    std::string bytes = marrowby_lib::testing::read_file(dir.path() / "audio.wav");
    std::vector<int16_t> ramp(c.samples);
    for (size_t i = 0; i < c.samples; ++i) {
      // The values run from 1 to 30000 and then start again, so they fit 16 bits and are never 0
      // or negative. A lost, shifted or zeroed sample shows at once, as does the join with the -4
      // samples recorded later. They are written low byte first after the 44-byte header.
      ramp[i] = static_cast<int16_t>(i % 30000 + 1);
      bytes[44 + 2 * i] = static_cast<char>(ramp[i] & 0xFF);
      bytes[45 + 2 * i] = static_cast<char>(ramp[i] >> 8);
    }
    // The header is set back to what an interrupted take leaves behind. The data length stands at
    // byte 40 and the RIFF size at byte 4, both little-endian; the RIFF size is the data length
    // plus the 36 header bytes that follow its own field.
    for (int k = 0; k < 4; ++k) bytes[40 + k] = static_cast<char>(c.declared >> (8 * k));
    const uint32_t riff = 36 + c.declared;
    for (int k = 0; k < 4; ++k) bytes[4 + k] = static_cast<char>(riff >> (8 * k));
    marrowby_lib::testing::write_file(dir.path() / "audio.wav", bytes + c.tail);
    device().config = SupportedStreamConfig{1, c.device_rate, SampleFormat::I16};

    auto started = rec::start_recording(state_, false);
    ASSERT_TRUE(started) << started.error();
    const bool continued = c.device_rate == 16000;
    // At 16 kHz mono, 16 samples make a millisecond, and the remainder is cut: 3000 samples give
    // 187 ms, 1000 give 62. An archived file contributes nothing, so that take starts at 0.
    EXPECT_EQ(started->elapsed_ms, continued ? c.counted / 16 : 0u);
    ASSERT_TRUE(device().deliver(std::vector<int16_t>(160, -4)));
    ASSERT_TRUE(rec::stop_recording(state_));

    std::vector<int32_t> kept(ramp.begin(), ramp.begin() + c.counted);
    const auto files = audio_files(dir.path());
    if (continued) {
      // The new samples must follow the last counted one directly. A stray byte left between them
      // would shift each later sample by half, and a chunk left there would be heard as noise.
      kept.insert(kept.end(), 160, -4);
      EXPECT_EQ(files, std::vector<std::string>{"audio.wav"});
      EXPECT_EQ(wav_samples(dir.path() / "audio.wav"), kept);
    } else {
      ASSERT_EQ(files.size(), 2u);
      // No fixed clock is set here, so the archive is found by its place in the list: audio.wav
      // sorts before audio_ and its time stamp, because a dot comes before an underscore.
      EXPECT_EQ(wav_samples(dir.path() / files[1]), kept) << files[1];
      EXPECT_EQ(wav_samples(dir.path() / "audio.wav"), std::vector<int32_t>(160, -4));
    }
  }
  device().config = SupportedStreamConfig{1, 16000, SampleFormat::I16};
}

// The words of a take that ended by itself name the cause as a user would say it.
TEST(RecorderWords, NameTheCauseAndWhatIsSaved) {
  // The error number chooses the cause; one without words of its own, here EPERM, falls back to
  // the general sentence with the passed text in brackets. The ending depends on what was saved:
  // no samples means no audio, under 1000 ms is "less than a second", and longer takes show whole
  // seconds. 511000 ms reads 8:31, and 3723000 ms, being past an hour, reads 1:02:03.
  struct Case {
    int os_errno;
    uint64_t samples, ms;
    const char* words;
  };
  const std::vector<Case> cases = {
      {ENOSPC, 8176000, 511000, "Recording stopped: the disk is full — the first 8:31 are saved"},
      {EDQUOT, 1, 999,
       "Recording stopped: the disk quota is used up — less than a second is saved"},
      {ENOSPC, 16000, 1000, "Recording stopped: the disk is full — the first 0:01 are saved"},
      {EIO, 0, 0,
       "Recording stopped: the disk reported an input/output error — no audio could be "
       "saved"},
      {EROFS, 5, 3723000,
       "Recording stopped: the disk became read-only — the first 1:02:03 are "
       "saved"},
      {EPERM, 5, 61000,
       "Recording stopped: the audio could not be written (what failed) — the "
       "first 1:01 are saved"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rec::stopped_words(c.os_errno, "what failed", c.samples, c.ms), c.words);
  }
}
