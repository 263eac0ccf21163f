// The job slot: starting, refusing, stopping and the worker's reports, with scripted worker bodies.
#include "transcription/job.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "test_support.h"
#include "testing/fixtures.h"
#include "transcription/whisper/model.h"

namespace {

namespace fs = std::filesystem;
namespace tr = marrowby_lib::transcription;
using nlohmann::json;
using tr::Backend;
using tr::ErrorChain;
using transcription_test::EventRecorder;
using transcription_test::eventually;
using transcription_test::ScopedEnv;
using transcription_test::write_bytes;
using namespace std::chrono_literals;

// What the scripted bodies saw.
struct Seen {
  std::mutex mutex;
  std::vector<std::string> calls;    // "local <dir>" / "cloud <backend> [token] [proxy]"
  std::vector<std::string> targets;  // "<file> take <n> run <n>"
};

class JobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session = home.library_root() / "Biology" / "s1";
    fs::create_directories(session);
    write_bytes(home.library_root() / ".models" / "ggml-base.en.bin", "m");
    state.session->set_active(session);
  }

  void TearDown() override {
    release = true;
    tr::stop_transcription(state);
    ASSERT_FALSE(tr::job_registered(state));
  }

  // Bodies that run until released (or cancelled) and then return `outcome`.
  tr::JobBodies bodies() {
    return {
        .local =
            [this, end = worker_end](marrowby_lib::state::AppHandle, const fs::path& dir,
                                     const tr::JobTarget& target,
                                     std::shared_ptr<std::atomic<bool>> cancel) {
              {
                std::lock_guard lock(seen.mutex);
                seen.calls.push_back("local " + dir.string());
                seen.targets.push_back(fmt::format("{} take {} run {}", target.audio_file,
                                                   target.stamp ? target.stamp->take : 0,
                                                   target.stamp ? target.stamp->run : 0));
              }
              return wait_and_finish(*cancel);
            },
        .cloud =
            [this](marrowby_lib::state::AppHandle, const fs::path&, const tr::JobTarget&,
                   std::shared_ptr<std::atomic<bool>> cancel, Backend b, std::string token,
                   std::string proxy) {
              {
                std::lock_guard lock(seen.mutex);
                seen.calls.push_back(
                    fmt::format("cloud {} [{}] [{}]", tr::to_string(b), token, proxy));
              }
              return wait_and_finish(*cancel);
            },
    };
  }

  std::expected<void, ErrorChain> wait_and_finish(const std::atomic<bool>& cancel) {
    while (!release && !cancel.load()) std::this_thread::sleep_for(1ms);
    if (throw_in_body) throw std::runtime_error("disk on fire");
    finished = true;
    if (cancel.load()) return {};
    return outcome;
  }

  std::expected<void, std::string> start(Backend b, std::optional<std::string> token = std::nullopt,
                                         std::optional<std::string> proxy = std::nullopt,
                                         const tr::TakeChoice& take = {}) {
    return tr::start_transcription_with(bodies(), app, state, b, token, proxy, take);
  }

  std::vector<std::string> calls() {
    std::lock_guard lock(seen.mutex);
    return seen.calls;
  }
  std::vector<std::string> targets() {
    std::lock_guard lock(seen.mutex);
    return seen.targets;
  }

  marrowby_lib::testing::TempHome home;
  ScopedEnv no_env{tr::whisper::model::kModelEnvVar, std::nullopt};
  fs::path session;
  EventRecorder recorder;
  marrowby_lib::state::AppHandle app = recorder.handle();
  Seen seen;
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  std::atomic<bool> throw_in_body{false};
  std::expected<void, ErrorChain> outcome;
  // Held by every local body, so it goes away as the worker's thread ends; it takes a moment to go,
  // so that a thread left to end by itself is still at it when the test looks.
  struct WorkerEnd {
    std::atomic<bool>& ended;
    ~WorkerEnd() {
      std::this_thread::sleep_for(50ms);
      ended = true;
    }
  };
  std::atomic<bool> worker_ended{false};
  std::shared_ptr<WorkerEnd> worker_end = std::make_shared<WorkerEnd>(worker_ended);
  // Last, so that it goes first: its job slot joins a worker still running before anything the
  // worker uses goes away.
  marrowby_lib::state::AppState state;
};

