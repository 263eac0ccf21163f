// Audio import through FFmpeg of real files made by sox and FFmpeg's encoders, the exact mixdown,
// the archiving of the previous audio, the guards of the command, and the session audio
// information.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "audio/import/import_audio.h"
#include "audio/session_audio.h"
#include "recorder_fixture.h"

namespace {

using namespace marrowby_lib::audio::testing;
namespace imp = marrowby_lib::audio::import;
using marrowby_lib::state::Activity;
using marrowby_lib::testing::read_file;
using marrowby_lib::testing::write_file;

void run(const std::string& command) {
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << "failed: " << command;
}

std::string le16(uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string le32(uint32_t v) {
  return le16(static_cast<uint16_t>(v & 0xFFFF)) + le16(static_cast<uint16_t>(v >> 16));
}

// A WAV file whose "fmt " chunk names `format` (1 PCM, 3 float, 0x674f Ogg Vorbis, …), holding
// `data` as its samples.
std::string wav_of(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits,
                   const std::string& data) {
  const uint16_t block = static_cast<uint16_t>(channels * std::max(bits / 8, 1));
  const std::string fmt =
      le16(format) + le16(channels) + le32(rate) + le32(rate * block) + le16(block) + le16(bits);
  const std::string body =
      "WAVEfmt " + le32(16) + fmt + "data" + le32(static_cast<uint32_t>(data.size())) + data;
  return "RIFF" + le32(static_cast<uint32_t>(body.size())) + body;
}

// A 32-bit float WAV file of interleaved samples.
std::string float_wav(uint16_t channels, uint32_t rate, const std::vector<float>& samples) {
  std::string data;
  for (float f : samples) {
    char b[4];
    std::memcpy(b, &f, 4);
    data.append(b, 4);
  }
  return wav_of(3, channels, rate, 32, data);
}

constexpr auto kArchiveTime = std::chrono::sys_days{std::chrono::year{2025} / 3 / 2} +
                              std::chrono::hours{14} + std::chrono::minutes{7} +
                              std::chrono::seconds{9};

class ImportTest : public RecorderTest {
 protected:
  // Two seconds of a 440 Hz tone in every container and codec the import must read, made once.
  static void SetUpTestSuite() {
    sources_ = new marrowby_lib::testing::TempDir();
    const auto d = sources_->path().string();
    const std::string tone =
        "ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=2:sample_rate=48000 ";
    run("sox -n -r 44100 -c 2 -b 16 " + d + "/tone.wav synth 2.0 sine 440");
    run("sox -n -r 48000 -c 1 " + d + "/tone.flac synth 2.0 sine 440");
    run(tone + "-c:a libvorbis -ar 44100 -ac 2 " + d + "/tone.ogg");
    run(tone + "-c:a libmp3lame -ar 44100 " + d + "/tone.mp3");
    run(tone + "-c:a aac -ar 48000 " + d + "/tone.m4a");
    run(tone + "-c:a alac -ar 44100 " + d + "/tone_alac.m4a");
    run(tone + "-c:a flac -ar 32000 " + d + "/tone.mkv");
    run(tone + "-c:a libopus -ar 48000 " + d + "/tone.webm");
    run(tone + "-c:a adpcm_ima_wav -ar 22050 " + d + "/tone_adpcm.wav");
  }
  static void TearDownTestSuite() {
    delete sources_;
    sources_ = nullptr;
  }
  static std::filesystem::path source(const std::string& name) { return sources_->path() / name; }

  std::expected<imp::ImportAudioReport, std::string> import(const std::filesystem::path& src) {
    return imp::import_audio(state_, src.string());
  }
  // Whether the session registry holds an import into `dir`.
  bool importing(const std::filesystem::path& dir) const {
    return state_.activities->runs(Activity::import, dir);
  }

  static inline marrowby_lib::testing::TempDir* sources_ = nullptr;
};

TEST_F(ImportTest, EveryFormatDecodesToItsDurationAndRate) {
  struct Case {
    const char* file;
    uint32_t rate;
    int tolerance_ms;  // lossy codecs may keep a little of their padding
  };
  const std::vector<Case> cases = {
      {"tone.wav", 44100, 0},  {"tone.flac", 48000, 0},  {"tone.ogg", 44100, 30},
      {"tone.mp3", 44100, 30}, {"tone.m4a", 48000, 30},  {"tone_alac.m4a", 44100, 0},
      {"tone.mkv", 32000, 0},  {"tone.webm", 48000, 30}, {"tone_adpcm.wav", 22050, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto report = imp::import_into(session_, source(c.file));
    ASSERT_TRUE(report) << report.error().joined();
    EXPECT_EQ(report->sample_rate, c.rate);
    EXPECT_NEAR(static_cast<double>(report->duration_ms), 2000.0, c.tolerance_ms);
    auto wav = marrowby_lib::audio::wav::WavReader::open(audio_path());
    ASSERT_TRUE(wav);
    EXPECT_EQ(wav->spec(),
              (marrowby_lib::audio::wav::WavSpec{.channels = 1, .sample_rate = c.rate}));
    EXPECT_EQ(marrowby_lib::audio::elapsed_ms(wav->total_samples(), 1, c.rate),
              report->duration_ms);
    // A 440 Hz tone at full scale from sox, at 1/8 of it from FFmpeg's generator.
    int32_t peak = 0;
    while (auto s = wav->next_int()) peak = std::max(peak, std::abs(*s));
    EXPECT_GT(peak, 2000);
    EXPECT_FALSE(std::filesystem::exists(session_ / imp::kScratchFileName));
  }
}

// Encoders pad their first and last frames; where the container declares the real start and end
// (edit lists in MP4, the segment duration in Matroska, granule positions in Ogg, the gapless
// headers of MP3), a 10.000 s source comes back as exactly 10,000 ms, and in phase from its first
// sample.
TEST_F(ImportTest, PaddingTheContainerDeclaresIsTrimmed) {
  struct Case {
    const char* codec;
    const char* file;
    uint32_t rate;
  };
  const std::vector<Case> cases = {
      {"aac", "ten_aac48.m4a", 48000},
      {"aac", "ten_aac44.mp4", 44100},
      {"libvorbis", "ten_vorbis44.mkv", 44100},
      {"libvorbis", "ten_vorbis48.webm", 48000},
      {"libvorbis", "ten_vorbis.ogg", 44100},
      {"libmp3lame", "ten.mp3", 44100},
      {"libopus", "ten_opus.mkv", 48000},
      {"alac", "ten_alac.m4a", 44100},
      {"flac", "ten.flac", 32000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string rate = std::to_string(c.rate);
    run("ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=10:sample_rate=" + rate +
        " -c:a " + c.codec + " -ar " + rate + " " + source(c.file).string());
    auto report = imp::import_into(session_, source(c.file));
    ASSERT_TRUE(report) << report.error().joined();
    EXPECT_EQ(report->duration_ms, 10000u);
    // The tone starts at phase 0: kept priming would shift it by a frame's length.
    const auto samples = wav_samples(audio_path());
    ASSERT_GT(samples.size(), c.rate / 2);
    double dot = 0, energy = 0, ref = 0;
    for (size_t k = c.rate / 10; k < c.rate / 10 + 4096; ++k) {
      const double expected = std::sin(2 * M_PI * 440.0 * static_cast<double>(k) / c.rate);
      dot += samples[k] * expected;
      energy += static_cast<double>(samples[k]) * samples[k];
      ref += expected * expected;
    }
    EXPECT_GT(dot / std::sqrt(energy * ref), 0.95);
  }
}

TEST_F(ImportTest, MixdownIsTheMeanOfTheChannelsScaledBy32767) {
  write_file(source("stereo.wav"),
             float_wav(2, 8000, {1.0f, 1.0f, 0.5f, -0.5f, 1.0f, 0.0f, -1.0f, -1.0f, 2.0f, 2.0f}));
  auto report = imp::import_into(session_, source("stereo.wav"));
  ASSERT_TRUE(report) << report.error().joined();
  EXPECT_EQ(wav_samples(audio_path()), (std::vector<int32_t>{32767, 0, 16383, -32767, 32767}));

  // 16-bit input is divided by 32768 and multiplied by 32767: not bit for bit.
  write_wav(source("mono16.wav"), 1, 8000, {32767, 16384, -32768, 0, -1});
  report = imp::import_into(session_, source("mono16.wav"));
  ASSERT_TRUE(report) << report.error().joined();
  EXPECT_EQ(wav_samples(audio_path()), (std::vector<int32_t>{32766, 16383, -32767, 0, 0}));
  EXPECT_EQ(report->duration_ms, 0u);  // 5 frames at 8 kHz
}

TEST_F(ImportTest, PreviousRecordingIsArchivedAndReported) {
  state_.clock = std::make_shared<marrowby_lib::common::FixedClock>(kArchiveTime);
  marrowby_lib::testing::ScopedTimeZone tz("UTC");
  write_wav(audio_path(), 2, 48000, {1, 2, 3, 4});
  const std::string take = read_file(audio_path());

  auto report = import(source("tone.flac"));
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(
      report->to_json().dump(),
      R"({"duration_ms":2000,"sample_rate":48000,"archived_previous":"audio_20250302_140709.wav",)"
      R"("undecoded_ms":0})");
  EXPECT_EQ(read_file(session_ / "audio_20250302_140709.wav"), take);

  const auto events = events_of(session_);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(
      marrowby_lib::events::to_line(events[0]),
      R"({"archived_previous":"audio_20250302_140709.wav","duration_ms":2000,"source":"tone.flac","t":"audio_import","timestamp_ms":0})");
  // The recorder's idle state reports the imported audio.
  EXPECT_EQ(rec::recording_state(state_), (rec::RecordingState{false, false, 2000, 48000, 1}));
  EXPECT_EQ(rec::current_time_ms(state_), 2000u);

  // A second import in the same second keeps the first archive.
  report = import(source("tone.wav"));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->archived_previous, "audio_20250302_140709_1.wav");
  EXPECT_EQ(read_file(session_ / "audio_20250302_140709.wav"), take);
}

TEST_F(ImportTest, SourceNameThatIsNotUtf8IsLoggedWithReplacementCharacters) {
  const auto odd = sources_->path() / "lecture\xff.flac";
  std::filesystem::copy_file(source("tone.flac"), odd);
  auto report = import(odd);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(events_of(session_)[0]["source"], "lecture\xEF\xBF\xBD.flac");
  // A cut-off sequence is one replacement character, as everywhere else in the program (the
  // JSON writer's repair), not one per byte.
  const auto cut = sources_->path() / "talk\xE2\x82.flac";
  std::filesystem::copy_file(source("tone.flac"), cut);
  ASSERT_TRUE(import(cut));
  EXPECT_EQ(events_of(session_)[1]["source"], "talk\xEF\xBF\xBD.flac");
  auto folderless = import(std::filesystem::path(source("tone.flac").string() + "/"));
  ASSERT_FALSE(folderless);  // a path ending in a slash names no file
}

TEST_F(ImportTest, HeaderOnlyAudioIsReplacedWithoutArchive) {
  write_wav(audio_path(), 1, 16000, {});
  auto report = import(source("tone.flac"));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->archived_previous, std::nullopt);
  EXPECT_EQ(report->to_json()["archived_previous"], nullptr);
  EXPECT_EQ(audio_files(session_), (std::vector<std::string>{"audio.wav"}));
  EXPECT_EQ(events_of(session_)[0]["archived_previous"], nullptr);
}

TEST_F(ImportTest, UnreadableSourcesFailAndLeaveTheAudioAlone) {
  write_wav(audio_path(), 1, 16000, {1, 2, 3});
  const std::string before = read_file(audio_path());
  write_file(source("notes.mp3"), "These are my lecture notes, not an MP3 file.\n");
  std::filesystem::create_directories(source("folder.wav"));

  auto text = import(source("notes.mp3"));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().rfind("unsupported or unreadable audio file (", 0), 0u) << text.error();
  EXPECT_EQ(text.error().back(), ')');
  auto folder = import(source("folder.wav"));
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "file not found: " + source("folder.wav").string());
  auto missing = import(source("missing.flac"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "file not found: " + source("missing.flac").string());

  EXPECT_EQ(read_file(audio_path()), before);
  EXPECT_EQ(audio_files(session_), (std::vector<std::string>{"audio.wav"}));
  EXPECT_FALSE(std::filesystem::exists(session_ / "events.jsonl"));
}

TEST_F(ImportTest, NoAudioTrackAnUnreadableCodecAndNothingDecoded) {
  const auto d = sources_->path().string();
  run("ffmpeg -v error -y -f lavfi -i color=c=black:s=32x32:d=1 -c:v mpeg4 " + d + "/video.mkv");
  auto video = imp::import_into(session_, source("video.mkv"));
  ASSERT_FALSE(video);
  EXPECT_EQ(video.error().joined(), "the file has no audio track");
  // An audio track there, in a codec FFmpeg cannot decode: a WAV file holding Ogg Vorbis.
  std::string packets;
  for (int i = 0; i < 4000; ++i) packets += static_cast<char>(i * 37);
  write_file(source("vorbis.wav"), wav_of(0x674f, 1, 16000, 0, packets));
  auto vorbis = imp::import_into(session_, source("vorbis.wav"));
  ASSERT_FALSE(vorbis);
  EXPECT_EQ(vorbis.error().joined(),
            "unsupported audio codec (the audio track's codec, format 0x674f, cannot be read)");
  write_file(source("empty.wav"), float_wav(1, 8000, {}));
  auto empty = imp::import_into(session_, source("empty.wav"));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().joined(), "no audio could be decoded from the file");
  EXPECT_TRUE(audio_files(session_).empty());
}

