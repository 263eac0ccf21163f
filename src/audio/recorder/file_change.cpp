#include "audio/recorder/file_change.h"

#include <fmt/format.h>
#include <kestrow_common/logging.h>

#include <cstdio>

#include "audio/recorder/capture_stream.h"
#include "audio/session_audio.h"
#include "events/event_kinds.h"
#include "events/event_log.h"

namespace marrowby_lib::audio::recorder {

namespace {

// The take cannot go on: it ends at the full file's end (the capture thread ends it and says so).
bool fail(WriterSlot& slot, std::atomic<uint64_t>& samples_written, int os_errno,
          const std::string& why) REQUIRES(slot.mutex) {
  if (slot.failure) return false;
  slot.fail(samples_written,
            fmt::format("audio.wav is full and no new file could be started: {}", why));
  slot.failure->os_errno = os_errno;
  return false;
}

}  // namespace

bool start_next_file(WriterSlot& slot, std::atomic<uint64_t>& samples_written) {
  if (!slot.file_change || !slot.writer) return false;
  FileChange& change = *slot.file_change;
  state::MutexLock timeline(change.timeline->mutex);
  if (change.stop_requested->load(std::memory_order_relaxed)) return false;

  const wav::WavSpec spec = slot.writer->spec();
  const auto audio_path = change.session_dir / kAudioFileName;
  // The full file keeps being written through its descriptor under the archive name; only once
  // the new audio.wav exists does the take switch over.
  const int folder = change.session_folder.get();
  const auto archived = archive_audio_file(folder, audio_path, *change.clock);
  if (!archived) return fail(slot, samples_written, errno, archived.error());
  auto created = wav::WavWriter::create_at(folder, audio_path, spec);
  const int create_errno = created ? 0 : errno;
  if (created) {
    created->limit_file_size(change.file_limit);
    if (created->room_samples() < std::max<uint16_t>(spec.channels, 1))
      created = std::unexpected("the size limit leaves no room for a frame");
  }
  if (!created) {
    // Back where it was: the take stays whole.
    (void)restore_archived_audio(folder, archived->filename().native());
    return fail(slot, samples_written, create_errno, created.error());
  }
  KESTROW_LOG_INFO("recorder", "audio.wav is full; archived it to {} and went on in a new file",
                   archived->string());

  const uint64_t full_end =
      elapsed_ms(samples_written.load(std::memory_order_relaxed), spec.channels, spec.sample_rate);
  slot.retired.push_back(std::move(slot.writer));
  slot.writer = std::make_unique<wav::WavWriter>(std::move(*created));
  samples_written.store(0, std::memory_order_relaxed);

  for (nlohmann::json line :
       {events::recording_stop_event(full_end),
        events::recording_start_event(spec.sample_rate, spec.channels, change.sample_format)}) {
    if (auto logged = events::append_event_internal(change.session_dir, std::move(line)); !logged)
      KESTROW_LOG_ERROR("recorder", "logging the change of audio files failed: {}", logged.error());
  }
  return true;
}

}  // namespace marrowby_lib::audio::recorder
