// The real thing: whisper.cpp loading a generated model, transcribing speech spoken by espeak-ng,
// with the job started and finished through the job slot like the page does it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "audio/wav/wav_reader.h"
#include "test_support.h"
#include "testing/fixtures.h"
#include "tiny_whisper_model.h"
#include "transcription/job.h"
#include "transcription/whisper/model.h"
#include "transcription/whisper/whisper.h"
#include "transcription/whisper/whisper_cpp_engine.h"

// whisper.cpp 1.9.1 frees a context whose model failed to load with a plain delete, so the weight
// buffers already allocated for it stay behind (whisper_init_with_params_no_state). That is a leak
// in the dependency, met here by BrokenModelFilesFailToLoad; keep it out of LeakSanitizer's report.
// whisper.cpp is built without frame pointers, so its leak stacks end in ggml's allocators; every
// other ggml allocation of this program is released (the other tests show no leak).
extern "C" const char* __lsan_default_suppressions() {
  return "leak:ggml_init\nleak:ggml_aligned_malloc\nleak:ggml_backend_buffer_init\n";
}

namespace {

namespace fs = std::filesystem;
namespace tr = marrowby_lib::transcription;
using nlohmann::json;
using transcription_test::EventRecorder;
using transcription_test::eventually;
using transcription_test::read_lines;
using transcription_test::ScopedEnv;

bool have_tools() {
  return std::system("command -v espeak-ng >/dev/null 2>&1 && command -v sox >/dev/null 2>&1") == 0;
}

// One generated model and one recording for the whole suite.
class WhisperCppTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    assets_ = new marrowby_lib::testing::TempDir();
    // One layer each way and a short text context: the real loading, encoding and decoding paths
    // at a fraction of the work, so the suite stays quick on a small, busy machine.
    const marrowby_lib::transcription::testing::TinyModelShape small{
        .n_audio_layer = 1, .n_text_ctx = 64, .n_text_layer = 1};
    ASSERT_TRUE(marrowby_lib::transcription::testing::write_tiny_whisper_model(
        assets_->path() / "ggml-tiny-random.bin", small));
    if (!have_tools()) return;
    // About 40 s of speech, as the recorder would write it from a stereo 44.1 kHz device: two
    // chunks, the second one partial.
    const fs::path a = assets_->path();
    // In a home of their own: espeak-ng's sound library writes its configuration there.
    const marrowby_lib::testing::TempHome tools_home;
    const std::string cmd =
        "cd '" + a.string() +
        "' && "
        "espeak-ng -w s1.wav 'Good morning. Today we look at how proteins fold, and why the "
        "shape of an enzyme decides which reactions it can speed up.' && "
        "espeak-ng -w s2.wav 'Chaperones help large proteins reach their working shape. "
        "Misfolded proteins are broken down again by the cell.' && "
        "sox s1.wav s2.wav s1.wav s2.wav s1.wav s2.wav s1.wav -r 44100 -c 2 -b 16 speech.wav "
        "2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static void TearDownTestSuite() {
    delete assets_;
    assets_ = nullptr;
  }

  // A job a test started is stopped and its worker joined before anything it reports to (the
  // event recorder, the fixture's members) goes away, also when the test failed half-way.
  void TearDown() override {
    tr::stop_transcription(state);
    EXPECT_FALSE(tr::job_registered(state));
  }

  void SetUp() override {
    session = home.library_root() / "Biology" / "s1";
    fs::create_directories(session);
    fs::create_directories(home.library_root() / ".models");
    fs::copy_file(assets_->path() / "ggml-tiny-random.bin",
                  home.library_root() / ".models" / "ggml-base.en.bin");
    state.session->set_active(session);
  }

  static marrowby_lib::testing::TempDir* assets_;
  marrowby_lib::testing::TempHome home;
  ScopedEnv no_env{tr::whisper::model::kModelEnvVar, std::nullopt};
  fs::path session;
  // Written by the event hook on the job's thread; read once the job has released the slot.
  std::vector<size_t> lines_at_progress;
  EventRecorder recorder;
  marrowby_lib::state::AppHandle app = recorder.handle();
  // Last, so that it goes first: its job slot joins a worker still running before the recorder the
  // worker reports to goes away.
  marrowby_lib::state::AppState state;
};

marrowby_lib::testing::TempDir* WhisperCppTest::assets_ = nullptr;

