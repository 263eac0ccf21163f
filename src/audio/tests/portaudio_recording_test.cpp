// A real take through PortAudio and ALSA: ALSA's default capture device is the `file` plugin
// reading speech spoken by espeak-ng from a named pipe, which the test feeds at the pace of real
// time.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <thread>

#include "audio/session_audio.h"
#include "recorder_fixture.h"
#include "testing/small_disk.h"

namespace {

using namespace marrowby_lib::audio::testing;
namespace rec = marrowby_lib::audio::recorder;

uint32_t u32_at(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}
uint16_t u16_at(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) |
                               (static_cast<unsigned char>(b[at + 1]) << 8));
}

// Writes 16 kHz mono 16-bit audio into the pipe in 20 ms pieces, in real time: the speech, then
// silence.
class PipeFeeder {
 public:
  PipeFeeder(const fs::path& fifo, std::string speech) : speech_(std::move(speech)) {
    // Read-write, so that ALSA's opens of the pipe never wait for a writer; non-blocking, so that a
    // full pipe drops audio instead of stalling the feeder.
    fd_ = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    thread_ = std::thread([this] { run(); });
  }
  ~PipeFeeder() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // 20 ms pieces offered to the pipe so far: the test's clock of real time passing.
  uint64_t pieces() const { return pieces_.load(); }

 private:
  void run() {
    constexpr size_t kPiece = 640;  // 20 ms
    const std::string silence(kPiece, '\0');
    size_t pos = 0;
    auto next = std::chrono::steady_clock::now();
    while (!stop_) {
      std::string piece = pos < speech_.size() ? speech_.substr(pos, kPiece) : silence;
      pos += kPiece;
      if (piece.size() < kPiece) piece.resize(kPiece, '\0');
      (void)!::write(fd_, piece.data(), piece.size());
      pieces_.fetch_add(1);
      next += std::chrono::milliseconds(20);
      std::this_thread::sleep_until(next);
    }
  }
  std::string speech_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> pieces_{0};
  std::thread thread_;
};

// Makes ALSA's default capture device, for programs whose HOME is `home`, the `file` plugin
// reading 16 kHz mono 16-bit audio from `fifo`.
void capture_from(const fs::path& home, const fs::path& fifo) {
  marrowby_lib::testing::write_file(
      home / ".asoundrc",
      "pcm.marrowby_capture {\n"
      "  type file\n"
      "  slave.pcm \"null\"\n"
      "  file \"/dev/null\"\n"
      "  infile \"" +
          fifo.string() +
          "\"\n"
          "  format \"raw\"\n"
          "}\n"
          "pcm.!default {\n"
          "  type plug\n"
          "  slave { pcm \"marrowby_capture\" format S16_LE channels 1 rate 16000 }\n"
          "}\n");
}

TEST(PortAudioRecording, RealTakeThroughAlsaFilePlugin) {
  marrowby_lib::testing::TempHome home;
  marrowby_lib::testing::TempDir work;
  const auto dir = work.path();
  const std::string speech_wav = (dir / "speech.wav").string();
  const std::string speech_raw = (dir / "speech.raw").string();
  ASSERT_EQ(std::system(("espeak-ng -w '" + speech_wav +
                         "' 'Today we look at how sound becomes numbers, one sample at a time.'")
                            .c_str()),
            0);
  ASSERT_EQ(std::system(("sox '" + speech_wav + "' -r 16000 -c 1 -b 16 -e signed-integer -t raw '" +
                         speech_raw + "'")
                            .c_str()),
            0);
  const auto fifo = dir / "capture.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  capture_from(home.home(), fifo);
  PipeFeeder feeder(fifo, marrowby_lib::testing::read_file(speech_raw));
  ASSERT_TRUE(feeder.ok());

  const auto session = dir / "Course" / "lecture";
  fs::create_directories(session);
  marrowby_lib::state::AppState state;  // no host set: the platform's (PortAudio)
  state.session->set_active(session);

  auto started = rec::start_recording(state, true);
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(started->is_recording);
  EXPECT_GT(started->sample_rate, 0u);
  EXPECT_TRUE(started->channels == 1 || started->channels == 2);
  // Each phase waits for what it needs, however slowly the machine runs: a second of captured audio,
  // half a second of audio offered to the paused take, then 800 ms more captured.
  ASSERT_TRUE(
      marrowby_lib::testing::eventually([&] { return rec::current_time_ms(state) >= 1000; }));
  auto paused = rec::pause_recording(state);
  ASSERT_TRUE(paused) << paused.error();
  const uint64_t fed_at_pause = feeder.pieces();
  ASSERT_TRUE(
      marrowby_lib::testing::eventually([&] { return feeder.pieces() >= fed_at_pause + 25; }));
  auto resumed = rec::resume_recording(state);
  ASSERT_TRUE(resumed) << resumed.error();
  const uint64_t resumed_ms = resumed->elapsed_ms;
  ASSERT_TRUE(marrowby_lib::testing::eventually(
      [&] { return rec::current_time_ms(state) >= resumed_ms + 800; }));
  auto stopped = rec::stop_recording(state);
  ASSERT_TRUE(stopped) << stopped.error();

  // The canonical header, with sizes that match the file.
  const std::string bytes = marrowby_lib::testing::read_file(session / "audio.wav");
  ASSERT_GT(bytes.size(), 44u);
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  EXPECT_EQ(u32_at(bytes, 4), bytes.size() - 8);
  EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32_at(bytes, 16), 16u);
  EXPECT_EQ(u16_at(bytes, 20), 1);
  EXPECT_EQ(u16_at(bytes, 22), started->channels);
  EXPECT_EQ(u32_at(bytes, 24), started->sample_rate);
  EXPECT_EQ(u16_at(bytes, 34), 16);
  EXPECT_EQ(bytes.substr(36, 4), "data");
  EXPECT_EQ(u32_at(bytes, 40), bytes.size() - 44);

  // At least the 1.8 s waited for were captured (the pause is not in the file); the file holds at
  // least what the stop reported.
  const uint64_t file_ms = marrowby_lib::audio::elapsed_ms((bytes.size() - 44) / 2,
                                                           started->channels, started->sample_rate);
  EXPECT_GE(stopped->elapsed_ms, 1800u);
  EXPECT_GE(file_ms, stopped->elapsed_ms);
  const auto samples = wav_samples(session / "audio.wav");
  int32_t peak = 0;
  for (int32_t s : samples) peak = std::max(peak, std::abs(s));
  EXPECT_GT(peak, 1000) << "the spoken words reached the file";

  auto events = marrowby_lib::events::read_events_in(session);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 4u);
  const auto& start = (*events)[0];
  EXPECT_EQ(start["t"], "recording_start");
  EXPECT_EQ(start["timestamp_ms"], 0);
  EXPECT_EQ(start["sample_rate"], started->sample_rate);
  EXPECT_EQ(start["channels"], started->channels);
  EXPECT_EQ(start["sample_format"], "I16");
  EXPECT_EQ((*events)[1]["t"], "recording_pause");
  EXPECT_EQ((*events)[2]["t"], "recording_resume");
  const uint64_t pause_ms = (*events)[1]["timestamp_ms"];
  const uint64_t resume_ms = (*events)[2]["timestamp_ms"];
  EXPECT_GE(pause_ms, 1000u);
  EXPECT_LE(resume_ms - pause_ms, 300u) << "nothing is captured while paused";
  EXPECT_EQ((*events)[3],
            (nlohmann::json{{"t", "recording_stop"}, {"timestamp_ms", stopped->elapsed_ms}}));
}