TEST_F(ImportTest, CorruptPacketInTheMiddleIsSkipped) {
  std::string mp3 = read_file(source("tone.mp3"));
  for (size_t i = mp3.size() / 2; i < mp3.size() / 2 + 400; ++i)
    mp3[i] = static_cast<char>(i * 131);
  write_file(source("damaged.mp3"), mp3);
  auto report = imp::import_into(session_, source("damaged.mp3"));
  ASSERT_TRUE(report) << report.error().joined();
  EXPECT_NEAR(static_cast<double>(report->duration_ms), 2000.0, 200.0);
}

// A file that decodes only in part: what was read is imported and the rest said, or, where
// hardly anything could be read, the import is refused in words and the session keeps its audio.
TEST_F(ImportTest, AFileReadOnlyInPartSaysHowMuchOrIsRefused) {
  const auto d = sources_->path().string();
  // 9.8 s of Ogg Vorbis packets in a WAV file, as FFmpeg writes one.
  run("ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=9.8:sample_rate=16000 "
      "-c:a libvorbis " +
      d + "/vorbis-in.wav");
  // Ten seconds of 16-bit mono PCM, then cut short at 40 % and at 4 % of its samples.
  run("sox -n -r 16000 -c 1 -b 16 " + d + "/ten.wav synth 10.0 sine 440");
  const std::string ten = read_file(source("ten.wav"));
  const size_t samples = (ten.size() - 44) / 2;
  write_file(source("cut40.wav"), ten.substr(0, 44 + samples * 4 / 10 * 2));
  write_file(source("cut4.wav"), ten.substr(0, 44 + samples * 4 / 100 * 2));
  // Ten seconds of MP3 with a third of its middle overwritten.
  run("ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=10:sample_rate=44100 "
      "-c:a libmp3lame " +
      d + "/ten.mp3");
  std::string mp3 = read_file(source("ten.mp3"));
  for (size_t i = mp3.size() / 3; i < mp3.size() * 2 / 3; ++i) mp3[i] = static_cast<char>(i * 131);
  write_file(source("damaged-ten.mp3"), mp3);

  write_wav(audio_path(), 1, 16000, {1, 2, 3});
  const std::string before = read_file(audio_path());
  // Refused, the session's audio as it was: the Vorbis packets decode to nothing or next to it
  // (as the decoder of the machine takes them), and of the file cut at 4 % only that was read.
  auto vorbis = import(source("vorbis-in.wav"));
  ASSERT_FALSE(vorbis) << "imported " << vorbis->duration_ms << " ms";
  EXPECT_TRUE(vorbis.error() == "no audio could be decoded from the file" ||
              (vorbis.error().starts_with("only ") &&
               vorbis.error().find(" of the 9.8 s in the file") != std::string::npos))
      << vorbis.error();
  auto cut4 = import(source("cut4.wav"));
  ASSERT_FALSE(cut4) << "imported " << cut4->duration_ms << " ms";
  EXPECT_EQ(cut4.error(),
            "only 400 ms of the 10.0 s in the file could be decoded; the rest could not be read "
            "(it is damaged, or its audio is in a form this program does not read)");
  EXPECT_EQ(read_file(audio_path()), before);
  EXPECT_EQ(audio_files(session_), (std::vector<std::string>{"audio.wav"}));

  auto cut = import(source("cut40.wav"));
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_NEAR(static_cast<double>(cut->duration_ms), 4000.0, 10.0);
  EXPECT_NEAR(static_cast<double>(cut->undecoded_ms), 6000.0, 10.0);
  EXPECT_NE(cut->to_json().dump().find(R"("undecoded_ms":)"), std::string::npos);

  auto damaged = import(source("damaged-ten.mp3"));
  ASSERT_TRUE(damaged) << damaged.error();
  EXPECT_GT(damaged->undecoded_ms, 1000u) << "read " << damaged->duration_ms << " ms";
  EXPECT_NEAR(static_cast<double>(damaged->duration_ms + damaged->undecoded_ms), 10000.0, 300.0);

  // A file read whole says nothing was left out.
  auto whole = import(source("ten.wav"));
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->duration_ms, 10000u);
  EXPECT_EQ(whole->undecoded_ms, 0u);
}

