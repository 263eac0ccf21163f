#pragma once
// The recorder's own state, shared through AppState: the running take, the words of a take that
// ended by itself, and what a take is made with (the capture host, the file size limit, the start
// timeout). One mutex, private to this class, guards them; they are reached only through the methods
// below, the take's with that mutex held (the recorder holds it through a start, a pause, the end of
// a take), the settings' taking it themselves. Which session a take records into, and what else may
// run beside it, is the session registry's (state/session_activities.h): the take holds its lease.
// The last take's duration, sample rate and channel count lie outside the mutex, each one atomic
// value. The capture threads are owned here too: a stop joins its take's thread, one that ended by
// itself is joined by the next start, and the state's end joins whatever still runs.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/worker_group.h"
#include "state/mutex.h"
#include "state/thread_annotations.h"

// The two types it points at belong to the audio module, which alone creates and uses them.
namespace marrowby_lib::audio::host {
class AudioHost;
}
namespace marrowby_lib::audio::recorder {
class Recorder;     // the running capture (audio/recorder/recorder.h)
struct WriterSlot;  // a take's writer, whose mutex is taken under this state's
}  // namespace marrowby_lib::audio::recorder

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
  using Recorder = audio::recorder::Recorder;
  using AudioHost = audio::host::AudioHost;

  AudioState() = default;
  // Tells a running take to stop and joins every capture thread while the rest of the state is
  // still alive: a thread that ends its take by itself reaches it up to its last step.
  ~AudioState() {
    std::shared_ptr<Recorder> running;
    {
      MutexLock lock(mutex_);
      running = std::move(recorder_);
    }
    running.reset();  // the recorder's end sets its stop flag
    capture_threads_.reset();
  }
  AudioState(const AudioState&) = delete;
  AudioState& operator=(const AudioState&) = delete;

  // Held by the recorder's steps on the take. It comes first in the lock order: then a writer
  // slot's (audio/recorder/capture_stream.h), the take's timeline, the event log's, as their
  // declarations say; a lease may end under it (the session registry's mutex comes after it).
  // Never held while a capture thread is joined.
  Mutex& mutex() const RETURN_CAPABILITY(mutex_) { return mutex_; }

  // The running take; none while idle.
  const std::shared_ptr<Recorder>& recorder() const REQUIRES(mutex_) { return recorder_; }
  void set_recorder(std::shared_ptr<Recorder> take) REQUIRES(mutex_) {
    recorder_ = std::move(take);
  }
  std::shared_ptr<Recorder> take_recorder() REQUIRES(mutex_) { return std::move(recorder_); }

  // Why the last take ended by itself (a write to its audio failed), in words for the page; the
  // recorder commands answer it until the next start.
  const std::optional<std::string>& ended_by_itself() const REQUIRES(mutex_) {
    return ended_by_itself_;
  }
  void set_ended_by_itself(std::optional<std::string> words) REQUIRES(mutex_) {
    ended_by_itself_ = std::move(words);
  }

  // The capture host; none: the platform's (PortAudio). Tests give a fake one.
  std::shared_ptr<AudioHost> host() const REQUIRES(mutex_) { return host_; }
  void set_host(std::shared_ptr<AudioHost> host) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    host_ = std::move(host);
  }
  // Bytes one audio.wav of a take may hold before the take goes on in a new file; none: the WAV
  // format's own limit. Tests set it small.
  std::optional<uint64_t> wav_size_limit() const REQUIRES(mutex_) { return wav_size_limit_; }
  void set_wav_size_limit(std::optional<uint64_t> bytes) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    wav_size_limit_ = bytes;
  }
  // How long a start waits for its capture thread; none: the recorder's own bound. Tests that hold
  // the thread back set it short.
  std::optional<std::chrono::milliseconds> start_timeout() const REQUIRES(mutex_) {
    return start_timeout_;
  }
  void set_start_timeout(std::optional<std::chrono::milliseconds> timeout) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    start_timeout_ = timeout;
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
  // The mutexes taken under this one name it in their order.
  friend struct marrowby_lib::audio::recorder::WriterSlot;
  friend class SessionActivities;

  // Emptied (its threads joined) first of all by the destructor.
  std::optional<marrowby_lib::common::WorkerGroup> capture_threads_{std::in_place};
  mutable Mutex mutex_;
  std::shared_ptr<Recorder> recorder_ GUARDED_BY(mutex_);
  std::optional<std::string> ended_by_itself_ GUARDED_BY(mutex_);
  std::shared_ptr<AudioHost> host_ GUARDED_BY(mutex_);
  std::optional<uint64_t> wav_size_limit_ GUARDED_BY(mutex_);
  std::optional<std::chrono::milliseconds> start_timeout_ GUARDED_BY(mutex_);
  std::atomic<uint64_t> last_elapsed_ms_{0};
  std::atomic<uint64_t> last_sample_rate_{0};
  std::atomic<uint64_t> last_channels_{0};
};

}  // namespace marrowby_lib::state
