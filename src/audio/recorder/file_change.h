#pragma once
// A take that outgrows its audio.wav goes on in a new one. When a buffer does not fit into the
// file's size limit, the data callback fills the file with the whole frames that fit, moves the
// full file to its archive name, creates a fresh audio.wav of the same format and writes the rest
// there; nothing captured is dropped. The take's position (`samples_written`) then counts the new
// file, so every reported time is a position in the audio.wav of that moment, and the session's log
// gets "recording_stop" at the full file's end followed by "recording_start" for the new file.
//
// The timeline's mutex makes a change of files and a command that logs a position (pause, resume,
// stop, and the start's own event) happen one after the other, so the log's order matches the
// files. Its place in the lock order (AudioState's mutex, the writer slot's, the timeline's, the
// event log's) is stated on the mutexes. The full file is finalized (synced and closed) later by
// the capture thread, off the audio thread.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "common/clock.h"
#include "common/unique_fd.h"
#include "events/event_log.h"
#include "state/mutex.h"

namespace marrowby_lib::audio::recorder {

// One take's timeline: held while a position is read and logged, and while the take changes files.
struct Timeline {
  state::Mutex mutex ACQUIRED_BEFORE(events::event_log_lock);
};

struct FileChange {
  std::filesystem::path session_dir;  // holds audio.wav and the log the change is written to
  // session_dir as the take opened it: the files are archived and made there, never through a link.
  marrowby_lib::common::UniqueFd session_folder;
  std::string sample_format;  // the device's format, named in "recording_start"
  uint64_t file_limit = 0;    // bytes one file of the take may hold
  std::shared_ptr<Timeline> timeline;
  std::shared_ptr<std::atomic<bool>> stop_requested;
  std::shared_ptr<const marrowby_lib::common::Clock> clock;  // names the archived file
};

// start_next_file (capture_stream.h, beside the slot it changes) starts the next file.

}  // namespace marrowby_lib::audio::recorder