TEST_F(ImportTest, GuardsRefuseBeforeAnythingChanges) {
  write_wav(audio_path(), 1, 16000, {1, 2, 3});
  const std::string before = read_file(audio_path());

  state_.session->clear();
  EXPECT_EQ(import(source("tone.flac")).error(), "no active session");
  state_.session->set_active(session_);

  ASSERT_TRUE(rec::start_recording(state_, false));
  EXPECT_EQ(import(source("tone.flac")).error(), "Stop recording before uploading audio.");
  ASSERT_TRUE(rec::stop_recording(state_));
  const std::string recorded = read_file(audio_path());

  {
    // A transcription registered in the session registry, of this session or another: the words
    // say which.
    const std::pair<std::filesystem::path, std::string_view> jobs[] = {
        {session_, marrowby_lib::state::kTranscriptionReadsAudio},
        {tmp_.path() / "Course" / "session-2",
         marrowby_lib::state::kTranscriptionOfAnotherSession}};
    for (const auto& [dir, words] : jobs) {
      const auto job = state_.activities->begin(Activity::transcription, dir);
      ASSERT_TRUE(job);
      EXPECT_EQ(import(source("tone.flac")).error(), words);
    }
  }
  {
    const auto running = state_.activities->begin(Activity::import, session_);
    ASSERT_TRUE(running);
    EXPECT_EQ(import(source("tone.flac")).error(),
              "An audio import into this session is already running.");
    EXPECT_TRUE(importing(session_));
  }
  EXPECT_EQ(read_file(audio_path()), recorded);
  EXPECT_EQ(kinds_of(session_), (std::vector<std::string>{"recording_resume", "recording_stop"}));
  (void)before;
}

