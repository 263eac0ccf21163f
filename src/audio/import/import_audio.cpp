#include "audio/import/import_audio.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <kestrow_common/logging.h>
#include <marrowby_json/utf8.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>

#include "audio/import/audio_decoder.h"
#include "audio/session_audio.h"
#include "audio/wav/wav_reader.h"
#include "audio/wav/wav_writer.h"
#include "common/open_below.h"
#include "common/os_error.h"
#include "common/unique_fd.h"
#include "events/event_kinds.h"
#include "events/event_log.h"
#include "paths/paths.h"

namespace marrowby_lib::audio::import {

namespace fs = std::filesystem;

namespace {

using marrowby_lib::common::UniqueFd;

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

// Decodes `source` into the scratch file inside the session folder (`session`, or why it could not
// be opened); `scratch` names that file in messages.
std::expected<ImportAudioReport, ErrorChain> decode_into_scratch(
    const std::expected<UniqueFd, std::string>& session, const fs::path& scratch,
    const fs::path& source, uint32_t& rate_out) {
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
  if (auto f = writer->finalize(); !f) {
    return std::unexpected(ErrorChain("finalizing the imported WAV", f.error()));
  }
  if (total_frames == 0)
    return std::unexpected(ErrorChain("no audio could be decoded from the file"));
  rate_out = rate;
  ImportAudioReport report;
  report.duration_ms = elapsed_ms(total_frames, 1, rate);
  report.sample_rate = rate;
  return report;
}

// Removes a scratch file left in the session folder; a link in its place is not ours and stays.
void remove_scratch(const std::expected<UniqueFd, std::string>& session) {
  const std::string_view names[] = {kScratchFileName};
  if (session && marrowby_lib::common::status_below(session->get(), names))
    (void)::unlinkat(session->get(), kScratchFileName, 0);
}

// Removes the scratch file when the import is left by an exception (its other ways out remove it
// themselves or move it into place).
class ScratchOnUnwind {
 public:
  explicit ScratchOnUnwind(const std::expected<UniqueFd, std::string>& session)
      : session_(session) {}
  ~ScratchOnUnwind() {
    if (std::uncaught_exceptions() <= exceptions_) return;
    try {
      remove_scratch(session_);
    } catch (...) {  // unwinding already: the file stays rather than ending the program
    }
  }
  ScratchOnUnwind(const ScratchOnUnwind&) = delete;
  ScratchOnUnwind& operator=(const ScratchOnUnwind&) = delete;

 private:
  const std::expected<UniqueFd, std::string>& session_;
  int exceptions_ = std::uncaught_exceptions();
};

}  // namespace

nlohmann::ordered_json ImportAudioReport::to_json() const {
  nlohmann::ordered_json j;
  j["duration_ms"] = duration_ms;
  j["sample_rate"] = sample_rate;
  j["archived_previous"] = archived_previous ? nlohmann::ordered_json(*archived_previous) : nullptr;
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

std::expected<ImportAudioReport, ErrorChain> import_into(
    const fs::path& session_dir, const fs::path& source,
    const TranscriptionProbe& transcription_registered, const marrowby_lib::common::Clock& clock) {
  std::error_code ec;
  if (!fs::is_regular_file(source, ec)) {
    return std::unexpected(ErrorChain(fmt::format("file not found: {}", source.string())));
  }
  // The import writes, archives and renames only inside the session folder opened here, never
  // through a link; a linked session or course folder fails where the scratch file is created.
  const auto session = paths::open_session_folder(session_dir);
  const ScratchOnUnwind scratch_on_unwind(session);
  const fs::path scratch = session_dir / kScratchFileName;
  uint32_t rate = 0;
  auto report = decode_into_scratch(session, scratch, source, rate);
  if (!report) {
    remove_scratch(session);
    return report;
  }
  if (transcription_registered && transcription_registered()) {
    remove_scratch(session);
    return std::unexpected(ErrorChain(kTranscriptionRunningMessage));
  }

  const int folder = session->get();
  const fs::path audio_path = session_dir / kAudioFileName;
  const auto moving = [] { return fmt::format("moving the new audio into {}", kAudioFileName); };
  const std::string_view audio_name[] = {kAudioFileName};
  const auto current = marrowby_lib::common::status_below(folder, audio_name);
  if (!current && current.error().kind == marrowby_lib::common::LibraryFileError::Kind::Link) {
    // The new audio would replace the link: refused, like writing through it.
    remove_scratch(session);
    return std::unexpected(
        ErrorChain(moving(), paths::library_error_text(audio_path, current.error())));
  }
  if (current && S_ISREG(current->st_mode) &&
      static_cast<uint64_t>(current->st_size) > wav::kCanonicalHeaderSize) {
    auto archived = archive_audio_file(folder, audio_path, clock);
    if (!archived) {
      remove_scratch(session);
      return std::unexpected(
          ErrorChain(fmt::format("archiving the current {}", kAudioFileName), archived.error()));
    }
    report->archived_previous = archived->filename().string();
  }
  if (::renameat(folder, kScratchFileName, folder, kAudioFileName) != 0) {
    ErrorChain error(moving(), marrowby_lib::common::last_os_error_text());
    // The import failed: the earlier take goes back to audio.wav, and the new audio goes.
    if (report->archived_previous) {
      if (auto restored = restore_archived_audio(folder, *report->archived_previous); !restored) {
        KESTROW_LOG_ERROR("audio", "putting {} back as {} failed: {}", *report->archived_previous,
                          kAudioFileName, restored.error());
      }
    }
    remove_scratch(session);
    return std::unexpected(std::move(error));
  }
  return report;
}

std::expected<ImportAudioReport, std::string> import_audio(
    state::AppState& state, const std::string& source_path,
    const TranscriptionProbe& transcription_registered) {
  const auto dir = state.session->active();
  if (!dir) return std::unexpected("no active session");
  // Held until the import returns: no take, second import or transcription begins in the session
  // meanwhile, and the session is not deleted.
  const auto lease = state.activities->begin(state::Activity::import, *dir);
  if (!lease) return std::unexpected(std::string(lease.refusal()));
  if (transcription_registered && transcription_registered()) {
    return std::unexpected(kTranscriptionRunningMessage);
  }

  std::expected<ImportAudioReport, ErrorChain> result;
  try {
    result = import_into(*dir, fs::path(source_path), transcription_registered, *state.clock);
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

}  // namespace marrowby_lib::audio::import
