#pragma once
// Transcription jobs: one at a time, in the application state's job slot (state/job_slot.h).
// start_transcription checks the session, takes the transcription lease of the session registry
// (state/session_activities.h: one job at a time, none of audio an import is replacing, and the
// session is not deleted while it runs), checks what the back end needs, starts the worker thread
// (owned by the slot) and registers the job with its lease; the worker runs the local (whisper) or cloud
// (api) body, reports a failure to the page as "whisper-transcribe-error", and empties the slot as
// its last step. stop_transcription takes the job out of the slot, sets its cancel flag and waits
// for the worker; it and the next start also join the workers that ended by themselves, so no
// worker is ever left detached. The slot's mutex is never held while a running worker is joined.
#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "state/app_handle.h"
#include "state/app_state.h"
#include "transcription/backend.h"
#include "transcription/error_chain.h"
#include "transcription/take_audio.h"

namespace marrowby_lib::transcription {

inline constexpr const char* kErrorEvent = "whisper-transcribe-error";
inline constexpr const char* kNoActiveSession = "no active session";
inline constexpr const char* kAlreadyRunning = state::kTranscriptionAlreadyRunning.data();
inline constexpr const char* kNoModel =
    "No Whisper model found. Open Models\u2026 and download one (ggml-base.en.bin recommended).";
inline constexpr const char* kCloudNeedsSignIn =
    "Cloud transcription needs you to be signed in and the transcription service address to be "
    "set; sign in and try again.";

// What a worker runs; the defaults are whisper::run and api::run.
using LocalJobBody = std::function<std::expected<void, ErrorChain>(
    state::AppHandle, const std::filesystem::path&, const JobTarget&,
    std::shared_ptr<std::atomic<bool>>)>;
using CloudJobBody = std::function<std::expected<void, ErrorChain>(
    state::AppHandle, const std::filesystem::path&, const JobTarget&,
    std::shared_ptr<std::atomic<bool>>, Backend, std::string, std::string)>;
struct JobBodies {
  LocalJobBody local;
  CloudJobBody cloud;
};
JobBodies default_job_bodies();

// Command "start_transcription" (arguments "backend", "clerkToken", "proxyUrl", and "take" and
// "file" for the take to transcribe: none, the current one). Errors, checked in this order:
// kNoActiveSession, kAlreadyRunning, the registry's words for a session whose audio an import is
// replacing, the take's (choose_target), then kCloudNeedsSignIn (cloud back ends with a blank
// token or address) or kNoModel (whisper without a model file), or a message when the worker
// thread cannot be started. Every failure leaves the slot and the registry as they were.
std::expected<void, std::string> start_transcription(const state::AppHandle& app,
                                                     state::AppState& state, Backend backend,
                                                     std::optional<std::string> clerk_token,
                                                     std::optional<std::string> proxy_url,
                                                     const TakeChoice& take = {});

// The same with given worker bodies.
std::expected<void, std::string> start_transcription_with(const JobBodies& bodies,
                                                          const state::AppHandle& app,
                                                          state::AppState& state, Backend backend,
                                                          std::optional<std::string> clerk_token,
                                                          std::optional<std::string> proxy_url,
                                                          const TakeChoice& take = {});

// Command "stop_transcription": returns once the registered job's worker has ended (at once when
// there is none), and every worker that ended by itself has been joined. A local job finishes its
// chunk in hand first, a cloud job its upload. The job leaves the slot at once, its lease once the
// worker has ended.
void stop_transcription(state::AppState& state);

// Command "transcription_state": the registered job's back end, or none.
std::optional<Backend> transcription_state(state::AppState& state);

// True while a job is registered. The audio import's guard: takes the slot's mutex briefly.
bool job_registered(state::AppState& state);

// The local start's quick check that a model file is there (the model actually used is chosen
// by the run itself).
bool model_precheck();

}  // namespace marrowby_lib::transcription
