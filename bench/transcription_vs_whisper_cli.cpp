// Local transcription wall time: our whole job (start_transcription until the slot is empty: model
// load, WAV decoding and conversion, whisper.cpp, transcript lines and events) against
// whisper.cpp's own whisper-cli on the same audio and the same model, with the same decoding
// settings (greedy, best of 1, no flash attention, English, all available processors). Our overhead
// should be a few per cent at most.
//
// The model is the generated tiny one (random weights); the audio is about 25 s of espeak-ng speech
// at 16 kHz mono, so both sides decode exactly one 30-second window. whisper-cli is looked for
// beside the build's bin/ folder or at $MARROWBY_WHISPER_CLI.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "state/app_handle.h"
#include "state/app_state.h"
#include "transcription/job.h"
#include "transcription/tests/tiny_whisper_model.h"
#include "transcription/whisper/whisper.h"

namespace {

namespace fs = std::filesystem;
namespace tr = marrowby_lib::transcription;

struct Setup {
  fs::path home;
  fs::path model;
  fs::path session;
  fs::path audio;
  fs::path cli;
  std::string error;
};

fs::path find_cli() {
  if (const char* v = std::getenv("MARROWBY_WHISPER_CLI")) return v;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return exe.parent_path().parent_path() / "bin" / "whisper-cli";
}

const Setup& setup() {
  static const Setup s = [] {
    Setup s;
    std::string templ = (fs::temp_directory_path() / "marrowby-bench-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) {
      s.error = "mkdtemp failed";
      return s;
    }
    s.home = templ;
    static const fs::path to_remove = s.home;
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(to_remove, ec);
    });
    ::setenv("HOME", s.home.c_str(), 1);  // the job finds its model below this home only
    // espeak-ng's sound library writes its configuration below the home (or XDG_CONFIG_HOME).
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("MARROWBY_WHISPER_MODEL");
    const fs::path root = s.home / "Marrowby";
    fs::create_directories(root / ".models");
    s.model = root / ".models" / "ggml-base.en.bin";
    if (!marrowby_lib::transcription::testing::write_tiny_whisper_model(s.model)) {
      s.error = "could not write the model";
      return s;
    }
    s.session = root / "Biology" / "bench";
    fs::create_directories(s.session);
    s.audio = s.session / "audio.wav";
    const std::string cmd =
        "cd '" + s.session.string() +
        "' && "
        "espeak-ng -w a.wav 'Good morning. Today we look at how proteins fold, and why the shape "
        "of an enzyme decides which reactions it can speed up.' && "
        "sox a.wav a.wav a.wav -r 16000 -c 1 -b 16 audio.wav trim 0 25 2>/dev/null && rm a.wav";
    if (std::system(cmd.c_str()) != 0) {
      s.error = "espeak-ng and sox are needed";
      return s;
    }
    s.cli = find_cli();
    if (!fs::exists(s.cli)) s.error = "whisper-cli not found at " + s.cli.string();
    return s;
  }();
  return s;
}

void BM_MarrowbyJob(benchmark::State& state) {
  const Setup& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  std::mutex mutex;
  std::condition_variable cv;
  bool finished = false;
  bool failed = false;
  marrowby_lib::state::AppHandle app([&](const std::string& event, const nlohmann::json& payload) {
    std::lock_guard lock(mutex);
    if (event == tr::kErrorEvent) failed = finished = true;
    if (event == tr::whisper::kProgressEvent && payload.value("done", false)) finished = true;
    cv.notify_all();
  });
  marrowby_lib::state::AppState app_state;
  app_state.session->set_active(s.session);

  for (auto _ : state) {
    {
      std::lock_guard lock(mutex);
      finished = false;
    }
    if (auto r = tr::start_transcription(app, app_state, tr::Backend::whisper, std::nullopt,
                                         std::nullopt);
        !r) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    {
      std::unique_lock lock(mutex);
      cv.wait(lock, [&] { return finished; });
    }
    while (tr::job_registered(app_state)) std::this_thread::yield();
  }
  fs::remove(s.session / "events.jsonl");
  if (failed) state.SkipWithError("the job reported an error");
}

void BM_WhisperCli(benchmark::State& state) {
  const Setup& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const std::string cmd = "'" + s.cli.string() + "' -m '" + s.model.string() + "' -f '" +
                          s.audio.string() + "' -l en -bs 1 -bo 1 -nfa -np -t " +
                          std::to_string(tr::whisper::num_cpus_safe()) + " >/dev/null 2>&1";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("whisper-cli failed");
      return;
    }
  }
}

BENCHMARK(BM_MarrowbyJob)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_WhisperCli)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace
