#pragma once
// The recorder state shared through AppState: a mutex over the optional running recorder and, outside
// that mutex, the last take's duration, sample rate and channel count, each one atomic value.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace marrowby_lib::audio::recorder {

class Recorder;  // the running capture (recorder.h)

struct AudioState {
  std::mutex mutex;                    // guards `recorder`
  std::shared_ptr<Recorder> recorder;  // set while a recording runs
  std::atomic<uint64_t> last_elapsed_ms{0};
  std::atomic<uint64_t> last_sample_rate{0};
  std::atomic<uint64_t> last_channels{0};

  // What creating or opening a session does: zero the last-take values, leaving a running recorder alone.
  void reset_last_take() {
    last_elapsed_ms.store(0);
    last_sample_rate.store(0);
    last_channels.store(0);
  }
};

}  // namespace marrowby_lib::audio::recorder