// The import's session is registered from before decoding until the import returns, however it
// ends, and no scratch file outlives a failed import. The transcription probe is looked at twice,
// before decoding and after it (the scratch file written); at both looks the registration is there,
// and a second import and a take into the session are refused.
TEST_F(ImportTest, TheSessionIsRegisteredForAsLongAsTheImportRuns) {
  struct Look {
    bool registered = false;
    bool scratch_written = false;
    std::string second_import;  // its error, or "" when it went ahead
    std::string take;           // likewise
  };
  std::vector<Look> looks;
  auto report = imp::import_audio(state_, source("tone.flac").string(), [&] {
    Look look;
    look.registered = importing(session_);
    look.scratch_written = std::filesystem::exists(session_ / imp::kScratchFileName);
    auto second = imp::import_audio(state_, source("tone.wav").string());
    if (!second) look.second_import = second.error();
    auto take = rec::start_recording(state_, false);
    if (take) {
      (void)rec::stop_recording(state_);
    } else {
      look.take = take.error();
    }
    looks.push_back(look);
  });
  ASSERT_TRUE(report) << report.error();
  EXPECT_FALSE(importing(session_));
  ASSERT_EQ(looks.size(), 2u);
  for (size_t i = 0; i < looks.size(); ++i) {
    SCOPED_TRACE(i == 0 ? "before decoding" : "after decoding");
    EXPECT_TRUE(looks[i].registered);
    EXPECT_EQ(looks[i].scratch_written, i == 1);
    EXPECT_EQ(looks[i].second_import, "An audio import into this session is already running.");
    EXPECT_EQ(looks[i].take,
              "An audio import is replacing this session's audio — wait for it to finish.");
  }
  EXPECT_EQ(kinds_of(session_), (std::vector<std::string>{"audio_import"}));

  write_file(source("not_audio.mp3"), "plain text");
  const auto other = tmp_.path() / "Course" / "session-2";
  struct Ending {
    const char* name;
    std::filesystem::path source;
    std::function<void(int look)> at_look;  // looks count from 1
    std::string error_start;
  };
  marrowby_lib::state::SessionActivities::Lease job;
  const std::vector<Ending> endings = {
      {"a transcription of another session starts meanwhile", source("tone.flac"),
       [&](int n) {
         if (n == 2) job = state_.activities->begin(Activity::transcription, other);
       },
       std::string(marrowby_lib::state::kTranscriptionOfAnotherSession)},
      {"the source cannot be decoded", source("not_audio.mp3"), [](int) {},
       "unsupported or unreadable audio file"},
      {"the import throws", source("tone.flac"),
       [](int n) {
         if (n > 1) throw std::runtime_error("look failed");
       },
       "import task failed: look failed"},
  };
  for (const auto& e : endings) {
    SCOPED_TRACE(e.name);
    int n = 0;
    bool registered_throughout = true;
    auto r = imp::import_audio(state_, e.source.string(), [&] {
      registered_throughout = registered_throughout && importing(session_);
      e.at_look(++n);
    });
    job.end();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(e.error_start)) << r.error();
    EXPECT_GE(n, 1);
    EXPECT_TRUE(registered_throughout);
    EXPECT_FALSE(importing(session_));
    EXPECT_FALSE(std::filesystem::exists(session_ / imp::kScratchFileName));
  }
  // Nothing is left behind that would refuse the next import.
  EXPECT_TRUE(import(source("tone.wav")));
}

