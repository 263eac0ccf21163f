// Audio import decode speed as a multiple of real time: a minute of audio per format, made once
// with sox and FFmpeg, imported into a scratch session folder.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "audio/import/import_audio.h"

namespace {

namespace fs = std::filesystem;

const fs::path& work_dir() {
  static const fs::path dir = [] {
    char tmpl[] = "/tmp/marrowby-bench-import-XXXXXX";
    const char* made = mkdtemp(tmpl);
    return fs::path(made ? made : "/tmp");
  }();
  return dir;
}

// The source file for `name`, made on first use; empty when the tool failed.
fs::path source(const std::string& name) {
  const fs::path path = work_dir() / name;
  if (fs::exists(path)) return path;
  const std::string tone =
      "ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=60:sample_rate=44100 -ac 2 ";
  std::string command;
  if (name == "minute.wav")
    command = "sox -n -r 44100 -c 2 -b 16 '" + path.string() + "' synth 60 sine 440";
  if (name == "minute.flac")
    command = "sox -n -r 44100 -c 2 '" + path.string() + "' synth 60 sine 440";
  if (name == "minute.mp3") command = tone + "-c:a libmp3lame '" + path.string() + "'";
  if (name == "minute.m4a") command = tone + "-c:a aac '" + path.string() + "'";
  if (name == "minute.ogg") command = tone + "-c:a libvorbis '" + path.string() + "'";
  if (command.empty() || std::system((command + " >/dev/null 2>&1").c_str()) != 0) return {};
  return path;
}

void BM_ImportDecode(benchmark::State& state, const std::string& name) {
  const fs::path src = source(name);
  if (src.empty()) {
    state.SkipWithError("could not make the source file (sox/ffmpeg missing?)");
    return;
  }
  const fs::path session = work_dir() / ("session-" + name);
  fs::create_directories(session);
  uint64_t audio_ms = 0;
  for (auto _ : state) {
    auto report = marrowby_lib::audio::import::import_into(session, src);
    if (!report) {
      state.SkipWithError(report.error().joined().c_str());
      return;
    }
    audio_ms += report->duration_ms;
    fs::remove_all(session);
    fs::create_directories(session);
  }
  // Seconds of audio per second of wall time: the multiple of real time.
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(audio_ms) / 1000.0, benchmark::Counter::kIsRate);
}

BENCHMARK_CAPTURE(BM_ImportDecode, wav, std::string("minute.wav"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ImportDecode, flac, std::string("minute.flac"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ImportDecode, mp3, std::string("minute.mp3"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ImportDecode, aac_m4a, std::string("minute.m4a"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ImportDecode, vorbis, std::string("minute.ogg"))
    ->Unit(benchmark::kMillisecond);

}  // namespace
