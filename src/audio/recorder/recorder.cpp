#include "audio/recorder/recorder.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <kestrow_common/logging.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "audio/host/audio_host.h"
#include "audio/recorder/capture_stream.h"
#include "audio/session_audio.h"
#include "audio/wav/wav_reader.h"
#include "audio/wav/wav_writer.h"
#include "common/one_shot.h"
#include "events/event_kinds.h"
#include "events/event_log.h"
#include "paths/paths.h"

namespace marrowby_lib::audio::recorder {

namespace {

constexpr auto kFlushPeriod = std::chrono::milliseconds(50);

// The capture thread's one report to start_recording: success or a message. Closed without a report
// when the thread ends early; a report nobody waits for any more is simply kept.
using StartReport = marrowby_lib::common::OneShot<std::expected<void, std::string>>;

struct CaptureArgs {
  std::shared_ptr<host::InputDevice> device;
  host::StreamConfig config;
  host::SampleFormat format;
  std::shared_ptr<WriterSlot> slot;
  std::shared_ptr<std::atomic<bool>> paused;
  std::shared_ptr<std::atomic<uint64_t>> samples_written;
  std::shared_ptr<std::atomic<bool>> stop_requested;
  std::shared_ptr<StartReport> report;
  // Where a take that ends by itself is taken out; the state joins this thread before it goes.
  AudioState* audio = nullptr;
  const Recorder* take = nullptr;  // which recorder in `audio` is this take's
  std::optional<state::AppHandle> app;
};

// Finalizes the full files of the take that the data callback has handed over.
void finalize_retired(WriterSlot& slot) {
  std::vector<std::unique_ptr<wav::WavWriter>> retired;
  {
    state::MutexLock lock(slot.mutex);
    retired.swap(slot.retired);
  }
  for (auto& w : retired) (void)w->finalize();
}

// Takes the writer out of its slot (so no callback writes any more) and finalizes it; a take being
// undone first drops what came after `keep_samples`. A failed finalize is the take's failure when
// it is the first: `counter` then holds what the file kept.
void retire_writer(WriterSlot& slot, std::atomic<uint64_t>& counter,
                   std::optional<uint64_t> keep_samples = std::nullopt) {
  std::unique_ptr<wav::WavWriter> writer;
  {
    state::MutexLock lock(slot.mutex);
    writer = std::move(slot.writer);
  }
  if (writer) {
    if (keep_samples) (void)writer->discard_after(*keep_samples);
    if (auto done = writer->finalize(); !done && !keep_samples) {
      state::MutexLock lock(slot.mutex);
      slot.writer = std::move(writer);  // for fail() to read its count and error
      slot.fail(counter, done.error());
      slot.writer.reset();
    }
  }
  finalize_retired(slot);
}

// "M:SS", or "H:MM:SS" from an hour on: the player's way of writing a time.
std::string clock_text(uint64_t ms) {
  const uint64_t s = ms / 1000;
  if (s >= 3600) return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
  return fmt::format("{}:{:02}", s / 60, s % 60);
}

}  // namespace

std::string failure_cause(int os_errno, const std::string& text) {
  switch (os_errno) {
    case ENOSPC:
      return "the disk is full";
    case EDQUOT:
      return "the disk quota is used up";
    case EFBIG:
      return "the file reached the largest size the disk allows";
    case EROFS:
      return "the disk became read-only";
    case EIO:
      return "the disk reported an input/output error";
    case ENODEV:
    case ENXIO:
    case ESTALE:
    case ENOTCONN:
      return "the disk can no longer be reached";
    default:
      return fmt::format("the audio could not be written ({})", text);
  }
}

std::string stopped_words(int os_errno, const std::string& text, uint64_t saved_samples,
                          uint64_t saved_ms) {
  const std::string saved = saved_samples == 0 ? std::string("no audio could be saved")
                            : saved_ms < 1000
                                ? std::string("less than a second is saved")
                                : fmt::format("the first {} are saved", clock_text(saved_ms));
  return fmt::format("Recording stopped: {} — {}", failure_cause(os_errno, text), saved);
}

namespace {

// The words and the one log line of a take whose writing failed; `elapsed` is the audio saved.
std::string announce_failure(const WriteFailure& failure, const std::filesystem::path& dir,
                             uint64_t samples, uint64_t elapsed) {
  std::string words = stopped_words(failure.os_errno, failure.text, samples, elapsed);
  KESTROW_LOG_ERROR("recorder", "the take in {} ended: writing its audio failed: {}; {} ms saved",
                    dir.string(), failure.text, elapsed);
  return words;
}

// A take whose writing failed ends as a stop would, unless a stop got to it first (that stop's
// reply then says what happened): out of the state, its end logged, the page told.
void end_take_by_itself(const CaptureArgs& a, const WriteFailure& failure) {
  if (!a.audio) return;
  const uint64_t samples = a.samples_written->load(std::memory_order_relaxed);
  const uint64_t elapsed = audio::elapsed_ms(samples, a.config.channels, a.config.sample_rate);
  std::filesystem::path dir;
  std::optional<std::string> words;
  std::shared_ptr<Recorder> ended;  // its lease ends with it, after the state's lock
  {
    state::MutexLock lock(a.audio->mutex());
    if (!a.audio->recorder() || a.audio->recorder().get() != a.take) return;
    Recorder& take = *a.audio->recorder();
    state::MutexLock timeline(take.timeline->mutex);
    const auto followed = follow_folder(*take.timeline, a.slot->file_change->session_folder.get());
    dir = followed.value_or(take.timeline->session_dir);
    words = announce_failure(failure, dir, samples, elapsed);
    ended = a.audio->take_recorder();
    a.audio->set_ended_by_itself(*words);
    a.audio->set_last_take({elapsed, a.config.sample_rate, a.config.channels});
    // Under the state's lock, like every logged position of a take.
    if (auto logged = events::append_event_line(dir, events::recording_stop_event(elapsed));
        !logged)
      KESTROW_LOG_ERROR("recorder", "logging the end of the take failed: {}", logged.error());
  }
  ended.reset();
  if (!words || !a.app) return;
  nlohmann::json payload;
  payload["elapsed_ms"] = elapsed;
  payload["message"] = *words;
  payload["session_dir"] = dir.string();
  a.app->emit(kRecordingStoppedEvent, payload);
}

// The failure that ended the take's writing, if any.
std::optional<WriteFailure> failure_of(WriterSlot& slot) {
  state::MutexLock lock(slot.mutex);
  return slot.failure;
}

void capture_main(CaptureArgs a) {
  struct Closer {
    StartReport& report;
    ~Closer() { report.close(); }
  } closer{*a.report};

  auto stream = build_stream(*a.device, a.config, a.format, a.slot, a.paused, a.samples_written);
  if (!stream) {
    a.report->send(std::unexpected(fmt::format(
        "build_input_stream: {} (sample_format={}, channels={}, rate={})", stream.error(),
        host::sample_format_name(a.format), a.config.channels, a.config.sample_rate)));
    return;
  }
  if (auto played = (*stream)->play(); !played) {
    a.report->send(std::unexpected(fmt::format("play: {}", played.error())));
    return;
  }
  a.report->send({});

  // Every 50 ms the header catches up with the samples; the first write or flush that fails ends
  // the take's writing, and the loop with it.
  bool failed = false;
  while (!failed && !a.stop_requested->load(std::memory_order_relaxed)) {
    std::this_thread::sleep_for(kFlushPeriod);
    {
      state::MutexLock lock(a.slot->mutex);
      if (a.slot->writer && !a.slot->failure) {
        if (auto flushed = a.slot->writer->flush(); !flushed)
          a.slot->fail(*a.samples_written, flushed.error());
      }
      failed = a.slot->failure.has_value();
    }
    finalize_retired(*a.slot);
    (*stream)->poll();
  }
  retire_writer(*a.slot, *a.samples_written);
  stream->reset();  // ends the data callbacks
  if (auto failure = failure_of(*a.slot); failure && !a.stop_requested->load()) {
    end_take_by_itself(a, *failure);
  }
}

RecordingState running_state(const Recorder& r) {
  return RecordingState{.is_recording = true,
                        .is_paused = r.paused->load(std::memory_order_relaxed),
                        .elapsed_ms = r.elapsed_ms(),
                        .sample_rate = r.sample_rate,
                        .channels = r.channels};
}

std::shared_ptr<host::AudioHost> host_of(const AudioState& audio) REQUIRES(audio.mutex()) {
  auto given = audio.host();
  return given ? given : host::default_host();
}

// The recorder for pause, resume and stop: with none running, the words of a take that ended by
// itself, else "no active session" when no session is open, else "not recording". A running take
// is found whichever session is active now.
std::expected<void, std::string> check_running(state::AppState& state, const AudioState& audio)
    REQUIRES(audio.mutex()) {
  if (audio.recorder()) return {};
  if (audio.ended_by_itself()) return std::unexpected(*audio.ended_by_itself());
  if (!state.session->active()) return std::unexpected("no active session");
  return std::unexpected("not recording");
}

struct Stopped {
  RecordingState reply;
  // Where the take's log is now; none when its folder left the library (`whereabouts` then says
  // where the folder is, when it still is).
  std::optional<std::filesystem::path> log_dir;
  std::optional<std::filesystem::path> whereabouts;
  std::optional<std::string> failure_words;  // the take's writing failed before it ended
  // The take's, until its stop is logged: no delete of the session comes between.
  state::SessionActivities::Lease lease;
};

// A take the state's lock has been taken out of: told to stop, with the position it stops at.
struct Stopping {
  std::shared_ptr<Recorder> rec;
  uint64_t elapsed = 0;
  std::optional<std::filesystem::path> log_dir;
  std::optional<std::filesystem::path> whereabouts;
};

// The take's folder where it is now (follow_folder), the active session following it when it was
// the take's folder; none when it left the library.
std::optional<std::filesystem::path> followed_folder(state::AppState* state, Recorder& rec)
    REQUIRES(rec.timeline->mutex) {
  const std::filesystem::path before = rec.timeline->session_dir;
  auto now = follow_folder(*rec.timeline, rec.slot->file_change->session_folder.get());
  if (state && now && *now != before && state->session->active() == before)
    state->session->set_active(*now);
  return now;
}

// The words of a take whose folder left the library, so that its log cannot be written.
std::string left_library_words(const Recorder& rec) {
  const auto where = folder_now(rec.slot->file_change->session_folder.get());
  if (!where)
    return fmt::format("the session folder {} was removed while recording",
                       paths::path_text(rec.started_in));
  return fmt::format("the session folder {} was moved out of the library, to {}",
                     paths::path_text(rec.started_in), paths::path_text(*where));
}

// The first steps of a stop, under the state's lock: the running take out of the state, its stop
// position fixed. The caller has checked that a take runs.
Stopping take_out(state::AppState& state, AudioState& audio) REQUIRES(audio.mutex()) {
  Stopping stopping;
  stopping.rec = audio.take_recorder();
  // After this, the take never changes files again: the stop's position stays in audio.wav.
  state::MutexLock timeline(stopping.rec->timeline->mutex);
  stopping.rec->stop_requested->store(true, std::memory_order_relaxed);
  stopping.elapsed = stopping.rec->elapsed_ms();
  stopping.log_dir = followed_folder(&state, *stopping.rec);
  if (!stopping.log_dir)
    stopping.whereabouts = folder_now(stopping.rec->slot->file_change->session_folder.get());
  return stopping;
}

// Steps shared by stop_recording and stop_recording_at_exit after the take is out of the state,
// without its lock: the capture thread joined, the last-take values stored. The take's lease in the
// session registry goes on in the reply, which the caller keeps while it logs the stop.
Stopped finish_stop(AudioState& audio, Stopping stopping) {
  const std::shared_ptr<Recorder> rec = std::move(stopping.rec);
  uint64_t elapsed = stopping.elapsed;
  if (rec->capture_thread) audio.capture_threads().join(*rec->capture_thread);
  // A write that failed before the end: the take is the audio that reached the file.
  std::optional<std::string> words;
  if (auto failure = rec->slot ? failure_of(*rec->slot) : std::nullopt) {
    const uint64_t samples = rec->samples_written->load(std::memory_order_relaxed);
    elapsed = std::min(elapsed, rec->elapsed_ms());
    words =
        announce_failure(*failure, stopping.log_dir.value_or(rec->started_in), samples, elapsed);
  }
  audio.set_last_take({elapsed, rec->sample_rate, rec->channels});
  return Stopped{.reply = RecordingState{.is_recording = false,
                                         .is_paused = false,
                                         .elapsed_ms = elapsed,
                                         .sample_rate = rec->sample_rate,
                                         .channels = rec->channels},
                 .log_dir = std::move(stopping.log_dir),
                 .whereabouts = std::move(stopping.whereabouts),
                 .failure_words = std::move(words),
                 .lease = std::move(rec->lease)};
}

// The stop's line in the take's log, where the folder is now. A folder that left the library gets
// none: the words say that the take stopped, and where its audio is.
std::expected<void, std::string> log_stop(const Stopped& stopped) {
  if (stopped.log_dir) {
    return events::append_event_line(*stopped.log_dir,
                                     events::recording_stop_event(stopped.reply.elapsed_ms));
  }
  if (!stopped.whereabouts)
    return std::unexpected(std::string(
        "The recording stopped, but its session folder was removed while it recorded, and its "
        "audio with it"));
  return std::unexpected(
      fmt::format("The recording stopped; its session folder was moved out of the library, so its "
                  "end could not "
                  "be logged: the audio is saved in {}",
                  paths::path_text(*stopped.whereabouts / kAudioFileName)));
}

std::expected<RecordingState, std::string> pause_or_resume(state::AppState& state, bool pause) {
  AudioState& audio = *state.audio;
  state::MutexLock lock(audio.mutex());
  if (auto running = check_running(state, audio); !running) return std::unexpected(running.error());
  Recorder& rec = *audio.recorder();
  const bool was_paused = rec.paused->exchange(pause, std::memory_order_relaxed);
  if (pause && was_paused) return std::unexpected("already paused");
  if (!pause && !was_paused) return std::unexpected("not paused");
  state::MutexLock timeline(rec.timeline->mutex);
  const uint64_t at = rec.elapsed_ms();
  const auto dir = followed_folder(&state, rec);
  if (!dir) {
    return std::unexpected(fmt::format("{}: the {} is not logged", left_library_words(rec),
                                       pause ? "pause" : "resume"));
  }
  const auto logged = events::append_event_line(
      *dir, pause ? events::recording_pause_event(at) : events::recording_resume_event(at));
  if (!logged) return std::unexpected(logged.error());
  RecordingState reply = running_state(rec);
  reply.is_paused = pause;
  return reply;
}

using SessionFolder = std::expected<marrowby_lib::common::UniqueFd, std::string>;

// What audio.wav holds before a take, when it reads as WAV.
struct ExistingAudio {
  std::optional<wav::WavSpec> spec;
  uint64_t samples = 0;

