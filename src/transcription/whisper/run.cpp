/*
 * Turns a take's audio file into transcript lines with a speech engine. The job settles the model
 * path and the audio file first, then loads the model, decodes the audio to mono and resamples it,
 * and feeds it to one decoding state chunk by chunk. A running offset, moved on by a full chunk
 * each time, places each chunk's segments in the session. Setup failures end the job with an
 * error, while a failed chunk or a lost line is passed over.
 */
#include <fmt/format.h>
#include <kestrow_common/logging.h>
#include <marrowby_json/utf8.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "audio/session_audio.h"
#include "audio/wav/wav_reader.h"
#include "events/event_kinds.h"
#include "events/event_log.h"
#include "paths/paths.h"
#include "transcription/whisper/model.h"
#include "transcription/whisper/wav_mono.h"
#include "transcription/whisper/whisper.h"
#include "transcription/whisper/whisper_cpp_engine.h"

namespace marrowby_lib::transcription::whisper {

namespace fs = std::filesystem;

namespace {

constexpr const char* kAudioMissing = "audio.wav not found in session — record something first";
constexpr const char* kZeroSamples =
    "audio.wav decoded to zero samples — the file header is present but contains no PCM data. "
    "The recorder failed to write samples; check the system Sound input.";

std::string models_dir_text() {
  if (auto dir = model::models_dir()) return paths::path_text(*dir);
  return std::string(model::kModelsDirFallbackText);
}

std::string too_small_message(const std::string& file, uint64_t size) {
  return fmt::format(
      "{} is only {} bytes — the recording captured no samples. Make sure the microphone is "
      "on and that the right device is the system's default input, then record again.",
      file, size);
}

std::string no_text_message(uint64_t segments_seen) {
  return fmt::format(
      "Whisper finished but produced no usable text. The audio was either silent, non-speech, or "
      "in a language this model doesn't recognize ({} raw segments scanned, all empty or "
      "whitespace). Try a model with broader language coverage, or verify the recording actually "
      "contains speech by playing audio.wav in your system audio player.",
      segments_seen);
}

// Compares against max - b, which cannot wrap, before adding; testing a + b afterwards would be
// too late to see the overflow directly.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  return a > max - b ? max : a + b;
}

}  // namespace

uint64_t segment_ms(uint64_t offset_ms, int64_t t_10ms) {
  if (t_10ms <= 0) return offset_ms;
  const uint64_t t = static_cast<uint64_t>(t_10ms);
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // The limit is checked by division, before the multiplication could wrap. With an offset of
  // 30000 and a time of 250, ms is 2500 and the result 32500.
  const uint64_t ms = t > max / 10 ? max : t * 10;
  return saturating_add(offset_ms, ms);
}

void emit_progress(const state::AppHandle& app, uint64_t current_ms, uint64_t total_ms, bool done) {
  nlohmann::json payload = nlohmann::json::object();
  payload["current_ms"] = current_ms;
  payload["done"] = done;
  payload["total_ms"] = total_ms;
  try {
    app.emit(kProgressEvent, payload);
  } catch (...) {
    // a failed emit is ignored; the job goes on
  }
}

int32_t num_cpus_safe() {
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts just the processors this process may run on, which can be fewer than
  // the machine has. When the call fails, the count below is used instead.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
#endif
  const unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when it cannot tell, hence the fixed fallback.
  return n > 0 ? static_cast<int32_t>(n) : 4;
}

int32_t decode_threads(int32_t cores) { return std::clamp(cores, 1, kMaxDecodeThreads); }

std::expected<void, ErrorChain> run(state::AppHandle app, const fs::path& session_dir,
                                    std::shared_ptr<std::atomic<bool>> cancel,
                                    const JobTarget& target) {
  // The engine is a local here and run_with borrows it, so it outlives the model and state created
  // inside that call. The by-value cancel pointer likewise keeps the flag alive until the job
  // ends.
  auto engine = make_whisper_cpp_engine();
  return run_with(*engine, app, session_dir, *cancel, target);
}