TEST_F(WhisperCppTest, TranscribesSpokenAudioIntoTranscriptLines) {
  if (!have_tools()) GTEST_SKIP() << "espeak-ng and sox are needed";
  fs::copy_file(assets_->path() / "speech.wav", session / "audio.wav");
  auto reader = marrowby_lib::audio::wav::WavReader::open(session / "audio.wav");
  ASSERT_TRUE(reader);
  const uint64_t frames = reader->total_samples() / 2;
  const uint64_t samples_16k = static_cast<uint64_t>(static_cast<double>(frames) / 2.75625);
  const uint64_t total_ms = samples_16k * 1000 / 16000;
  ASSERT_GT(total_ms, 30000u);
  ASSERT_LT(total_ms, 60000u);

  // At each progress event, note how many lines the log holds, to tell the chunks' lines apart.
  recorder.on_event = [&](const transcription_test::Emitted& e) {
    if (e.event == tr::whisper::kProgressEvent) {
      lines_at_progress.push_back(read_lines(session / "events.jsonl").size());
    }
  };

  ASSERT_TRUE(
      tr::start_transcription(app, state, tr::Backend::whisper, std::nullopt, std::nullopt));
  EXPECT_EQ(tr::transcription_state(state), tr::Backend::whisper);
  ASSERT_TRUE(recorder.wait_for([](const auto& e) {
    return e.event == "whisper-transcribe-error" || e.payload.value("done", false);
  }));
  ASSERT_TRUE(eventually([&] { return !tr::job_registered(state); }));

  EXPECT_TRUE(recorder.payloads("whisper-transcribe-error").empty());
  const auto progress = recorder.payloads(tr::whisper::kProgressEvent);
  const auto p = [&](uint64_t c, bool done) {
    return json{{"current_ms", c}, {"done", done}, {"total_ms", total_ms}};
  };
  EXPECT_EQ(progress, (std::vector<json>{p(0, false), p(30000, false), p(total_ms, false),
                                         p(total_ms, true)}));

  const auto lines = read_lines(session / "events.jsonl");
  ASSERT_FALSE(lines.empty());
  ASSERT_EQ(lines_at_progress.size(), 4u);
  for (size_t i = 0; i < lines.size(); ++i) {
    const json line = json::parse(lines[i]);
    // Compact, keys sorted, exactly the keys of a transcript line: the session's only take, by
    // its first transcription.
    EXPECT_EQ(line.dump(), lines[i]);
    std::vector<std::string> keys;
    for (const auto& [k, v] : line.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"end_ms", "run", "source", "t", "take", "text",
                                              "timestamp_ms"}));
    EXPECT_EQ(line["take"], 1);
    EXPECT_EQ(line["run"], 1);
    EXPECT_EQ(line["t"], "transcript");
    EXPECT_EQ(line["source"], "whisper");
    const std::string text = line["text"];
    EXPECT_FALSE(text.empty());
    EXPECT_NE(text.front(), ' ');
    EXPECT_NE(text.back(), ' ');
    const uint64_t start = line["timestamp_ms"], end = line["end_ms"];
    EXPECT_LE(start, end) << lines[i];
    EXPECT_EQ(start % 10, 0u);  // whisper.cpp counts in 10 ms steps
    // Lines written after the first chunk's progress event come from the second chunk.
    const uint64_t chunk_start = i < lines_at_progress[1] ? 0 : 30000;
    EXPECT_GE(start, chunk_start) << lines[i];
    EXPECT_LE(start, chunk_start + 60000) << lines[i];
  }
}

TEST_F(WhisperCppTest, BrokenModelFilesFailToLoad) {
  transcription_test::write_bytes(session / "audio.wav",
                                  transcription_test::pcm16_wav(16000, 1, 16000));
  const fs::path model = home.library_root() / ".models" / "ggml-base.en.bin";
  const auto full_size = fs::file_size(model);
  auto engine = tr::whisper::make_whisper_cpp_engine();
  std::atomic<bool> cancel{false};

  // Cut off in the middle of the weights, as an interrupted download would be.
  fs::resize_file(model, full_size / 2);
  auto cut = tr::whisper::run_with(*engine, app, session, cancel);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().outermost(), "loading whisper model");

  // Not a model at all.
  transcription_test::write_bytes(model, std::string(4096, 'z'));
  auto junk = tr::whisper::run_with(*engine, app, session, cancel);
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().outermost(), "loading whisper model");

  EXPECT_TRUE(recorder.payloads(tr::whisper::kProgressEvent).empty());
  EXPECT_EQ(tr::whisper::detect_acceleration(), tr::whisper::Acceleration::Cpu);  // CPU-only build
}

TEST_F(WhisperCppTest, SilenceRunsThroughTheModelAndEndsInOneOfItsTwoOutcomes) {
  // Five seconds of near-silence: whatever the random weights make of it, the run ends either with
  // lines or with the no-text message, and always with the final progress event.
  transcription_test::write_bytes(session / "audio.wav",
                                  transcription_test::pcm16_wav(16000, 1, 80000));
  std::atomic<bool> cancel{false};
  auto engine = tr::whisper::make_whisper_cpp_engine();
  auto r = tr::whisper::run_with(*engine, app, session, cancel);
  const auto lines = read_lines(session / "events.jsonl");
  if (r) {
    EXPECT_FALSE(lines.empty());
  } else {
    EXPECT_TRUE(r.error().outermost().starts_with("Whisper finished but produced no usable text."));
    EXPECT_TRUE(lines.empty());
  }
  EXPECT_EQ(recorder.payloads(tr::whisper::kProgressEvent).back(),
            (json{{"current_ms", 5000}, {"done", true}, {"total_ms", 5000}}));
}

TEST_F(WhisperCppTest, OpenAiCloudJobStartsAndThenFails) {
  transcription_test::write_bytes(session / "audio.wav",
                                  transcription_test::pcm16_wav(16000, 1, 16000));
  ASSERT_TRUE(
      tr::start_transcription(app, state, tr::Backend::openai, "token", "https://127.0.0.1:9"));
  ASSERT_TRUE(
      recorder.wait_for([](const auto& e) { return e.event == "whisper-transcribe-error"; }));
  ASSERT_TRUE(eventually([&] { return !tr::job_registered(state); }));
  EXPECT_TRUE(read_lines(session / "events.jsonl").empty());
}

}  // namespace
