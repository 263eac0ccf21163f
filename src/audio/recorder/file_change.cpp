#include "audio/recorder/file_change.h"

#include <fmt/format.h>
#include <kestrow_common/logging.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "audio/recorder/capture_stream.h"
#include "audio/session_audio.h"
#include "events/event_kinds.h"
#include "events/event_log.h"
#include "paths/paths.h"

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

namespace fs = std::filesystem;

bool same_folder(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `dir`, opened as a folder of the library (no link followed), is the folder `held`.
bool names_folder(const fs::path& dir, const struct stat& held) {
  auto fd = paths::open_library_folder(dir);
  struct stat st {};
  return fd && ::fstat(fd->get(), &st) == 0 && same_folder(st, held);
}

// The names of `dir`'s levels below the library root: as the root is spelled, or as it resolves
// (the kernel names a folder by its resolved path).
std::optional<std::vector<std::string>> levels_below_root(const fs::path& dir) {
  if (auto names = paths::names_below_root(dir)) return names;
  auto root = paths::root_dir_path();
  if (!root) return std::nullopt;
  std::error_code ec;
  const fs::path resolved = fs::canonical(*root, ec);
  if (ec) return std::nullopt;
  auto rel = dir.lexically_relative(resolved);
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  std::vector<std::string> names;
  for (const auto& part : rel) {
    if (!part.empty() && part != ".") names.push_back(part.string());
  }
  return names;
}

}  // namespace

std::optional<fs::path> folder_now(int session_folder) {
  struct stat held {};
  if (::fstat(session_folder, &held) != 0 || held.st_nlink == 0) return std::nullopt;
  std::string link(4096, '\0');
  const std::string proc = "/proc/self/fd/" + std::to_string(session_folder);
  const ssize_t n = ::readlink(proc.c_str(), link.data(), link.size());
  if (n <= 0 || static_cast<size_t>(n) >= link.size()) return std::nullopt;
  link.resize(static_cast<size_t>(n));
  if (link.ends_with(" (deleted)") || !link.starts_with('/')) return std::nullopt;
  return fs::path(link);
}

std::optional<fs::path> follow_folder(Timeline& timeline, int session_folder) {
  struct stat held {};
  // A folder that cannot be examined is taken to be where it was.
  if (::fstat(session_folder, &held) != 0) return timeline.session_dir;
  if (names_folder(timeline.session_dir, held)) return timeline.session_dir;
  const auto now = folder_now(session_folder);
  if (!now) return std::nullopt;
  const auto levels = levels_below_root(*now);
  if (!levels || levels->size() != 2) return std::nullopt;
  // A session of the library: a visible course folder's visible folder.
  auto course = paths::validate_component("course", (*levels)[0]);
  auto session = paths::validate_component("session_id", (*levels)[1]);
  auto root = paths::root_dir_path();
  if (!course || !session || !root || *course != (*levels)[0] || *session != (*levels)[1])
    return std::nullopt;
  const fs::path moved = *root / *course / *session;
  if (!names_folder(moved, held)) return std::nullopt;
  KESTROW_LOG_INFO("recorder", "the take's folder {} was moved to {}; its log follows it",
                   timeline.session_dir.string(), moved.string());
  timeline.session_dir = moved;
  return moved;
}

bool start_next_file(WriterSlot& slot, std::atomic<uint64_t>& samples_written) {
  if (!slot.file_change || !slot.writer) return false;
  FileChange& change = *slot.file_change;
  state::MutexLock timeline(change.timeline->mutex);
  if (change.stop_requested->load(std::memory_order_relaxed)) return false;

  const wav::WavSpec spec = slot.writer->spec();
  const auto audio_path = follow_folder(*change.timeline, change.session_folder.get())
                              .value_or(change.timeline->session_dir) /
                          kAudioFileName;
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
    if (auto logged = events::append_event_internal(audio_path.parent_path(), std::move(line));
        !logged)
      KESTROW_LOG_ERROR("recorder", "logging the change of audio files failed: {}", logged.error());
  }
  return true;
}

}  // namespace marrowby_lib::audio::recorder