TEST_F(JobTest, StartRegistersStopCancelsAndWaitsForTheWorker) {
  EXPECT_EQ(tr::transcription_state(state), std::nullopt);
  ASSERT_TRUE(start(Backend::whisper));
  EXPECT_EQ(tr::transcription_state(state), Backend::whisper);
  EXPECT_TRUE(tr::job_registered(state));
  ASSERT_TRUE(eventually([&] { return calls().size() == 1; }));
  EXPECT_EQ(calls()[0], "local " + session.string());
  // The job's lease names the session it works on, so that the session is not deleted under it.
  EXPECT_TRUE(state.activities->runs(marrowby_lib::state::Activity::transcription, session));

  tr::stop_transcription(state);
  EXPECT_TRUE(finished);  // the worker ended before stop returned
  EXPECT_FALSE(state.activities->runs(marrowby_lib::state::Activity::transcription));
  EXPECT_EQ(tr::transcription_state(state), std::nullopt);
  EXPECT_FALSE(tr::job_registered(state));
  tr::stop_transcription(state);  // second stop: nothing to do

  // A cancelled job reports nothing.
  EXPECT_TRUE(recorder.events().empty());
}

TEST_F(JobTest, RefusalsInOrderAndLeaveTheSlotAlone) {
  ASSERT_TRUE(start(Backend::deepgram, "tok", "https://svc"));

  // A registered job refuses any second start.
  for (Backend b : {Backend::whisper, Backend::openai, Backend::deepgram}) {
    auto r = start(b, "tok", "https://svc");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "transcription already running; stop it first");
  }
  // The session check comes first.
  state.session->clear();
  auto r = start(Backend::whisper);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no active session");

  EXPECT_EQ(tr::transcription_state(state), Backend::deepgram);
  ASSERT_TRUE(eventually([&] { return !calls().empty(); }));
  EXPECT_EQ(calls().size(), 1u);
}

TEST_F(JobTest, LocalStartNeedsAModel) {
  fs::remove_all(home.library_root() / ".models");
  auto r = start(Backend::whisper);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "No Whisper model found. Open Models\u2026 and download one (ggml-base.en.bin "
            "recommended).");
  EXPECT_FALSE(tr::job_registered(state));

  // An absolute MARROWBY_WHISPER_MODEL is enough, with an empty models folder.
  fs::create_directories(home.library_root() / ".models");
  const fs::path custom = home.home() / "models" / "mine.bin";
  write_bytes(custom, "m");
  ScopedEnv env(tr::whisper::model::kModelEnvVar, custom.string());
  EXPECT_TRUE(start(Backend::whisper));
}

TEST_F(JobTest, CloudStartNeedsTokenAndAddressButPassesThemUntrimmed) {
  const std::optional<std::string> none;
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> refused = {
      {none, "https://svc"},   {"tok", none},      {"", "https://svc"},
      {" \t ", "https://svc"}, {"tok", "\u3000 "},  // ideographic space is white space too
  };
  for (const auto& [token, proxy] : refused) {
    auto r = start(Backend::deepgram, token, proxy);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), tr::kCloudNeedsSignIn);
    EXPECT_FALSE(tr::job_registered(state));
  }
  EXPECT_TRUE(calls().empty());

  ASSERT_TRUE(start(Backend::openai, " tok ", "https://svc "));
  EXPECT_EQ(tr::transcription_state(state), Backend::openai);
  ASSERT_TRUE(eventually([&] { return calls().size() == 1; }));
  EXPECT_EQ(calls()[0], "cloud openai [ tok ] [https://svc ]");
}

TEST_F(JobTest, FailedJobReportsItsOutermostMessageAndFreesTheSlot) {
  outcome = std::unexpected(ErrorChain("opening audio.wav", "No such file or directory"));
  ASSERT_TRUE(start(Backend::whisper));
  release = true;
  ASSERT_TRUE(
      recorder.wait_for([](const auto& e) { return e.event == "whisper-transcribe-error"; }));
  const std::vector<json> want = {json{{"message", "opening audio.wav"}}};
  EXPECT_EQ(recorder.payloads("whisper-transcribe-error"), want);
  ASSERT_TRUE(eventually([&] { return !tr::job_registered(state); }));

  // The slot is free for the next job.
  release = false;
  outcome = {};
  ASSERT_TRUE(start(Backend::deepgram, "t", "https://svc"));
  EXPECT_EQ(tr::transcription_state(state), Backend::deepgram);
}