// What began beside the import while it decoded is held against it before the swap, by the session
// registry's table: a transcription of another session stops it there, in words that say so, and
// so does a take anywhere; a transcription of this session could not begin beside it.
TEST_F(ImportTest, WhatBeganDuringTheImportIsHeldAgainstItBeforeTheSwap) {
  write_wav(audio_path(), 1, 16000, {1, 2, 3});
  const std::string before = read_file(audio_path());
  const auto other = tmp_.path() / "Course" / "session-2";
  struct Case {
    const char* what;
    Activity activity;
    std::filesystem::path folder;
    bool granted;         // whether it may begin beside the import
    std::string refusal;  // the import's answer; empty: it goes through
  };
  const Case cases[] = {
      {"a transcription of another session", Activity::transcription, other, true,
       std::string(marrowby_lib::state::kTranscriptionOfAnotherSession)},
      {"a transcription of this session", Activity::transcription, session_, false, ""},
      {"a take in another session", Activity::take, other, true,
       std::string(marrowby_lib::state::kStopRecordingBeforeImport)},
      {"documents added to this session", Activity::documents, session_, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_wav(audio_path(), 1, 16000, {1, 2, 3});
    for (const auto& name : audio_files(session_))
      if (name != "audio.wav") std::filesystem::remove(session_ / name);
    int looks = 0;
    marrowby_lib::state::SessionActivities::Lease began;
    auto report = imp::import_audio(state_, source("tone.flac").string(), [&] {
      if (++looks == 2) began = state_.activities->begin(c.activity, c.folder);
    });
    EXPECT_EQ(static_cast<bool>(began), c.granted) << began.refusal();
    began.end();
    if (c.refusal.empty()) {
      EXPECT_TRUE(report) << report.error();
      continue;
    }
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error(), c.refusal);
    EXPECT_EQ(read_file(audio_path()), before);
    EXPECT_EQ(audio_files(session_), (std::vector<std::string>{"audio.wav"}));
  }
}

