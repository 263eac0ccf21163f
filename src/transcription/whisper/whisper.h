#pragma once
// Local transcription of a session's audio.wav with a whisper.cpp speech model: the audio is
// converted to 16 kHz mono, fed to the model in 30-second chunks, and every segment with text
// becomes one "transcript" line of the session's event log. Progress goes to the page as
// "whisper-transcribe-progress"; the cancel flag is looked at before every chunk, so a stop waits
// for the chunk in hand.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>

#include "state/app_handle.h"
#include "transcription/error_chain.h"
#include "transcription/take_audio.h"
#include "transcription/whisper/speech_engine.h"

namespace marrowby_lib::transcription::whisper {

inline constexpr const char* kProgressEvent = "whisper-transcribe-progress";
inline constexpr size_t kChunkSamples = 480'000;  // 30 s at 16 kHz
inline constexpr uint64_t kChunkMs = 30'000;
inline constexpr uint64_t kMinAudioFileBytes = 1024;

// Runs the job with whisper.cpp on the target's audio file, its lines stamped with the target's
// take and run. A cancelled run ends with success.
std::expected<void, ErrorChain> run(state::AppHandle app, const std::filesystem::path& session_dir,
                                    std::shared_ptr<std::atomic<bool>> cancel,
                                    const JobTarget& target = {});

// The same with a given engine.
std::expected<void, ErrorChain> run_with(SpeechEngine& engine, const state::AppHandle& app,
                                         const std::filesystem::path& session_dir,
                                         const std::atomic<bool>& cancel,
                                         const JobTarget& target = {});

// {"current_ms":…,"done":…,"total_ms":…} as "whisper-transcribe-progress".
void emit_progress(const state::AppHandle& app, uint64_t current_ms, uint64_t total_ms, bool done);

// The processors available to this process, or 4 when the system cannot tell.
int32_t num_cpus_safe();

// The most threads a decode uses: past this a decode gains little, and on a laptop the rest of the
// desktop keeps its cores.
inline constexpr int32_t kMaxDecodeThreads = 8;

// Threads for a decode on `cores` processors: one a core, at least one and at most
// kMaxDecodeThreads. The same for every run on the same cores, so that a take transcribed again
// reads as it did (the sums of more threads round otherwise).
int32_t decode_threads(int32_t cores);

// Position in the session audio of a segment time (10 ms units) in a chunk starting at offset_ms:
// a negative time counts as 0, and the result saturates at 2^64 - 1.
uint64_t segment_ms(uint64_t offset_ms, int64_t t_10ms);

}  // namespace marrowby_lib::transcription::whisper