TEST_F(JobTest, SuccessfulJobFreesTheSlotWithoutAnErrorEvent) {
  ASSERT_TRUE(start(Backend::whisper));
  worker_end.reset();  // only the running worker holds it now
  release = true;
  ASSERT_TRUE(eventually([&] { return !tr::job_registered(state); }));
  EXPECT_TRUE(finished);
  EXPECT_TRUE(recorder.events().empty());
  // The worker released the slot by itself; the next stop joins it, so nothing of it runs on.
  tr::stop_transcription(state);
  EXPECT_TRUE(worker_ended);
}

TEST_F(JobTest, AnExceptionInTheWorkerIsReportedNotFatal) {
  throw_in_body = true;
  ASSERT_TRUE(start(Backend::whisper));
  release = true;
  ASSERT_TRUE(
      recorder.wait_for([](const auto& e) { return e.event == "whisper-transcribe-error"; }));
  EXPECT_EQ(recorder.payloads("whisper-transcribe-error")[0]["message"],
            "transcription failed: disk on fire");
  ASSERT_TRUE(eventually([&] { return !tr::job_registered(state); }));
}

}  // namespace

namespace {

// The take a job transcribes: the current one unless another is named, an earlier one from its
// archived file; the run numbered after those in the log. A take that is not there, or whose file
// is not, starts nothing.
TEST_F(JobTest, TheTakeToTranscribeIsCheckedAndHandedToTheWorker) {
  write_bytes(session / "events.jsonl",
              "{\"t\":\"recording_start\",\"timestamp_ms\":0}\n"
              "{\"run\":2,\"t\":\"transcript\",\"take\":1,\"text\":\"a\",\"timestamp_ms\":0}\n"
              "{\"t\":\"recording_start\",\"timestamp_ms\":0}\n");
  write_bytes(session / "audio.wav", "x");
  write_bytes(session / "audio_20250304_090000.wav", "x");

  struct Refusal {
    tr::TakeChoice choice;
    std::string error;
  };
  const std::vector<Refusal> refusals = {
      {{.take = 3, .file = std::nullopt}, "Take 3 is not a take of this lecture (it has 2)."},
      {{.take = 0, .file = std::nullopt}, "Take 0 is not a take of this lecture (it has 2)."},
      {{.take = 1, .file = std::nullopt},
       "Take 1's audio is not in the lecture's folder, so it cannot be transcribed."},
      {{.take = 1, .file = "../other/audio.wav"},
       "Take 1's audio is not in the lecture's folder, so it cannot be transcribed."},
      {{.take = 1, .file = "audio_20250101_000000.wav"},
       "Take 1's audio (audio_20250101_000000.wav) is no longer in the lecture's folder, so it "
       "cannot be transcribed."},
      {{.take = 2, .file = "audio_20250304_090000.wav"},
       "Take 2 is the current take; its audio is audio.wav, not audio_20250304_090000.wav."},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.error);
    EXPECT_EQ(start(Backend::whisper, std::nullopt, std::nullopt, r.choice).error(), r.error);
    EXPECT_FALSE(tr::job_registered(state));
  }

  ASSERT_TRUE(start(Backend::whisper, std::nullopt, std::nullopt,
                    {.take = 1, .file = "audio_20250304_090000.wav"}));
  ASSERT_TRUE(eventually([&] { return targets().size() == 1; }));
  tr::stop_transcription(state);
  ASSERT_TRUE(start(Backend::whisper));
  ASSERT_TRUE(eventually([&] { return targets().size() == 2; }));
  tr::stop_transcription(state);
  EXPECT_EQ(targets(), (std::vector<std::string>{"audio_20250304_090000.wav take 1 run 3",
                                                 "audio.wav take 2 run 3"}));
}

}  // namespace