// The import fails at its last step, moving the new audio into place (here its scratch file is gone
// by then): the earlier take is back as audio.wav, not left under its archive name.
TEST_F(ImportTest, AFailedFinalMovePutsTheEarlierTakeBack) {
  write_wav(audio_path(), 1, 16000, {1, 2, 3});
  const std::string before = read_file(audio_path());
  auto report = imp::import_into(session_, source("tone.flac"), [&] {
    fs::remove(session_ / imp::kScratchFileName);
    return std::string_view();
  });
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().joined(),
            "moving the new audio into audio.wav: No such file or directory (os error 2)");
  EXPECT_EQ(audio_files(session_), (std::vector<std::string>{"audio.wav"}));
  EXPECT_EQ(read_file(audio_path()), before);
}

// Links planted in the library carry no import out of it: the new audio is neither decoded into a
// linked scratch file or folder nor moved over a linked audio.wav, and the reply names the link.
TEST_F(ImportTest, LinksInTheSessionCarryNoImportOutOfIt) {
  marrowby_lib::testing::TempHome home;
  marrowby_lib::testing::TempDir outside;
  const std::filesystem::path root = home.library_root();
  auto cases = plant_links(root, outside.path());
  const auto scratch_linked = root / "Course" / "scratch-linked";
  std::filesystem::create_directories(scratch_linked);
  std::filesystem::create_symlink(outside.path() / "audio.wav",
                                  scratch_linked / imp::kScratchFileName);
  cases.push_back(
      {"scratch file links out", scratch_linked, scratch_linked / imp::kScratchFileName});
  const auto outside_before = marrowby_lib::testing::snapshot(outside.path());
  const auto library_before = marrowby_lib::testing::snapshot(root);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state_.session->set_active(c.session);
    // A linked audio.wav is met at the swap, any other link when the first decoded audio is kept.
    const std::string step = c.refused.filename() == "audio.wav"
                                 ? "moving the new audio into audio.wav: "
                                 : "creating the imported WAV: ";
    auto report = import(source("tone.flac"));
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error(), step + c.refused.string() + ": symbolic link not followed");
    EXPECT_FALSE(importing(c.session));
  }
  EXPECT_EQ(marrowby_lib::testing::snapshot(outside.path()), outside_before);
  EXPECT_EQ(marrowby_lib::testing::snapshot(root), library_before);
}

