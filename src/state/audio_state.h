#pragma once
// The recorder state shared through AppState: a mutex over the optional running recorder and,
// outside that mutex, the last take's duration, sample rate and channel count, each one atomic
// value. Under the same mutex it also records the session folders an audio import is replacing the
// audio of, so that a take never starts on a file that an import is about to replace, the capture
// host to record from and the size limit of the take's files.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "common/worker_group.h"

// The two types it points at belong to the audio module, which alone creates and uses them.
namespace marrowby_lib::audio::host {
class AudioHost;
}
namespace marrowby_lib::audio::recorder {
class Recorder;  // the running capture (audio/recorder/recorder.h)
}

namespace marrowby_lib::state {

struct AudioState {
  // The capture threads of the takes, owned here: a stop joins its take's thread, one that never
  // started its take is joined once it has ended, and the state's end joins whatever still runs.
  // First, so that it goes last.
  marrowby_lib::common::WorkerGroup capture_threads;
  // Guards `recorder`, `recording_in`, `imports`, `host`, `wav_size_limit`, `start_timeout`.
  std::mutex mutex;
  std::shared_ptr<audio::recorder::Recorder> recorder;  // set while a recording runs
  std::optional<std::filesystem::path> recording_in;    // the session folder of that take
  std::atomic<uint64_t> last_elapsed_ms{0};
  std::atomic<uint64_t> last_sample_rate{0};
  std::atomic<uint64_t> last_channels{0};

  std::set<std::filesystem::path> imports;       // session folders with an audio import running
  std::shared_ptr<audio::host::AudioHost> host;  // none: the platform's host (PortAudio)
  // Bytes one audio.wav of a take may hold before the take goes on in a new file; none: the WAV
  // format's own limit. Tests set it small.
  std::optional<uint64_t> wav_size_limit;
  // How long a start waits for its capture thread; none: the recorder's own bound. Tests that
  // hold the thread back set it short.
  std::optional<std::chrono::milliseconds> start_timeout;

  // What creating or opening a session does: zero the last-take values, leaving a running recorder
  // alone.
  void reset_last_take() {
    last_elapsed_ms.store(0);
    last_sample_rate.store(0);
    last_channels.store(0);
  }
};

}  // namespace marrowby_lib::state
