// The local run with a scripted engine: chunking, time arithmetic, progress, cancellation and the
// failure messages, exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "test_support.h"
#include "testing/fixtures.h"
#include "transcription/whisper/model.h"
#include "transcription/whisper/whisper.h"

namespace {

namespace fs = std::filesystem;
namespace whisper = marrowby_lib::transcription::whisper;
using nlohmann::json;
using transcription_test::EventRecorder;
using transcription_test::pcm16_wav;
using transcription_test::read_lines;
using transcription_test::ScopedEnv;
using transcription_test::ScriptedEngine;
using transcription_test::seg;
using transcription_test::WavBytes;
using transcription_test::write_bytes;

// Gives each test a temporary library with one session and a placeholder model, and calls run_with
// directly with a scripted engine, so no real decoding takes place. A test writes audio.wav, fills
// engine.script with one entry per expected chunk, calls run() and then compares what the engine,
// the recorder and events.jsonl received. Members are public because the lambdas in the failure
// table reach into the fixture from outside.
class WhisperRunTest : public ::testing::Test {
 public:
  void SetUp() override {
    session = home.library_root() / "Biology" / "s1";
    fs::create_directories(session);
    model_dir = home.library_root() / ".models";
    // The content is not a real model; the file has to exist because the run looks for one before
    // it loads anything.
    write_bytes(model_dir / "ggml-base.en.bin", "model");
  }

  void write_audio(const std::string& bytes) { write_bytes(session / "audio.wav", bytes); }

  // Passes no job target, so the run reads audio.wav and its transcript lines carry no take or run
  // key.
  std::expected<void, marrowby_lib::transcription::ErrorChain> run() {
    return whisper::run_with(engine, recorder.handle(), session, cancel);
  }

  std::vector<json> progress() const { return recorder.payloads(whisper::kProgressEvent); }
  std::vector<std::string> lines() const { return read_lines(session / "events.jsonl"); }

  // The expected payload of one progress event; times are in milliseconds of audio, not of elapsed
  // work.
  static json p(uint64_t current, uint64_t total, bool done) {
    return json{{"current_ms", current}, {"done", done}, {"total_ms", total}};
  }