// A real take on a disk that fills while it runs: the take ends by itself, the page is told in
// words, and the audio that reached the disk is a readable file of exactly the reported length.
TEST(PortAudioRecording, ARealTakeEndsWhenTheDiskFills) {
  marrowby_lib::testing::SmallDisk disk;
  MARROWBY_REQUIRE_SMALL_DISK(disk);
  marrowby_lib::testing::TempHome home;
  marrowby_lib::testing::TempDir work;
  const auto fifo = work.path() / "capture.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  capture_from(home.home(), fifo);
  // A square wave of ±8000, 100 Hz.
  std::string tone;
  for (int i = 0; i < 16000; ++i) {
    const int16_t v = (i / 80) % 2 ? 8000 : -8000;
    tone.push_back(static_cast<char>(v & 0xFF));
    tone.push_back(static_cast<char>((v >> 8) & 0xFF));
  }
  std::string minute;
  for (int i = 0; i < 60; ++i) minute += tone;
  PipeFeeder feeder(fifo, minute);
  ASSERT_TRUE(feeder.ok());

  const auto session = disk.path() / "Course" / "lecture";
  fs::create_directories(session);
  marrowby_lib::state::AppState state;
  state.session->set_active(session);
  std::mutex mutex;
  std::optional<nlohmann::json> announced;
  const marrowby_lib::state::AppHandle app([&](const std::string& name, const nlohmann::json& p) {
    std::lock_guard lock(mutex);
    if (name == rec::kRecordingStoppedEvent) announced = p;
  });
  // Room for the new file's first page, the log's, and about two seconds of audio.
  disk.fill(2 * marrowby_lib::testing::SmallDisk::kPage + 64 * 1024);
  auto started = rec::start_recording(state, true, &app);
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(marrowby_lib::testing::eventually([&] {
    std::lock_guard lock(mutex);
    return announced.has_value();
  }));

  const std::string bytes = marrowby_lib::testing::read_file(session / "audio.wav");
  ASSERT_GT(bytes.size(), 44u + 32000);  // more than a second
  EXPECT_EQ(u32_at(bytes, 4), bytes.size() - 8);
  EXPECT_EQ(u32_at(bytes, 40), bytes.size() - 44);
  const uint64_t file_ms = marrowby_lib::audio::elapsed_ms((bytes.size() - 44) / 2,
                                                           started->channels, started->sample_rate);
  const auto idle = rec::recording_state(state);
  EXPECT_FALSE(idle.is_recording);
  EXPECT_EQ(idle.elapsed_ms, file_ms);
  const std::string words = "Recording stopped: the disk is full — the first " +
                            fmt::format("{}:{:02}", file_ms / 60000, file_ms / 1000 % 60) +
                            " are saved";
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ((*announced)["message"], words);
    EXPECT_EQ((*announced)["elapsed_ms"], file_ms);
  }
  EXPECT_EQ(rec::stop_recording(state).error(), words);
  const auto samples = wav_samples(session / "audio.wav");
  int32_t peak = 0;
  for (int32_t s : samples) peak = std::max(peak, std::abs(s));
  EXPECT_GT(peak, 1000) << "the tone reached the file";
}

}  // namespace
