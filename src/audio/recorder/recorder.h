#pragma once
// The recorder: one take at a time from the default input device into the active session's
// audio.wav. A take continues the existing file when it is compatible (same rate and channel count,
// 16-bit, not empty) unless a fresh start is asked for; otherwise the previous file is moved to an
// archive name (and back again when the new audio.wav cannot be created). Every state change is
// logged in the event log of the session the take was started in. A take whose audio.wav reaches
// the file size limit goes on in a new audio.wav, the full one archived (file_change.h); a
// continued take never starts on a full file.
//
// Threads: the command thread calls these operations; each take has a capture thread (opens and
// starts the stream, flushes the WAV every 50 ms, finalizes it at the stop) and the platform's
// audio thread runs the data callback. Lock order: AudioState::mutex, then the event log's lock; no
// lock is held while the capture thread is joined.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "audio/recorder/audio_state.h"
#include "state/app_state.h"

namespace marrowby_lib::audio::recorder {

// The reply of the recorder commands.
struct RecordingState {
  bool is_recording = false;
  bool is_paused = false;
  uint64_t elapsed_ms = 0;
  uint32_t sample_rate = 0;
  uint16_t channels = 0;

  bool operator==(const RecordingState&) const = default;
  // {"is_recording":…,"is_paused":…,"elapsed_ms":…,"sample_rate":…,"channels":…}
  nlohmann::ordered_json to_json() const;
};

// One live take.
class Recorder {
 public:
  Recorder() = default;
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  ~Recorder();  // a take still running (the program ending) is told to stop; AudioState joins it
  std::shared_ptr<std::atomic<bool>> stop_requested;
  std::shared_ptr<std::atomic<bool>> paused;
  std::shared_ptr<std::atomic<uint64_t>> samples_written;  // interleaved samples in audio.wav
  // Held while a position is read and logged, and while the take changes files (file_change.h).
  std::shared_ptr<std::mutex> timeline;
  std::optional<uint64_t> capture_thread;  // its number in AudioState::capture_threads
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  std::filesystem::path session_dir;  // where the take's audio and events go

  uint64_t elapsed_ms() const;
};

// How long start_recording waits for the capture thread to report.
inline constexpr std::chrono::seconds kStartTimeout{5};

std::expected<RecordingState, std::string> start_recording(state::AppState& state, bool fresh);
std::expected<RecordingState, std::string> pause_recording(state::AppState& state);
std::expected<RecordingState, std::string> resume_recording(state::AppState& state);
std::expected<RecordingState, std::string> stop_recording(state::AppState& state);
RecordingState recording_state(state::AppState& state);
uint64_t current_time_ms(state::AppState& state);

// For the end of the program (the main window closing): stops a running take like stop_recording,
// finalizing its audio.wav and logging "recording_stop"; does nothing while idle. Never fails; a
// failure to log is written to standard error.
void stop_recording_at_exit(state::AppState& state);

}  // namespace marrowby_lib::audio::recorder