  marrowby_lib::testing::TempHome home;
  // Keeps a model path set in the developer's environment from replacing the one in the temporary
  // library.
  ScopedEnv no_env{whisper::model::kModelEnvVar, std::nullopt};
  fs::path session;
  fs::path model_dir;
  ScriptedEngine engine;
  EventRecorder recorder;
  // run_with gets this flag by reference, so an engine hook can set it while the run is under way.
  std::atomic<bool> cancel{false};
};

TEST_F(WhisperRunTest, ThirtySecondsAreOneChunkWithThreeProgressEvents) {
  write_audio(pcm16_wav(16000, 1, 480'000));
  engine.script = {{.segments = {seg(0, 420, "  Hello there.\n")}}};

  ASSERT_TRUE(run());

  // 480,000 samples at 16 kHz are exactly 30 s: a full chunk must not be followed by an empty
  // second one.
  EXPECT_EQ(engine.chunk_sizes, std::vector<size_t>{480'000});
  EXPECT_EQ(engine.loaded_path, (model_dir / "ggml-base.en.bin").string());
  EXPECT_EQ(engine.thread_counts,
            std::vector<int32_t>{std::min(whisper::num_cpus_safe(), whisper::kMaxDecodeThreads)});
  // One event before the first chunk, one after it, and a last one that repeats the position with
  // done set.
  EXPECT_EQ(progress(),
            (std::vector<json>{p(0, 30000, false), p(30000, 30000, false), p(30000, 30000, true)}));
  // The engine counts in 10 ms units, so 420 becomes 4200 ms. The text loses its outer spaces and
  // newline, and the whole line is compared as a string, which also fixes the key order.
  EXPECT_EQ(
      lines(),
      std::vector<std::string>{
          R"({"end_ms":4200,"source":"whisper","t":"transcript","text":"Hello there.","timestamp_ms":0})"});
}

// The count follows the cores up to 8 and never falls below 1: 9 cores give 8 threads, and a count
// of 0 or -3 gives 1.
TEST(WhisperDecodeThreads, OneACoreWithinABound) {
  for (const auto& [cores, threads] : std::vector<std::pair<int32_t, int32_t>>{
           {1, 1}, {2, 2}, {8, 8}, {9, 8}, {16, 8}, {128, 8}, {0, 1}, {-3, 1}}) {
    EXPECT_EQ(whisper::decode_threads(cores), threads) << cores << " cores";
  }
}

TEST_F(WhisperRunTest, ChunkOffsetsSegmentTimesAndSkippedSegments) {
  // 65 s: chunks of 30 s, 30 s and 5 s. The second chunk fails and is skipped; its offset still
  // counts, and it reports no progress.
  write_audio(pcm16_wav(16000, 1, 1'040'000));
  // One entry per chunk. The first mixes usable segments with a blank one and one without text;
  // the third has an end before its start and times too large to convert.
  engine.script = {
      {.segments = {seg(-7, 100, " first "), seg(100, 200, " \t "), std::nullopt,
                    seg(200, 250, "second")}},
      {.error = "decoder exploded"},
      {.segments = {seg(150, 9, "late"), seg(INT64_MAX, INT64_MAX, "far")}},
  };

  ASSERT_TRUE(run());

  EXPECT_EQ(engine.chunk_sizes, (std::vector<size_t>{480'000, 480'000, 80'000}));
  // The step to 60000 is absent because the second chunk failed; the third then reports the full
  // length.
  EXPECT_EQ(progress(), (std::vector<json>{p(0, 65000, false), p(30000, 65000, false),
                                           p(65000, 65000, false), p(65000, 65000, true)}));
  std::vector<json> got;
  for (const auto& l : lines()) got.push_back(json::parse(l));
  const uint64_t max = UINT64_MAX;
  // Two lines come from the first chunk and two from the third; the blank and the missing text
  // leave no line.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0]["timestamp_ms"], 0u);  // negative start counts as 0
  EXPECT_EQ(got[0]["end_ms"], 1000u);
  EXPECT_EQ(got[0]["text"], "first");
  EXPECT_EQ(got[1]["timestamp_ms"], 2000u);
  EXPECT_EQ(got[2]["timestamp_ms"], 61500u);  // 1.5 s into the third chunk
  // 60000 + 9 * 10. The end is written as the engine gave it, even though it lies before the start
  // of 61500.
  EXPECT_EQ(got[2]["end_ms"], 60090u);
  EXPECT_EQ(got[3]["timestamp_ms"], max);  // saturates
  EXPECT_EQ(got[3]["end_ms"], max);
}

TEST_F(WhisperRunTest, StopDuringSecondChunkKeepsItsLinesAndEndsQuietly) {
  write_audio(pcm16_wav(16000, 1, 1'500'000));  // four chunks
  engine.script = {{.segments = {seg(0, 10, "one")}}, {.segments = {seg(0, 10, "two")}}};
  // Chunk indexes count from 0, so the flag is set at the second of the four chunks.
  engine.on_chunk = [&](size_t i) {
    if (i == 1) cancel.store(true);
  };

  // A cancelled run counts as success, not as an error.
  ASSERT_TRUE(run());

  // The flag stops the run before the third chunk reaches the engine, while the lines of the
  // second are still written.
  EXPECT_EQ(engine.chunk_sizes.size(), 2u);
  EXPECT_EQ(lines().size(), 2u);
  // No final event: the page learns of the stop from the command.
  EXPECT_EQ(progress(), (std::vector<json>{p(0, 93750, false), p(30000, 93750, false),
                                           p(60000, 93750, false)}));
}

TEST_F(WhisperRunTest, OnlyBlankSegmentsFailAfterTheFinalProgress) {
  write_audio(pcm16_wav(16000, 1, 20'000));
  // Three ways to have no usable text: only spaces, no text at all, and bytes that are not valid
  // UTF-8. All three still count in the "3 raw segments" of the message.
  engine.script = {{.segments = {seg(0, 10, "   "), seg(0, 10, std::nullopt),
                                 seg(0, 10, std::string("\xff\xfe"))}}};

  auto r = run();

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outermost(),
            "Whisper finished but produced no usable text. The audio was either silent, "
            "non-speech, or in a language this model doesn't recognize (3 raw segments scanned, "
            "all empty or whitespace). Try a model with broader language coverage, or verify the "
            "recording actually contains speech by playing audio.wav in your system audio "
            "player.");
  // 20,000 samples are 1250 ms. The final event is sent although the run returns an error, so a
  // listener sees done before the failure.
  EXPECT_EQ(progress().back(), p(1250, 1250, true));
  EXPECT_TRUE(lines().empty());
}

TEST_F(WhisperRunTest, StereoAt44100IsAveragedAndResampled) {
  const size_t frames = 44'100;
  std::vector<int16_t> s(frames * 2);
  // Both channels are constant, so resampling cannot change the values and only the averaging
  // shows: (16000 - 6000) / 2 = 5000, about 0.1526 after scaling.
  for (size_t i = 0; i < frames; ++i) {
    s[2 * i] = 16000;
    s[2 * i + 1] = -6000;
  }
  write_audio(WavBytes{.channels = 2, .rate = 44100, .data = transcription_test::pcm16(s)}.build());
  engine.script = {{.segments = {seg(0, 1, "x")}}};

  ASSERT_TRUE(run());

  // 44,100 frames divided by 2.75625, the ratio of 44.1 kHz to 16 kHz, give 16,000 samples.
  ASSERT_EQ(engine.chunk_sizes, std::vector<size_t>{static_cast<size_t>(44'100 / 2.75625)});
  const float expected = (16000.0f / 32767.0f + -6000.0f / 32767.0f) / 2.0f;
  for (float v : engine.chunk_heads[0]) EXPECT_FLOAT_EQ(v, expected);
}

TEST_F(WhisperRunTest, SmallestAcceptedFileIsTranscribed) {
  // 1,024 bytes: 44-byte header and 490 samples.
  const std::string bytes =
      WavBytes{.data = transcription_test::pcm16(std::vector<int16_t>(490, 5))}.build();
  // Guards the test's own arithmetic, 44 + 490 * 2; the failure table below covers the other side
  // of the limit with 1,023 bytes.
  ASSERT_EQ(bytes.size(), 1024u);
  write_audio(bytes);
  engine.script = {{.segments = {seg(0, 3, "tiny")}}};

  ASSERT_TRUE(run());
  EXPECT_EQ(engine.chunk_sizes, std::vector<size_t>{490});
}

// One way for a run to fail. arrange is called after SetUp, so it starts from a valid model and a
// session without audio and changes only what its case needs.
struct FailureCase {
  const char* name;
  std::function<void(WhisperRunTest&)> arrange;
  std::vector<std::string> chain;  // expected messages, outermost first (prefix match for [0] when
                                   // it ends in "*")
};

// Inherits the fixture, so each case gets a fresh home, engine and recorder.
class WhisperRunFailureTest : public WhisperRunTest,
                              public ::testing::WithParamInterface<FailureCase> {};

TEST_P(WhisperRunFailureTest, FailsWithItsMessage) {
  GetParam().arrange(*this);
  auto r = run();
  ASSERT_FALSE(r);
  const auto& want = GetParam().chain;
  // The actual chain may be longer than the expected one but not shorter; stopping here also keeps
  // the loop below from reading past its end.
  ASSERT_GE(r.error().messages.size(), want.size()) << r.error().joined();
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i].ends_with("*")) {
      // The star is cut off before the comparison, so only the text before it has to match.
      EXPECT_TRUE(r.error().messages[i].starts_with(want[i].substr(0, want[i].size() - 1)))
          << r.error().messages[i];
    } else {
      EXPECT_EQ(r.error().messages[i], want[i]);
    }
  }
  // Each of these failures must come before the first progress event and before any chunk reaches
  // the engine, a failed state creation included.
  EXPECT_TRUE(progress().empty());
  EXPECT_TRUE(engine.chunk_sizes.empty());
}

// Files meant to get past the size check hold at least 1,024 bytes: the header-only case reaches
// that with a padding chunk instead of samples. The last argument names each test after its case,
// so names must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Messages, WhisperRunFailureTest,
    ::testing::Values(
        FailureCase{"AudioMissing",
                    [](WhisperRunTest&) {},
                    {"audio.wav not found in session — record something first"}},
        FailureCase{"ModelDoesNotLoad",
                    [](WhisperRunTest& t) {
                      // One second of valid audio, so that only the engine's load error can end
                      // the run.
                      t.write_audio(pcm16_wav(16000, 1, 16000));
                      t.engine.load_error = "bad magic";
                    },
                    {"loading whisper model", "bad magic"}},
        FailureCase{"TooSmall",
                    [](WhisperRunTest& t) { t.write_audio(std::string(1023, 'x')); },
                    {"audio.wav is only 1023 bytes*"}},
        FailureCase{"NotAWav",
                    [](WhisperRunTest& t) { t.write_audio(std::string(2048, 'x')); },
                    {"opening audio.wav", "not a RIFF/WAVE file"}},
        FailureCase{"ZeroChannels",
                    [](WhisperRunTest& t) {
                      // The 2,000 data bytes lift the file above the minimum size; a shorter one
                      // would fail with the size message and never get to the channel check.
                      t.write_audio(
                          WavBytes{.channels = 0, .data = std::string(2000, '\1')}.build());
                    },
                    {"decoding wav", "zero-channel wav"}},
        FailureCase{"ZeroRate",
                    [](WhisperRunTest& t) {
                      t.write_audio(WavBytes{.rate = 0, .data = std::string(2000, '\1')}.build());
                    },
                    {"decoding wav", "zero sample-rate wav"}},
        FailureCase{"HeaderButNoSamples",
                    [](WhisperRunTest& t) { t.write_audio(WavBytes{.pad_chunk = 1200}.build()); },
                    {"audio.wav decoded to zero samples — the file header is present but "
                     "contains no PCM data. The recorder failed to write samples; check the "
                     "system Sound input."}},
        FailureCase{"StateNotCreated",
                    [](WhisperRunTest& t) {
                      t.write_audio(pcm16_wav(16000, 1, 16000));
                      // Loading succeeds in this case; the error arises in the later step, so the
                      // outer message differs from that of a failed load.
                      t.engine.state_error = "out of memory";
                    },
                    {"creating whisper state", "out of memory"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A recording outside the library linked in the place of audio.wav is never transcribed into the
// session's log, and a FIFO or a device there is refused at once; the message names the file.
TEST_F(WhisperRunTest, ALinkOrSpecialFileAtTheAudioIsRefused) {
  marrowby_lib::testing::TempDir outside;
  const fs::path outside_take = outside.path() / "take.wav";
  write_bytes(outside_take, pcm16_wav(16000, 1, 16000));
  const fs::path audio = session / "audio.wav";
  for (const auto& entry : marrowby_lib::testing::hostile_entries()) {
    SCOPED_TRACE(entry.what);
    // Clears the entry planted in the previous round, since each one takes the same path.
    fs::remove(audio);
    // An entry that could not be planted is skipped, not counted as a failure.
    if (!entry.plant(audio, outside_take)) continue;
    // The script would yield a line if the audio were accepted, so a wrongly followed link shows
    // up in the answer and in the log.
    engine.script = {{.segments = {seg(0, 100, "words from outside")}}};
    // Opening a FIFO can block for good; in a child the wait can be detected instead of hanging
    // the suite. The outcome comes back as a string, which is why the checks below use that and
    // the file system, not the engine or recorder.
    auto answer = marrowby_lib::testing::run_in_child([&] {
      auto r = run();
      return r ? std::string("transcribed") : r.error().joined();
    });
    ASSERT_TRUE(answer) << "the run waited on the planted entry";
    EXPECT_EQ(*answer, "opening audio.wav: " + audio.string() + ": " +
                           (entry.is_link ? "symbolic link not followed" : "not a regular file"));
    EXPECT_FALSE(fs::exists(session / "events.jsonl")) << "nothing was transcribed";
  }
}

TEST_F(WhisperRunTest, NoModelNamesTheModelsFolder) {
  // No audio is written either, so this also fixes the order: a missing model is reported ahead of
  // a missing recording.
  fs::remove(model_dir / "ggml-base.en.bin");
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().outermost(),
      "no Whisper model found. Drop a ggml-base.en.bin (or similar) into " + model_dir.string());
  // The engine was never asked to load anything.
  EXPECT_FALSE(engine.loaded_path);
}

TEST(SegmentMs, TenMillisecondUnitsNegativeAndSaturation) {
  EXPECT_EQ(whisper::segment_ms(60000, 150), 61500u);
  EXPECT_EQ(whisper::segment_ms(30000, -1), 30000u);
  // Here the multiplication by 10 overflows; in the next check it is the addition of 10 to the
  // offset. Both stop at the maximum instead of wrapping round to a small time.
  EXPECT_EQ(whisper::segment_ms(0, INT64_MAX), UINT64_MAX);
  EXPECT_EQ(whisper::segment_ms(UINT64_MAX - 5, 1), UINT64_MAX);
}

}  // namespace

namespace {

// An earlier take is transcribed from its own file, kept under its archive name, and its lines
// carry the take and the run they belong to; audio.wav (another take) is not read.
TEST_F(WhisperRunTest, AnEarlierTakeIsReadFromItsOwnFileAndItsLinesNameIt) {
  // The two files differ in length so that the chunk size below tells which one was read.
  write_audio(pcm16_wav(16000, 1, 16'000));                                         // 1 s
  write_bytes(session / "audio_20250304_090000.wav", pcm16_wav(16000, 1, 48'000));  // 3 s
  engine.script = {{.segments = {seg(0, 150, "earlier take")}}};
  const marrowby_lib::transcription::JobTarget target{
      .audio_file = "audio_20250304_090000.wav",
      .stamp = marrowby_lib::events::TranscriptStamp{.take = 1, .run = 4}};

  ASSERT_TRUE(whisper::run_with(engine, recorder.handle(), session, cancel, target));

  EXPECT_EQ(engine.chunk_sizes, std::vector<size_t>{48'000});
  // take and run are copied from the target's stamp, and the end is 150 * 10 ms, counted from the
  // start of the take's own file.
  EXPECT_EQ(lines(), std::vector<std::string>{
                         R"({"end_ms":1500,"run":4,"source":"whisper","t":"transcript","take":1,)"
                         R"("text":"earlier take","timestamp_ms":0})"});

  // A take whose file is gone says which file.
  const marrowby_lib::transcription::JobTarget gone{.audio_file = "audio_20250101_000000.wav",
                                                    .stamp = std::nullopt};
  auto r = whisper::run_with(engine, recorder.handle(), session, cancel, gone);
  ASSERT_FALSE(r);
  // The message names the target's file and lacks the "record something first" hint given for
  // audio.wav.
  EXPECT_EQ(r.error().outermost(), "audio_20250101_000000.wav not found in session");
}

}  // namespace