std::expected<void, ErrorChain> run_with(SpeechEngine& engine, const state::AppHandle& app,
                                         const fs::path& session_dir,
                                         const std::atomic<bool>& cancel, const JobTarget& target) {
  const std::string& file = target.audio_file;
  // The fixed messages name audio.wav, so they serve only a target with that file name; for others
  // the text is built from the name.
  const bool current_take = file == audio::kAudioFileName;
  const auto model_path = model::resolve_model_path();
  if (!model_path) {
    return std::unexpected(ErrorChain(
        "no Whisper model found. Drop a ggml-base.en.bin (or similar) into " + models_dir_text()));
  }

  // The take's audio is reached through the session folder only: a link or a special file in its
  // place is refused here, before the model is loaded, with the file named.
  const auto audio_size = take_audio_size(session_dir, file);
  if (!audio_size) return std::unexpected(ErrorChain("opening " + file, audio_size.error()));
  // Two layers of result: the outer one holds a failure to look at the file, the inner one is
  // empty when there is no such file.
  if (!*audio_size) {
    return std::unexpected(
        ErrorChain(current_take ? std::string(kAudioMissing) : file + " not found in session"));
  }

  KESTROW_LOG_INFO("whisper", "model={} accel={}", paths::path_text(*model_path),
                   to_string(engine.acceleration()));

  const std::string& model_bytes = model_path->native();
  // SpeechEngine::load takes its path as UTF-8 text, so other bytes are refused before they reach
  // an engine.
  if (!marrowby_json::utf8::is_valid_utf8(model_bytes)) {
    return std::unexpected(ErrorChain("non-UTF8 model path"));
  }
  auto model = engine.load(model_bytes);
  if (!model) return std::unexpected(ErrorChain("loading whisper model", model.error()));

  const uint64_t size = **audio_size;
  // A file holding little more than a WAV header stops here: 1023 bytes is refused, 1024 goes on
  // to be decoded.
  if (size < kMinAudioFileBytes) return std::unexpected(ErrorChain(too_small_message(file, size)));

  auto reader = open_take_audio(session_dir, file);
  if (!reader) return std::unexpected(ErrorChain("opening " + file, reader.error()));
  const uint32_t rate = reader->spec().sample_rate;
  auto mono = wav_to_mono_f32(*reader);
  if (!mono) return std::unexpected(ErrorChain("decoding wav", mono.error()));
  if (mono->empty()) {
    return std::unexpected(
        ErrorChain(current_take ? std::string(kZeroSamples)
                                : file + " decoded to zero samples — the file header is present "
                                         "but contains no PCM data."));
  }

  // Taken before the move below, since the log line still needs the count afterwards.
  const size_t mono_count = mono->size();
  // rate cannot be 0 here because wav_to_mono_f32 has refused such a file; both resample_to_16k
  // and the division in the log line rely on that.
  std::vector<float> samples =
      rate == kModelSampleRate ? std::move(*mono) : resample_to_16k(*mono, rate);
  KESTROW_LOG_INFO("whisper", "decoded {} samples ({:.1f}s) → resampled to {} samples @ {} Hz",
                   mono_count, static_cast<double>(mono_count) / static_cast<double>(rate),
                   samples.size(), kModelSampleRate);
  *mono = std::vector<float>();  // only the 16 kHz copy is needed from here on

  // Declared after model, so it is destroyed first on every return, as the engine interface
  // requires.
  auto state = (*model)->create_state();
  if (!state) return std::unexpected(ErrorChain("creating whisper state", state.error()));

  const DecodeOptions options{.threads = decode_threads(num_cpus_safe())};
  KESTROW_LOG_INFO("whisper", "decoding on {} threads", options.threads);
  // Widened to 64 bits before multiplying by 1000. For example, 1,120,000 samples give 70000 ms.
  const uint64_t total_ms = static_cast<uint64_t>(samples.size()) * 1000 / kModelSampleRate;
  emit_progress(app, 0, total_ms, false);

  uint64_t offset_ms = 0;
  uint64_t segments_seen = 0;
  uint64_t lines_written = 0;
  for (size_t start = 0; start < samples.size(); start += kChunkSamples) {
    if (cancel.load(std::memory_order_relaxed)) {
      KESTROW_LOG_INFO("whisper", "stop requested mid-chunk at {}ms", offset_ms);
      // Lines appended by earlier chunks stay in the event log, and no progress event with done
      // set is sent on this path.
      return {};
    }
    // The last chunk may be shorter: 1,120,000 samples are cut into 480,000, 480,000 and 160,000.
    const size_t len = std::min(kChunkSamples, samples.size() - start);
    auto done = (*state)->transcribe(std::span<const float>(samples).subspan(start, len), options);
    if (!done) {
      KESTROW_LOG_ERROR("whisper", "full() failed at offset {}ms: {}", offset_ms, done.error());
      // A failed chunk still takes up its 30 seconds, so later segments keep their place: after a
      // failure at 0 ms the next chunk counts from 30000 ms.
      offset_ms = saturating_add(offset_ms, kChunkMs);
      continue;
    }
    const int n = (*state)->segment_count();
    // The test keeps a negative count from turning into a huge unsigned number.
    if (n > 0) segments_seen += static_cast<uint64_t>(n);
    for (int i = 0; i < n; ++i) {
      auto seg = (*state)->segment(i);
      if (!seg) {
        KESTROW_LOG_ERROR("whisper", "get_segment({}) returned None", i);
        continue;
      }
      std::string_view text;
      // Missing or invalid text leaves the view empty. The view points into seg, which lives until
      // the end of this pass.
      if (seg->text && marrowby_json::utf8::is_valid_utf8(*seg->text)) text = *seg->text;
      auto line =
          events::transcript_event(segment_ms(offset_ms, seg->t0), segment_ms(offset_ms, seg->t1),
                                   text, events::TranscriptSource::whisper, target.stamp);
      // A segment that yields no event remains counted in segments_seen, which is how the closing
      // error can tell scanned segments from written lines.
      if (!line) continue;
      ++lines_written;
      (void)events::append_event_line(session_dir, *line);  // a lost line does not stop the job
    }
    offset_ms = saturating_add(offset_ms, kChunkMs);
    // The offset moves in whole chunks and can pass the end, so it is capped: with 70000 ms in
    // total, the third chunk brings it to 90000 but 70000 is reported.
    emit_progress(app, std::min(offset_ms, total_ms), total_ms, false);
  }

  emit_progress(app, total_ms, total_ms, true);
  KESTROW_LOG_INFO("whisper", "done — transcribed {} ms, {} segments total, {} non-empty",
                   offset_ms, segments_seen, lines_written);
  // Checked after the final progress event, so the page sees the job as done even when it ends
  // with this error.
  if (lines_written == 0) return std::unexpected(ErrorChain(no_text_message(segments_seen)));
  return {};
}

}  // namespace marrowby_lib::transcription::whisper