  bool has_samples() const { return spec && samples > 0; }
};

// A file cut off by a crash holds samples past what its header says; its header is made to count
// the whole frames present first, so that a continued take follows them and an archived take keeps
// them, instead of cutting them off or overwriting them.
ExistingAudio read_existing_audio(const SessionFolder& folder, const std::filesystem::path& path) {
  ExistingAudio existing;
  if (!folder) return existing;
  auto repaired = wav::WavWriter::repair_length_at(folder->get(), path);
  if (repaired && *repaired) {
    KESTROW_LOG_INFO("recorder", "{} held samples past its header's length; counted them in",
                     path.string());
  }
  if (auto reader = wav::WavReader::open_at(folder->get(), kAudioFileName)) {
    existing.spec = reader->spec();
    existing.samples = reader->total_samples();
  }
  return existing;
}

// Whether a take in `config` goes on in the existing file: no fresh start was asked for, and the
// file holds 16-bit samples of the same rate and channel count.
bool can_continue(bool fresh, const ExistingAudio& existing,
                  const host::SupportedStreamConfig& config) {
  return !fresh && existing.has_samples() && existing.spec->sample_rate == config.sample_rate &&
         existing.spec->channels == config.channels && existing.spec->bits_per_sample == 16 &&
         existing.spec->sample_kind == wav::SampleKind::Int;
}

// The file a take writes to first.
struct TakeFile {
  std::unique_ptr<wav::WavWriter> writer;
  uint64_t start_count = 0;  // interleaved samples already in it
  bool continuing = false;   // it is the existing audio.wav
};

// The existing audio.wav opened to go on after its last sample, or none when it is full (it is then
// set aside like an incompatible one); an error when it cannot be opened, and nothing else is tried.
std::expected<std::optional<TakeFile>, std::string> continued_take_file(
    const SessionFolder& folder, const std::filesystem::path& audio_path,
    const host::SupportedStreamConfig& config, uint64_t file_limit) {
  auto appended = wav::WavWriter::append_at(folder->get(), audio_path);
  if (!appended) return std::unexpected(fmt::format("appending to wav: {}", appended.error()));
  appended->limit_file_size(file_limit);
  const uint64_t frame = std::max<uint16_t>(config.channels, 1);
  if (appended->room_samples() < frame) return std::nullopt;
  auto writer = std::make_unique<wav::WavWriter>(std::move(*appended));
  const uint64_t start_count = writer->total_samples();
  return TakeFile{.writer = std::move(writer), .start_count = start_count, .continuing = true};
}

// A new audio.wav. A previous take with samples must first be safe under its archive name; when
// the new file cannot be created, that take goes back to audio.wav (a full disk may have left an
// empty file there) rather than leaving the session without its audio.
std::expected<TakeFile, std::string> new_take_file(const SessionFolder& folder,
                                                   const std::filesystem::path& audio_path,
                                                   const ExistingAudio& existing,
                                                   const host::SupportedStreamConfig& config,
                                                   uint64_t file_limit,
                                                   const marrowby_lib::common::Clock& clock) {
  std::optional<std::filesystem::path> archived_take;
  if (existing.has_samples()) {
    const auto archived = archive_audio_file(folder->get(), audio_path, clock);
    if (!archived) {
      KESTROW_LOG_ERROR("recorder", "failed to archive previous audio.wav: {}", archived.error());
      return std::unexpected(
          fmt::format("failed to archive previous audio.wav: {}", archived.error()));
    }
    KESTROW_LOG_INFO("recorder", "archived previous take to {}", archived->string());
    archived_take = *archived;
  }
  if (!folder) return std::unexpected(fmt::format("creating wav: {}", folder.error()));
  const wav::WavSpec take_spec{.channels = config.channels,
                               .sample_rate = config.sample_rate,
                               .bits_per_sample = 16,
                               .sample_kind = wav::SampleKind::Int};
  auto created = wav::WavWriter::create_at(folder->get(), audio_path, take_spec);
  if (!created) {
    if (archived_take && restore_archived_audio(folder->get(), archived_take->filename().native()))
      KESTROW_LOG_INFO("recorder", "put the previous take back to {}", kAudioFileName);
    return std::unexpected(fmt::format("creating wav: {}", created.error()));
  }
  created->limit_file_size(file_limit);
  return TakeFile{.writer = std::make_unique<wav::WavWriter>(std::move(*created))};
}

// The take's first file: the existing one continued while it has room for a frame, else a new one.
std::expected<TakeFile, std::string> open_take_file(const SessionFolder& folder,
                                                    const std::filesystem::path& audio_path,
                                                    const ExistingAudio& existing, bool continuing,
                                                    const host::SupportedStreamConfig& config,
                                                    uint64_t file_limit,
                                                    const marrowby_lib::common::Clock& clock) {
  if (continuing) {
    auto continued = continued_take_file(folder, audio_path, config, file_limit);
    if (!continued) return std::unexpected(continued.error());
    if (*continued) return std::move(**continued);
  }
  return new_take_file(folder, audio_path, existing, config, file_limit, clock);
}

std::shared_ptr<Recorder> make_recorder(const std::filesystem::path& dir,
                                        const host::SupportedStreamConfig& config,
                                        uint64_t start_count) {
  auto rec = std::make_shared<Recorder>();
  rec->stop_requested = std::make_shared<std::atomic<bool>>(false);
  rec->paused = std::make_shared<std::atomic<bool>>(false);
  rec->samples_written = std::make_shared<std::atomic<uint64_t>>(start_count);
  rec->timeline = std::make_shared<Timeline>();
  rec->sample_rate = config.sample_rate;
  rec->channels = config.channels;
  rec->started_in = dir;
  return rec;
}

// The slot the take's data callback writes through, holding its first file and what it needs to
// go on in the next one.
std::shared_ptr<WriterSlot> make_slot(std::unique_ptr<wav::WavWriter> writer, const Recorder& rec,
                                      marrowby_lib::common::UniqueFd session_folder,
                                      const host::SupportedStreamConfig& config,
                                      uint64_t file_limit,
                                      std::shared_ptr<const marrowby_lib::common::Clock> clock) {
  return std::make_shared<WriterSlot>(
      std::move(writer),
      std::make_shared<FileChange>(
          FileChange{.session_folder = std::move(session_folder),
                     .sample_format = std::string(host::sample_format_name(config.sample_format)),
                     .file_limit = file_limit,
                     .timeline = rec.timeline,
                     .stop_requested = rec.stop_requested,
                     .clock = std::move(clock)}));
}

// Starts the take's capture thread and waits for its report: nothing once its stream plays, else
// the message of the failure or of the wait that ran out.
std::expected<void, std::string> start_capture(AudioState& audio, Recorder& rec,
                                               const std::shared_ptr<host::InputDevice>& device,
                                               const host::SupportedStreamConfig& config,
                                               const state::AppHandle* app)
    REQUIRES(audio.mutex()) {
  auto report = std::make_shared<StartReport>();
  CaptureArgs args{.device = device,
                   .config = host::StreamConfig{.channels = config.channels,
                                                .sample_rate = config.sample_rate,
                                                .buffer_frames = std::nullopt},
                   .format = config.sample_format,
                   .slot = rec.slot,
                   .paused = rec.paused,
                   .samples_written = rec.samples_written,
                   .stop_requested = rec.stop_requested,
                   .report = report,
                   .audio = &audio,
                   .take = &rec,
                   .app = app ? std::optional<state::AppHandle>(*app) : std::nullopt};
  try {
    rec.capture_thread = audio.capture_threads().start(
        [args = std::move(args)]() mutable { capture_main(std::move(args)); });
  } catch (const std::system_error&) {
    KESTROW_LOG_ERROR("recorder", "failed to spawn thread");
    std::abort();
  }
  const auto outcome = report->wait_for(audio.start_timeout().value_or(
      std::chrono::duration_cast<std::chrono::milliseconds>(kStartTimeout)));
  if (!outcome) return std::unexpected("audio thread did not start within 5s");
  return *outcome;
}

// Undoes a take that will not be answered as started: its thread has been told to stop and now
// loses its writer, so it never writes again (the recorder state joins it later); a new audio.wav
// is removed, a continued one is cut back to the samples it held before. Called once the take's
// timeline is given up (a callback waiting to change files holds the slot).
void undo_take(Recorder& rec, const TakeFile& take) EXCLUDES(rec.timeline->mutex) {
  retire_writer(*rec.slot, *rec.samples_written,
                take.continuing ? std::optional<uint64_t>(take.start_count) : std::nullopt);
  if (!take.continuing) {
    (void)::unlinkat(rec.slot->file_change->session_folder.get(), kAudioFileName, 0);
  }
}

// Logs the take's first event, "recording_start" or, for a take that continues the file,
// "recording_resume" at the position where it begins; samples that arrived meanwhile come after it.
std::expected<RecordingState, std::string> log_take_start(const std::filesystem::path& dir,
                                                          const host::SupportedStreamConfig& config,
                                                          uint64_t start_count, bool continuing) {
  const uint64_t elapsed = audio::elapsed_ms(start_count, config.channels, config.sample_rate);
  nlohmann::json line =
      continuing ? events::recording_resume_event(elapsed)
                 : events::recording_start_event(config.sample_rate, config.channels,
                                                 host::sample_format_name(config.sample_format));
  if (auto logged = events::append_event_internal(dir, std::move(line)); !logged) {
    return std::unexpected(logged.error());
  }
  return RecordingState{.is_recording = true,
                        .is_paused = false,
                        .elapsed_ms = elapsed,
                        .sample_rate = config.sample_rate,
                        .channels = config.channels};
}

// The input device of the take and its default configuration, or why there is none. Nothing on
// disk has changed when this fails.
struct Device {
  std::shared_ptr<host::InputDevice> device;
  host::SupportedStreamConfig config;
};
std::expected<Device, std::string> take_device(const AudioState& audio) REQUIRES(audio.mutex()) {
  auto device = host_of(audio)->default_input_device();
  if (!device) return std::unexpected("no default input device");
  auto config = device->default_input_config();
  if (!config) return std::unexpected(fmt::format("default_input_config: {}", config.error()));
  return Device{.device = std::move(device), .config = *config};
}

// Steps of a start, with the state's lock held throughout. The take's lease has been granted (no
// other take runs, no import replaces this session's audio): the take keeps it once it runs.
std::expected<RecordingState, std::string> start_locked(AudioState& audio, state::AppState& state,
                                                        const std::filesystem::path& dir,
                                                        bool fresh, const state::AppHandle* app,
                                                        state::SessionActivities::Lease& lease)
    REQUIRES(audio.mutex()) {
  // 1. The refusals that change nothing were the lease's.
  audio.set_ended_by_itself(std::nullopt);  // a new start answers for itself

  // 2. The existing audio, read only through the session folder opened here (never a link; a
  //    folder that cannot be opened so holds no audio, and the take fails where it creates its
  //    file), with a header cut off by a crash repaired first.
  const auto audio_path = dir / kAudioFileName;
  auto folder = paths::open_session_folder(dir);
  const ExistingAudio existing = read_existing_audio(folder, audio_path);

  // 3. The device and its configuration; no device, no change on disk.
  auto device = take_device(audio);
  if (!device) return std::unexpected(device.error());
  const host::SupportedStreamConfig& config = device->config;

  // 4. The take's first file: the existing one continued, or a new one with the old archived.
  const uint64_t file_limit = audio.wav_size_limit().value_or(wav::WavWriter::kMaxFileBytes);
  auto take = open_take_file(folder, audio_path, existing, can_continue(fresh, existing, config),
                             config, file_limit, *state.clock);
  if (!take) return std::unexpected(take.error());

  // 5. The capture: its thread opens and starts the stream. Until the start is logged the take
  //    cannot change files, so its first event comes first in the log.
  auto rec = make_recorder(dir, config, take->start_count);
  rec->slot =
      make_slot(std::move(take->writer), *rec, std::move(*folder), config, file_limit, state.clock);
  state::MutexLock timeline(rec->timeline->mutex);
  rec->timeline->session_dir = dir;
  if (auto started = start_capture(audio, *rec, device->device, config, app); !started) {
    rec->stop_requested->store(true, std::memory_order_relaxed);
    timeline.unlock();
    undo_take(*rec, *take);
    return std::unexpected(started.error());
  }

  // 6. The start is logged; if it cannot be, the take is undone: an error answer leaves nothing
  //    recording, and an ok answer always means a take runs.
  auto reply =
      log_take_start(rec->timeline->session_dir, config, take->start_count, take->continuing);
  if (!reply) {
    rec->stop_requested->store(true, std::memory_order_relaxed);
    timeline.unlock();
    undo_take(*rec, *take);
    return std::unexpected(reply.error());
  }
  rec->lease = std::move(lease);
  audio.set_recorder(rec);
  return reply;
}

}  // namespace

nlohmann::ordered_json RecordingState::to_json() const {
  nlohmann::ordered_json j;
  j["is_recording"] = is_recording;
  j["is_paused"] = is_paused;
  j["elapsed_ms"] = elapsed_ms;
  j["sample_rate"] = sample_rate;
  j["channels"] = channels;
  return j;
}

Recorder::~Recorder() {
  if (stop_requested) stop_requested->store(true, std::memory_order_relaxed);
}

uint64_t Recorder::elapsed_ms() const {
  return audio::elapsed_ms(samples_written->load(std::memory_order_relaxed), channels, sample_rate);
}

std::expected<RecordingState, std::string> start_recording(state::AppState& state, bool fresh,
                                                           const state::AppHandle* app) {
  const auto dir = state.session->active();
  if (!dir) return std::unexpected("no active session — create one first");
  auto lease = state.activities->begin(state::Activity::take, *dir);
  if (!lease) return std::unexpected(std::string(lease.refusal()));
  AudioState& audio = *state.audio;
  state::MutexLock lock(audio.mutex());
  return start_locked(audio, state, *dir, fresh, app, lease);
}

std::expected<RecordingState, std::string> pause_recording(state::AppState& state) {
  return pause_or_resume(state, true);
}

std::expected<RecordingState, std::string> resume_recording(state::AppState& state) {
  return pause_or_resume(state, false);
}

std::expected<RecordingState, std::string> stop_recording(state::AppState& state) {
  AudioState& audio = *state.audio;
  Stopping stopping;
  {
    state::MutexLock lock(audio.mutex());
    if (auto running = check_running(state, audio); !running)
      return std::unexpected(running.error());
    stopping = take_out(state, audio);
  }
  const Stopped stopped = finish_stop(audio, std::move(stopping));
  const auto logged = log_stop(stopped);
  if (stopped.failure_words) return std::unexpected(*stopped.failure_words);
  if (!logged) return std::unexpected(logged.error());
  return stopped.reply;
}

void stop_recording_at_exit(state::AppState& state) {
  AudioState& audio = *state.audio;
  Stopping stopping;
  {
    state::MutexLock lock(audio.mutex());
    if (!audio.recorder()) return;
    stopping = take_out(state, audio);
  }
  const Stopped stopped = finish_stop(audio, std::move(stopping));
  const auto logged = log_stop(stopped);
  if (!logged) KESTROW_LOG_ERROR("recorder", "logging the stop at exit failed: {}", logged.error());
}

std::optional<std::filesystem::path> follow_take(state::AppState& state) {
  AudioState& audio = *state.audio;
  state::MutexLock lock(audio.mutex());
  if (!audio.recorder()) return std::nullopt;
  Recorder& rec = *audio.recorder();
  state::MutexLock timeline(rec.timeline->mutex);
  return followed_folder(&state, rec);
}

RecordingState recording_state(state::AppState& state) {
  AudioState& audio = *state.audio;
  state::MutexLock lock(audio.mutex());
  if (audio.recorder()) return running_state(*audio.recorder());
  const state::LastTake last = audio.last_take();
  return RecordingState{.is_recording = false,
                        .is_paused = false,
                        .elapsed_ms = last.elapsed_ms,
                        .sample_rate = static_cast<uint32_t>(last.sample_rate),
                        .channels = static_cast<uint16_t>(last.channels)};
}

uint64_t current_time_ms(state::AppState& state) {
  AudioState& audio = *state.audio;
  state::MutexLock lock(audio.mutex());
  if (audio.recorder()) return audio.recorder()->elapsed_ms();
  return audio.last_take().elapsed_ms;
}

std::expected<std::optional<uint64_t>, std::string> log_at_take_position(
    state::AppState& state, const std::filesystem::path& dir, nlohmann::json& event) {
  AudioState& audio = *state.audio;
  state::MutexLock lock(audio.mutex());
  const std::shared_ptr<Recorder>& rec = audio.recorder();
  if (!rec || !event.is_object()) return std::nullopt;
  state::MutexLock timeline(rec->timeline->mutex);
  // The take's folder where it is now (moved within the library: followed).
  const auto folder = followed_folder(&state, *rec);
  if (!folder || *folder != dir) return std::nullopt;
  const uint64_t at = rec->elapsed_ms();
  event["timestamp_ms"] = at;
  if (auto logged = events::append_event_line(*folder, event); !logged)
    return std::unexpected(logged.error());
  return at;
}

}  // namespace marrowby_lib::audio::recorder
