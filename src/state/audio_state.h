#pragma once
// The recorder state shared through AppState. One mutex, private to this class, guards the running
// recorder, the session folder it records into, the session folders an audio import is replacing
// the audio of, the capture host, the take's file size limit, the start timeout and the notice of a
// take that ended by itself; those fields are reached only inside locked(), so the locking rule is
// in the type. The last take's duration, sample rate and channel count lie outside the mutex, each
// one atomic value. The capture threads are owned here too: a stop joins its take's thread, one that
// ended by itself is joined by the next start, and the state's end joins whatever still runs.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "common/worker_group.h"

// The two types it points at belong to the audio module, which alone creates and uses them.
namespace marrowby_lib::audio::host {
class AudioHost;
}
namespace marrowby_lib::audio::recorder {
class Recorder;  // the running capture (audio/recorder/recorder.h)
}

namespace marrowby_lib::state {

// The last take's values as the idle recorder reports them.
struct LastTake {
  uint64_t elapsed_ms = 0;
  uint64_t sample_rate = 0;
  uint64_t channels = 0;

  bool operator==(const LastTake&) const = default;
};

class AudioState {
 public:
  // What the mutex guards.
  struct Guarded {
    std::shared_ptr<audio::recorder::Recorder> recorder;  // set while a recording runs
    std::optional<std::filesystem::path> recording_in;    // the session folder of that take
    std::set<std::filesystem::path> imports;       // session folders with an audio import running
    std::shared_ptr<audio::host::AudioHost> host;  // none: the platform's host (PortAudio)
    // Bytes one audio.wav of a take may hold before the take goes on in a new file; none: the WAV
    // format's own limit. Tests set it small.
    std::optional<uint64_t> wav_size_limit;
    // How long a start waits for its capture thread; none: the recorder's own bound. Tests that
    // hold the thread back set it short.
    std::optional<std::chrono::milliseconds> start_timeout;
    // Why the last take ended by itself (a write to its audio failed), in words for the page; the
    // recorder commands answer it until the next start.
    std::optional<std::string> ended_by_itself;
  };

  AudioState() = default;
  // Tells a running take to stop and joins every capture thread while the rest of the state is
  // still alive: a thread that ends its take by itself reaches it up to its last step.
  ~AudioState() {
    std::shared_ptr<audio::recorder::Recorder> running;
    {
      std::lock_guard lock(mutex_);
      running = std::move(guarded_.recorder);
    }
    running.reset();  // the recorder's end sets its stop flag
    capture_threads_.reset();
  }
  AudioState(const AudioState&) = delete;
  AudioState& operator=(const AudioState&) = delete;

  // Runs `fn(Guarded&)` with the mutex held and returns what it returns. `fn` must not call back
  // into this state's locked() (the mutex is not recursive). Lock order: this mutex, then a writer
  // slot's, then the event log's.
  template <class Fn>
  decltype(auto) locked(Fn&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<Fn>(fn)(guarded_);
  }

  // For a caller that gives the lock up part-way (a stop releases it before it joins the capture
  // thread): lock() takes the mutex, and guarded() reaches the fields only through that held lock
  // (any other is a broken invariant, and aborts).
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }
  Guarded& guarded(const std::unique_lock<std::mutex>& held) {
    assert_holds(held);
    return guarded_;
  }

  LastTake last_take() const {
    return LastTake{.elapsed_ms = last_elapsed_ms_.load(),
                    .sample_rate = last_sample_rate_.load(),
                    .channels = last_channels_.load()};
  }
  // Written without the mutex: by a stop after its join, by an import, by creating or opening a
  // session.
  void set_last_take(const LastTake& take) {
    last_elapsed_ms_.store(take.elapsed_ms);
    last_sample_rate_.store(take.sample_rate);
    last_channels_.store(take.channels);
  }
  // What creating or opening a session does: zero the last-take values, leaving a running recorder
  // alone.
  void reset_last_take() { set_last_take({}); }

  marrowby_lib::common::WorkerGroup& capture_threads() { return *capture_threads_; }

 private:
  void assert_holds(const std::unique_lock<std::mutex>& held) const;

  // Emptied (its threads joined) first of all by the destructor.
  std::optional<marrowby_lib::common::WorkerGroup> capture_threads_{std::in_place};
  std::mutex mutex_;
  Guarded guarded_;
  std::atomic<uint64_t> last_elapsed_ms_{0};
  std::atomic<uint64_t> last_sample_rate_{0};
  std::atomic<uint64_t> last_channels_{0};
};

inline void AudioState::assert_holds(const std::unique_lock<std::mutex>& held) const {
  if (held.mutex() != &mutex_ || !held.owns_lock()) {
    // A broken invariant, never undefined behaviour.
    std::fputs("AudioState: guarded fields reached without holding the state's lock\n", stderr);
    std::abort();
  }
}

}  // namespace marrowby_lib::state
