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
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/unique_fd.h"
#include "events/event_log.h"
#include "state/mutex.h"

namespace marrowby_lib::audio::recorder {

// One take's timeline: held while a position is read and logged, and while the take changes files.
struct Timeline {
  state::Mutex mutex ACQUIRED_BEFORE(events::event_log_lock);
  // The take's session folder as the library names it now, where its log lines go: a folder moved
  // within the library while the take runs (its course folder renamed) is followed there
  // (follow_folder), as its audio is, which is written through the folder the take opened.
  std::filesystem::path session_dir GUARDED_BY(mutex);
};

struct FileChange {
  // The take's session folder as the take opened it: the files are archived and made there, never
  // through a link, wherever the folder is moved.
  marrowby_lib::common::UniqueFd session_folder;
  std::string sample_format;  // the device's format, named in "recording_start"
  uint64_t file_limit = 0;    // bytes one file of the take may hold
  std::shared_ptr<Timeline> timeline;
  std::shared_ptr<std::atomic<bool>> stop_requested;
  std::shared_ptr<const marrowby_lib::common::Clock> clock;  // names the archived file
};

// Where the take's log goes now: the timeline's folder while that path still names the folder the
// take opened (`session_folder`), else the place of the library (a course folder's session folder)
// that folder was moved to, which the timeline keeps from then on. Nothing when the folder left
// the library (removed, or moved out of it, into a hidden folder or through a link): its log can
// no longer be reached by name.
std::optional<std::filesystem::path> follow_folder(Timeline& timeline, int session_folder)
    REQUIRES(timeline.mutex);

// Where the folder `session_folder` is on the disk now, for the words of a take whose folder left
// the library: its path, or none when it was removed.
std::optional<std::filesystem::path> folder_now(int session_folder);

// start_next_file (capture_stream.h, beside the slot it changes) starts the next file.

}  // namespace marrowby_lib::audio::recorder