TEST_F(ImportTest, ImportLogsIntoTheSessionItStartedIn) {
  // The session is copied when the import begins; opening another one meanwhile changes nothing.
  const auto other = tmp_.path() / "Course" / "session-2";
  std::filesystem::create_directories(other);
  auto report = imp::import_audio(state_, source("tone.flac").string(),
                                  [&] { state_.session->set_active(other); });
  ASSERT_TRUE(report);
  EXPECT_EQ(kinds_of(session_), (std::vector<std::string>{"audio_import"}));
  EXPECT_TRUE(std::filesystem::exists(audio_path()));
  EXPECT_FALSE(std::filesystem::exists(other / "events.jsonl"));
}

TEST_F(ImportTest, RecordingAfterImportContinuesOnlyOnAMatchingDevice) {
  ASSERT_TRUE(import(source("tone.flac")));  // mono, 48 kHz, 2000 ms
  device().config = {.channels = 1,
                     .sample_rate = 48000,
                     .sample_format = marrowby_lib::audio::host::SampleFormat::I16};
  auto cont = rec::start_recording(state_, false);
  ASSERT_TRUE(cont) << cont.error();
  EXPECT_EQ(cont->elapsed_ms, 2000u);
  ASSERT_TRUE(rec::stop_recording(state_));

  device().config = {.channels = 2,
                     .sample_rate = 48000,
                     .sample_format = marrowby_lib::audio::host::SampleFormat::I16};
  auto fresh = rec::start_recording(state_, false);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->elapsed_ms, 0u);
  ASSERT_TRUE(rec::stop_recording(state_));
  EXPECT_EQ(audio_files(session_).size(), 2u);
  EXPECT_EQ(kinds_of(session_),
            (std::vector<std::string>{"audio_import", "recording_resume", "recording_stop",
                                      "recording_start", "recording_stop"}));
}

