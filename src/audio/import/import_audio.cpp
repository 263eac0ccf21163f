#include "audio/import/import_audio.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <kestrow_common/logging.h>
#include <marrowby_json/utf8.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <exception>
#include <functional>
#include <optional>

#include "audio/import/audio_decoder.h"
#include "audio/import/import_journal.h"
#include "audio/session_audio.h"
#include "audio/wav/wav_reader.h"
#include "audio/wav/wav_writer.h"
#include "common/open_below.h"
#include "common/os_error.h"
#include "common/run_token.h"
#include "common/unique_fd.h"
#include "events/event_kinds.h"
#include "events/event_log.h"
#include "library_files/names.h"
#include "library_files/run_record.h"
#include "paths/paths.h"

namespace marrowby_lib::audio::import {

namespace fs = std::filesystem;

namespace {

using marrowby_lib::common::UniqueFd;

constexpr const char* kImportRunningMessage = state::kImportAlreadyRunning.data();

// One frame of c float samples → one mono 16-bit sample.
int16_t mix_frame(const float* frame, uint32_t c) {
  float sum = 0.0f;
  for (uint32_t k = 0; k < c; ++k) sum += frame[k];
  float m = sum / static_cast<float>(c);
  if (std::isnan(m)) m = 0.0f;
  m = m < -1.0f ? -1.0f : (m > 1.0f ? 1.0f : m);
  const float scaled = std::trunc(m * 32767.0f);
  return static_cast<int16_t>(scaled < -32768.0f ? -32768.0f
                                                 : (scaled > 32767.0f ? 32767.0f : scaled));
}

// An import keeps what it read of a file that decodes only in part, unless that is less than a
// tenth of the file: what is left is then no recording of it.
constexpr uint64_t kLeastShareRead = 10;
// What a decoder's frames and a container's rounding may leave between the declared length and
// what was read of a whole file.
constexpr uint64_t kRoundingMs = 500;

// How much of the file could not be read: the packets passed over, or what the container declares
// beyond what was read where that is more than a decoder's rounding (a file cut short, a damaged
// stretch); where no length is known, the packets passed over taken as long as the ones read. 0
// for a file read whole.
uint64_t undecoded_ms(const DecodeSummary& summary, uint64_t read_ms) {
  uint64_t unread = summary.skipped_ms;
  if (summary.declared_ms && *summary.declared_ms > read_ms) {
    const uint64_t short_by = *summary.declared_ms - read_ms;
    if (short_by > std::max<uint64_t>(kRoundingMs, *summary.declared_ms / 50))
      unread = std::max(unread, short_by);
  }
  if (unread == 0 && summary.packets_skipped > 0) {
    unread = std::max<uint64_t>(
        read_ms * summary.packets_skipped / std::max<uint64_t>(summary.packets_decoded, 1), 1);
  }
  return unread;
}

// A length as a student reads it: "40 ms", "9.8 s", "12 min 05 s".
std::string length_text(uint64_t ms) {
  if (ms < 1000) return fmt::format("{} ms", ms);
  if (ms < 60'000) return fmt::format("{:.1f} s", static_cast<double>(ms) / 1000.0);
  const uint64_t s = ms / 1000;
  if (s < 3600) return fmt::format("{} min {:02} s", s / 60, s % 60);
  return fmt::format("{} h {:02} min", s / 3600, s % 3600 / 60);
}

// Decodes `source` into the scratch file inside the session folder (`session`, or why it could not
// be opened); `scratch` names that file in messages. `prepare` runs once the source gave its first
// audio, before the scratch file is written.
std::expected<ImportAudioReport, ErrorChain> decode_into_scratch(
    const std::expected<UniqueFd, std::string>& session, const fs::path& scratch,
    const fs::path& source, const std::function<std::expected<void, ErrorChain>()>& prepare) {
  std::optional<wav::WavWriter> writer;
  uint64_t total_frames = 0;
  uint32_t rate = 0;
  auto decoded =
      decode_audio_file(source, [&](const DecodedBuffer& b) -> std::expected<void, ErrorChain> {
        const uint32_t c = std::max<uint32_t>(b.channels, 1);
        if (!writer) {
          rate = b.sample_rate;
          if (!session)
            return std::unexpected(ErrorChain("creating the imported WAV", session.error()));
          if (auto ready = prepare(); !ready) return std::unexpected(std::move(ready.error()));
          auto created =
              wav::WavWriter::create_at(session->get(), scratch,
                                        wav::WavSpec{.channels = 1,
                                                     .sample_rate = rate,
                                                     .bits_per_sample = 16,
                                                     .sample_kind = wav::SampleKind::Int});
          if (!created)
            return std::unexpected(ErrorChain("creating the imported WAV", created.error()));
          writer.emplace(std::move(*created));
        }
        const size_t frames = b.samples.size() / c;
        for (size_t i = 0; i < frames; ++i) {
          if (auto w = writer->write_sample(mix_frame(b.samples.data() + i * c, c)); !w) {
            return std::unexpected(ErrorChain("writing the imported WAV", w.error()));
          }
        }
        total_frames += frames;
        return {};
      });
  if (!decoded) return std::unexpected(decoded.error());
  if (!writer) return std::unexpected(ErrorChain("no audio could be decoded from the file"));
  const uint64_t read_ms = total_frames > 0 ? elapsed_ms(total_frames, 1, rate) : 0;
  const uint64_t unread_ms = undecoded_ms(*decoded, read_ms);
  if (total_frames > 0 && read_ms * kLeastShareRead < read_ms + unread_ms) {
    return std::unexpected(ErrorChain(fmt::format(
        "only {} of the {} in the file could be decoded; the rest could not be read (it is "
        "damaged, or its audio is in a form this program does not read)",
        length_text(read_ms), length_text(read_ms + unread_ms))));
  }
  if (auto f = writer->finalize(); !f) {
    return std::unexpected(ErrorChain("finalizing the imported WAV", f.error()));
  }
  if (total_frames == 0)
    return std::unexpected(ErrorChain("no audio could be decoded from the file"));
  ImportAudioReport report;
  report.duration_ms = read_ms;
  report.sample_rate = rate;
  report.undecoded_ms = unread_ms;
  return report;
}

std::atomic<void (*)(ImportStep)> g_step_hook{nullptr};
std::atomic<bool> g_swap_in_one_step{true};

void step(ImportStep done) {
  if (auto* hook = g_step_hook.load()) hook(done);
}

// The identity of a regular file of the open folder.
std::optional<FileIdentity> file_identity(int folder, const char* name) {
  struct stat st {};
  if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return std::nullopt;
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// Whether the run `run` is one of this program's that ended: one the library's run record knows,
// not this one, and not one still under way (a record restored from a copy names runs that run).
bool ended_run(std::string_view run) {
  if (run == marrowby_lib::common::run_token()) return false;
  auto root_path = paths::root_dir_path();
  if (!root_path) return false;
  auto root = marrowby_lib::common::open_base_folder(*root_path);
  if (!root) return false;
  const auto record = library_files::read_run_record(root->get());
  return record && record->knows(run) &&
         library_files::run_life(run) == library_files::RunLife::ended;
}

// The import's files in the session folder: its journal, and the scratch file it names. Until
// the new audio has taken audio.wav's place, giving up takes both away again.
class ImportFiles {
 public:
  ImportFiles(const std::expected<UniqueFd, std::string>& session, const fs::path& session_dir)
      : session_(session), session_dir_(session_dir) {}
  ImportFiles(const ImportFiles&) = delete;
  ImportFiles& operator=(const ImportFiles&) = delete;
  ~ImportFiles() {
    try {
      give_up();
    } catch (...) {  // unwinding already: the files stay for the next start to undo
    }
  }

  // Before the scratch file is made: what an earlier import that did not end left is finished or
  // undone, the scratch file's name must be free, the journal is written, the scratch file made.
  std::expected<void, ErrorChain> begin(const marrowby_lib::common::Clock& clock) {
    const int folder = session_->get();
    const auto repaired = repair_interrupted_import(folder, ended_run, clock);
    if (repaired == Repair::refused) {
      if (auto there = read_journal(folder);
          there && *there && (*there)->run == marrowby_lib::common::run_token())
        return std::unexpected(ErrorChain(kImportRunningMessage));
      return std::unexpected(ErrorChain(fmt::format(
          "an earlier audio import into this session did not end, and its journal {} cannot be "
          "taken as this program's: move it out of the session folder, then import again",
          paths::path_text(session_dir_ / library_files::kAudioImportJournal))));
    }
    // Only a scratch file of this import's own making is ever written or taken away.
    const fs::path scratch = session_dir_ / kScratchFileName;
    const std::string_view scratch_name[] = {kScratchFileName};
    if (auto there = marrowby_lib::common::status_below(folder, scratch_name); there) {
      return std::unexpected(ErrorChain(
          "creating the imported WAV",
          fmt::format("{}: a file of that name is in the way, and it is not this program's: move "
                      "it out of the session folder, then import again",
                      paths::path_text(scratch))));
    } else if (there.error().kind != marrowby_lib::common::LibraryFileError::Kind::System ||
               there.error().os_errno != ENOENT) {
      return std::unexpected(ErrorChain("creating the imported WAV",
                                        paths::library_error_text(scratch, there.error())));
    }
    journal_ = ImportJournal{std::string(marrowby_lib::common::run_token()), kScratchFileName,
                             std::nullopt, std::nullopt};
    if (auto written = write_journal(folder, *journal_); !written) {
      journal_.reset();
      return std::unexpected(ErrorChain("writing the import's journal", written.error()));
    }
    step(ImportStep::journal_written);
    const UniqueFd made(::openat(folder, kScratchFileName,
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!made)
      return std::unexpected(
          ErrorChain("creating the imported WAV", marrowby_lib::common::last_os_error_text()));
    scratch_made_ = true;
    step(ImportStep::scratch_created);
    return {};
  }

  // The new audio is complete: the journal names it and the audio.wav it replaces (`old`).
  std::expected<void, ErrorChain> complete(std::optional<FileIdentity> old) {
    const int folder = session_->get();
    const auto made = file_identity(folder, kScratchFileName);
    // Gone meanwhile: the move into place fails and says so, with nothing to finish later.
    if (!made) return {};
    journal_->new_audio = made;
    journal_->old_audio = old;
    if (auto written = write_journal(folder, *journal_); !written)
      return std::unexpected(ErrorChain("writing the import's journal", written.error()));
    step(ImportStep::journal_completed);
    return {};
  }

  // The new audio is the session's audio: nothing is taken away any more.
  void done() {
    if (journal_) remove_journal(session_->get());
    journal_.reset();
    scratch_made_ = false;
    step(ImportStep::journal_removed);
  }

  void give_up() {
    if (!session_) return;
    const int folder = session_->get();
    if (journal_ && journal_->new_audio) {
      // Past the point of no return (the new audio swapped in, or the take archived and the new
      // audio not yet moved in): the journal stays, and the next start finishes the import.
      const auto audio = file_identity(folder, kAudioFileName);
      if (audio == journal_->new_audio || (journal_->old_audio && !audio)) {
        journal_.reset();
        scratch_made_ = false;
        return;
      }
    }
    if (scratch_made_) {
      // Only the file this import made: one that took its name meanwhile stays.
      const auto now = file_identity(folder, kScratchFileName);
      if (now && (!journal_ || !journal_->new_audio || now == journal_->new_audio))
        (void)::unlinkat(folder, kScratchFileName, 0);
    }
    if (journal_) remove_journal(folder);
    journal_.reset();
    scratch_made_ = false;
  }

 private:
  const std::expected<UniqueFd, std::string>& session_;
  const fs::path& session_dir_;
  std::optional<ImportJournal> journal_;
  bool scratch_made_ = false;
};

// Puts the new audio (the scratch file) in audio.wav's place. With a take to keep (`archive`),
// the two are swapped in one step where the file system can, and the take then goes from the
// scratch file's name to its archive name; elsewhere the take is archived first and the new audio
// moved in after. Answers the archive's name.
std::expected<std::optional<std::string>, ErrorChain> put_in_place(
    int folder, const fs::path& session_dir, bool archive,
    const marrowby_lib::common::Clock& clock) {
  const auto moving = [] { return fmt::format("moving the new audio into {}", kAudioFileName); };
  const auto archiving = [] { return fmt::format("archiving the current {}", kAudioFileName); };
  if (!archive) {
    if (::renameat(folder, kScratchFileName, folder, kAudioFileName) != 0)
      return std::unexpected(ErrorChain(moving(), marrowby_lib::common::last_os_error_text()));
    step(ImportStep::renamed_first);
    return std::optional<std::string>();
  }
  if (g_swap_in_one_step.load() &&
      ::renameat2(folder, kScratchFileName, folder, kAudioFileName, RENAME_EXCHANGE) == 0) {
    step(ImportStep::renamed_first);
    auto archived = archive_audio_file(folder, session_dir / kScratchFileName, clock);
    if (!archived) {
      // The take goes back to audio.wav, and the new audio with the import.
      if (::renameat2(folder, kScratchFileName, folder, kAudioFileName, RENAME_EXCHANGE) != 0)
        KESTROW_LOG_ERROR("audio", "putting the earlier take back as {} failed: {}", kAudioFileName,
                          marrowby_lib::common::last_os_error_text());
      return std::unexpected(ErrorChain(archiving(), archived.error()));
    }
    step(ImportStep::renamed_second);
    return std::optional(archived->filename().string());
  }
  if (g_swap_in_one_step.load() && errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
    return std::unexpected(ErrorChain(moving(), marrowby_lib::common::last_os_error_text()));
  // A file system that cannot swap two files: until the second rename, audio.wav is missing, and
  // a start after a crash there moves the new audio in (the journal says which file it is).
  auto archived = archive_audio_file(folder, session_dir / kAudioFileName, clock);
  if (!archived) return std::unexpected(ErrorChain(archiving(), archived.error()));
  step(ImportStep::renamed_first);
  const std::string archive_name = archived->filename().string();
  if (::renameat(folder, kScratchFileName, folder, kAudioFileName) != 0) {
    ErrorChain error(moving(), marrowby_lib::common::last_os_error_text());
    // The import failed: the earlier take goes back to audio.wav, and the new audio goes.
    if (auto restored = restore_archived_audio(folder, archive_name); !restored) {
      KESTROW_LOG_ERROR("audio", "putting {} back as {} failed: {}", archive_name, kAudioFileName,
                        restored.error());
    }
    return std::unexpected(std::move(error));
  }
  step(ImportStep::renamed_second);
  return std::optional(archive_name);
}

}  // namespace

nlohmann::ordered_json ImportAudioReport::to_json() const {
  nlohmann::ordered_json j;
  j["duration_ms"] = duration_ms;
  j["sample_rate"] = sample_rate;
  j["archived_previous"] = archived_previous ? nlohmann::ordered_json(*archived_previous) : nullptr;
  j["undecoded_ms"] = undecoded_ms;
  return j;
}

nlohmann::ordered_json AudioInfo::to_json() const {
  nlohmann::ordered_json j;
  j["exists"] = exists;
  j["duration_ms"] = duration_ms;
  j["sample_rate"] = sample_rate;
  j["channels"] = channels;
  return j;
}

std::expected<ImportAudioReport, ErrorChain> import_into(const fs::path& session_dir,
                                                         const fs::path& source,
                                                         const LastLook& last_look,
                                                         const marrowby_lib::common::Clock& clock) {
  std::error_code ec;
  if (!fs::is_regular_file(source, ec)) {
    return std::unexpected(ErrorChain(fmt::format("file not found: {}", source.string())));
  }
  // The import writes, archives and renames only inside the session folder opened here, never
  // through a link; a linked session or course folder fails where the scratch file is created.
  const auto session = paths::open_session_folder(session_dir);
  ImportFiles files(session, session_dir);
  const fs::path scratch = session_dir / kScratchFileName;
  auto report = decode_into_scratch(session, scratch, source, [&] { return files.begin(clock); });
  if (!report) return report;
  step(ImportStep::decoded);
  if (last_look) {
    if (const std::string_view refused = last_look(); !refused.empty())
      return std::unexpected(ErrorChain(std::string(refused)));
  }

  const int folder = session->get();
  const fs::path audio_path = session_dir / kAudioFileName;
  const std::string_view audio_name[] = {kAudioFileName};
  const auto current = marrowby_lib::common::status_below(folder, audio_name);
  if (!current && current.error().kind == marrowby_lib::common::LibraryFileError::Kind::Link) {
    // The new audio would replace the link: refused, like writing through it.
    return std::unexpected(ErrorChain(fmt::format("moving the new audio into {}", kAudioFileName),
                                      paths::library_error_text(audio_path, current.error())));
  }
  const bool archive = current && S_ISREG(current->st_mode) &&
                       static_cast<uint64_t>(current->st_size) > wav::kCanonicalHeaderSize;
  if (auto completed =
          files.complete(archive ? file_identity(folder, kAudioFileName) : std::nullopt);
      !completed)
    return std::unexpected(std::move(completed.error()));
  auto placed = put_in_place(folder, session_dir, archive, clock);
  if (!placed) return std::unexpected(std::move(placed.error()));
  files.done();
  report->archived_previous = std::move(*placed);
  return report;
}

std::expected<ImportAudioReport, std::string> import_audio(state::AppState& state,
                                                           const std::string& source_path,
                                                           const ImportLook& at_look) {
  const auto dir = state.session->active();
  if (!dir) return std::unexpected("no active session");
  // Held until the import returns: no take, second import or transcription begins in the session
  // meanwhile, and the session is not deleted.
  const auto lease = state.activities->begin(state::Activity::import, *dir);
  if (!lease) return std::unexpected(std::string(lease.refusal()));
  // The table is the one rule: what began beside the import since it began is held against it.
  const LastLook recheck = [&]() -> std::string_view {
    if (at_look) at_look();
    return state.activities->recheck(lease);
  };
  if (const std::string_view refused = recheck(); !refused.empty())
    return std::unexpected(std::string(refused));

  std::expected<ImportAudioReport, ErrorChain> result;
  try {
    result = import_into(*dir, fs::path(source_path), recheck, *state.clock);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("import task failed: {}", e.what()));
  } catch (...) {
    return std::unexpected("import task failed: unknown error");
  }
  if (!result) return std::unexpected(marrowby_json::utf8::to_valid_utf8(result.error().joined()));

  state.audio->set_last_take({result->duration_ms, result->sample_rate, 1});

  const nlohmann::json line = events::audio_import_event(fs::path(source_path), result->duration_ms,
                                                         result->archived_previous);
  (void)events::append_event_line(*dir, line);  // best effort
  return *result;
}

std::expected<AudioInfo, std::string> audio_info(state::AppState& state) {
  const auto dir = state.session->active();
  if (!dir) return std::unexpected("no active session");
  // Read through the session folder only: a link or special file in the place of audio.wav counts
  // as no audio.
  AudioInfo info;
  const auto size = session_audio_size(*dir);
  info.exists = size && *size && **size > wav::kCanonicalHeaderSize;
  if (auto reader = open_session_audio(*dir)) {
    const auto& spec = reader->spec();
    info.duration_ms = elapsed_ms(reader->total_samples(), spec.channels, spec.sample_rate);
    info.sample_rate = spec.sample_rate;
    info.channels = spec.channels;
  }
  return info;
}

namespace testing {

void set_step_hook(void (*hook)(ImportStep)) { g_step_hook = hook; }
void set_swap_in_one_step(bool possible) { g_swap_in_one_step = possible; }

}  // namespace testing

}  // namespace marrowby_lib::audio::import
