/*
 * Settles which audio file a transcription reads and reaches that file through the opened session
 * folder. choose_target reads the event log, checks the requested take against it, and asks
 * take_audio_size about the file only when an earlier take is chosen. take_audio_size and
 * open_take_audio both begin at paths::open_session_folder and turn a failed lookup into text with
 * paths::library_error_text. Nothing is kept between calls, so each one sees the folder as it is
 * then.
 */
#include "transcription/take_audio.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <regex>
#include <string_view>

#include "audio/session_audio.h"
#include "common/open_below.h"
#include "events/event_log.h"
#include "paths/paths.h"

namespace marrowby_lib::transcription {

namespace fs = std::filesystem;
using marrowby_lib::common::LibraryFileError;

namespace {

// The whole name has to match, so a name with a folder part such as "../other/audio.wav" fails,
// and so does plain "audio.wav". "audio_20250304_090000.wav" and "audio_20250304_090000_2.wav"
// pass; the digits are counted, not checked as a date.
bool is_archive_name(const std::string& name) {
  static const std::regex pattern(R"(audio_\d{8}_\d{6}(_\d+)?\.wav)");
  return std::regex_match(name, pattern);
}

}  // namespace

std::expected<std::optional<uint64_t>, std::string> take_audio_size(const fs::path& session_dir,
                                                                    const std::string& file) {
  auto folder = paths::open_session_folder(session_dir);
  if (!folder) return std::unexpected(folder.error());
  const std::string_view names[] = {file};
  auto st = marrowby_lib::common::status_below(folder->get(), names);
  if (!st) {
    const auto& e = st.error();
    // A missing file is an answer, not an error: the caller gets a value holding nothing, and has
    // to test both layers.
    if (e.kind == LibraryFileError::Kind::System && e.os_errno == ENOENT) return std::nullopt;
    return std::unexpected(paths::library_error_text(session_dir / file, e));
  }
  // A folder is reported as the system error EISDIR, any other non-regular file as NotRegular.
  if (!S_ISREG(st->st_mode)) {
    return std::unexpected(paths::library_error_text(
        session_dir / file, {.kind = S_ISDIR(st->st_mode) ? LibraryFileError::Kind::System
                                                          : LibraryFileError::Kind::NotRegular,
                             .os_errno = EISDIR}));
  }
  return static_cast<uint64_t>(st->st_size);
}

std::expected<audio::wav::WavReader, std::string> open_take_audio(const fs::path& session_dir,
                                                                  const std::string& file) {
  auto folder = paths::open_session_folder(session_dir);
  if (!folder) return std::unexpected(folder.error());
  const std::string_view names[] = {file};
  auto opened = marrowby_lib::common::open_file_below(folder->get(), names);
  if (!opened)
    return std::unexpected(paths::library_error_text(session_dir / file, opened.error()));
  return audio::wav::WavReader::from_file(std::move(*opened));
}

std::expected<JobTarget, std::string> choose_target(const fs::path& session_dir,
                                                    const TakeChoice& choice) {
  auto log = events::read_events_in(session_dir);
  if (!log) return std::unexpected(log.error());
  const events::LogTakes takes = events::log_takes(*log);
  // With two takes in the log, no choice gives take 2, while 0 and 3 are refused below.
  const uint64_t take = choice.take.value_or(takes.count);
  if (take < 1 || take > takes.count) {
    return std::unexpected(
        fmt::format("Take {} is not a take of this lecture (it has {}).", take, takes.count));
  }
  JobTarget target;
  // The run number comes from the log as read above, before any line of this run is written.
  target.stamp = events::TranscriptStamp{.take = take, .run = events::next_run(*log)};
  if (take == takes.count) {
    if (choice.file && *choice.file != audio::kAudioFileName) {
      return std::unexpected(fmt::format(
          "Take {} is the current take; its audio is audio.wav, not {}.", take, *choice.file));
    }
    // The target keeps its default file name; whether audio.wav exists is not checked here.
    return target;
  }
  // The name is tested before it is used to look anything up in the folder.
  if (!choice.file || !is_archive_name(*choice.file)) {
    return std::unexpected(fmt::format(
        "Take {}'s audio is not in the lecture's folder, so it cannot be transcribed.", take));
  }
  auto size = take_audio_size(session_dir, *choice.file);
  if (!size) return std::unexpected(size.error());
  // This tests for presence, not length: a file of zero bytes passes.
  if (!*size) {
    return std::unexpected(fmt::format(
        "Take {}'s audio ({}) is no longer in the lecture's folder, so it cannot be transcribed.",
        take, *choice.file));
  }
  target.audio_file = *choice.file;
  return target;
}

}  // namespace marrowby_lib::transcription