TEST_F(ImportTest, AudioInfoReadsTheHeaderAndTheSizeIndependently) {
  state_.session->clear();
  EXPECT_EQ(imp::audio_info(state_).error(), "no active session");
  state_.session->set_active(session_);

  auto info = [&] {
    auto i = imp::audio_info(state_);
    EXPECT_TRUE(i);
    return i ? i->to_json().dump() : std::string();
  };
  EXPECT_EQ(info(), R"({"exists":false,"duration_ms":0,"sample_rate":0,"channels":0})");
  write_wav(audio_path(), 2, 44100, {});
  EXPECT_EQ(info(), R"({"exists":false,"duration_ms":0,"sample_rate":44100,"channels":2})");
  write_file(audio_path(), std::string(100, 'x'));
  EXPECT_EQ(info(), R"({"exists":true,"duration_ms":0,"sample_rate":0,"channels":0})");
  write_wav(audio_path(), 2, 8000, std::vector<int16_t>(8002, 1));  // 4001 frames
  EXPECT_EQ(info(), R"({"exists":true,"duration_ms":500,"sample_rate":8000,"channels":2})");
}

// The page asks for the audio information on every session open: a link in the place of
// audio.wav (to a recording outside the library, or to the zero device) or a FIFO or device there
// is no audio, and answers at once.
TEST_F(ImportTest, AudioInfoNeverReadsThroughALinkOrASpecialFile) {
  state_.session->set_active(session_);
  marrowby_lib::testing::TempDir outside;
  const auto outside_take = outside.path() / "take.wav";
  write_wav(outside_take, 1, 8000, std::vector<int16_t>(8000, 3));
  const auto outside_before = marrowby_lib::testing::snapshot(outside.path());
  for (const auto& entry : marrowby_lib::testing::hostile_entries()) {
    SCOPED_TRACE(entry.what);
    std::filesystem::remove(audio_path());
    if (!entry.plant(audio_path(), outside_take)) continue;
    auto answer = marrowby_lib::testing::run_in_child([&] {
      auto i = imp::audio_info(state_);
      return i ? i->to_json().dump() : i.error();
    });
    ASSERT_TRUE(answer) << "audio_info waited on the planted entry";
    EXPECT_EQ(*answer, R"({"exists":false,"duration_ms":0,"sample_rate":0,"channels":0})");
  }
  std::filesystem::remove(audio_path());
  EXPECT_EQ(marrowby_lib::testing::snapshot(outside.path()), outside_before);
}

}  // namespace
