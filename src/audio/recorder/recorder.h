#pragma once
// The recorder: one take at a time from the default input device into the active session's
// audio.wav. A take continues the existing file when it is compatible (same rate and channel count,
// 16-bit, not empty) unless a fresh start is asked for; otherwise the previous file is moved to an
// archive name (and back again when the new audio.wav cannot be created). Every state change is
// logged in the event log of the session the take was started in, wherever its folder is moved
// within the library while the take runs (a course folder renamed in the file manager); a folder
// that leaves the library (moved out of it, removed) is said in words by pause, resume and stop,
// the stop ending the take all the same and naming where its audio is. A take whose audio.wav reaches
// the file size limit goes on in a new audio.wav, the full one archived (file_change.h); a
// continued take never starts on a full file.
//
// A take ends by itself at the first write or flush of its audio that fails (a full disk, a disk
// error, or no new file when one is full): the file keeps what reached it, with a header that says
// so, the take's length is that audio, "recording_stop" is logged at its end, the page gets the
// event "recording-stopped" with the words of what happened, and pause, resume and stop answer
// those words until the next start. An error answer of start_recording leaves nothing recording.
//
// Threads: the command thread calls these operations; each take has a capture thread (opens and
// starts the stream, flushes the WAV every 50 ms, finalizes it at the stop) and the platform's
// audio thread runs the data callback. The locks are taken in the order their mutexes declare
// (AudioState's, the writer slot's, the take's timeline, the event log's); no lock is held while
// the capture thread is joined. A take holds the take lease of the session
// registry (state/session_activities.h) from its start until it is stopped and logged: while it
// does, no other take starts, no import runs, and its session is not deleted.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "audio/recorder/audio_state.h"
#include "audio/recorder/file_change.h"
#include "state/app_handle.h"
#include "state/app_state.h"

namespace marrowby_lib::audio::recorder {

struct WriterSlot;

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
  std::shared_ptr<Timeline> timeline;
  std::optional<uint64_t> capture_thread;  // its number in AudioState::capture_threads
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  // The folder the take was started in; where its log goes now is the timeline's (file_change.h).
  std::filesystem::path started_in;
  std::shared_ptr<WriterSlot> slot;  // its writer, and the failure that ended its writing
  // The take's in the session registry: it ends with the recorder (after a stop's join), or is
  // moved out by a stop to last until the stop is logged.
  state::SessionActivities::Lease lease;

  uint64_t elapsed_ms() const;
};

// How long start_recording waits for the capture thread to report.
inline constexpr std::chrono::seconds kStartTimeout{5};

// The event that tells the page a take ended by itself: {"elapsed_ms": the audio saved,
// "message": the words, "session_dir": the folder of the take}.
inline constexpr const char* kRecordingStoppedEvent = "recording-stopped";

// `app`, when given, is where a take that ends by itself is announced.
std::expected<RecordingState, std::string> start_recording(state::AppState& state, bool fresh,
                                                           const state::AppHandle* app = nullptr);
std::expected<RecordingState, std::string> pause_recording(state::AppState& state);
std::expected<RecordingState, std::string> resume_recording(state::AppState& state);
std::expected<RecordingState, std::string> stop_recording(state::AppState& state);
RecordingState recording_state(state::AppState& state);
uint64_t current_time_ms(state::AppState& state);

// A page event (a slide change, a marker, a note) while a take runs whose events go to `dir`: the
// object `event` gets the take's position now as its "timestamp_ms" and is logged there, read and
// written under the take's timeline; the position is returned. Nothing is written, and nothing is
// returned, when no such take runs or `event` is not an object.
std::expected<std::optional<uint64_t>, std::string> log_at_take_position(
    state::AppState& state, const std::filesystem::path& dir, nlohmann::json& event);

// The words a take that ended by itself is reported in: "Recording stopped: " + the cause + " — the
// first M:SS are saved" (or "— less than a second is saved", "— no audio could be saved"). The cause names the full disk, quota,
// read-only disk, disk error or lost disk by the error number, else "the audio could not be
// written (" + `text` + ")".
std::string failure_cause(int os_errno, const std::string& text);
std::string stopped_words(int os_errno, const std::string& text, uint64_t saved_samples,
                          uint64_t saved_ms);

// A running take's session folder where it is now. One moved within the library while the take
// runs (its course folder renamed in the file manager) is followed: the take's log goes there, and
// the active session, when it was the take's folder, becomes the moved folder. Nothing when no
// take runs or its folder left the library.
std::optional<std::filesystem::path> follow_take(state::AppState& state);

// For the end of the program (the main window closing): stops a running take like stop_recording,
// finalizing its audio.wav and logging "recording_stop"; does nothing while idle. Never fails; a
// failure to log is written to standard error.
void stop_recording_at_exit(state::AppState& state);

}  // namespace marrowby_lib::audio::recorder
