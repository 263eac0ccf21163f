/*
 * Starts, runs and stops the transcription job held in the application state's job slot. A start
 * passes its checks in order (active session, activity lease, take, then model or credentials)
 * before a worker thread exists, and their refusals are returned as strings. Once the worker runs,
 * a failure is logged and emitted as an event instead. The slot, the worker's closure and the
 * release at its end share one cancel flag, while the lease travels with the job in the slot.
 */
#include "transcription/job.h"

#include <fmt/format.h>
#include <kestrow_common/logging.h>
#include <marrowby_json/utf8.h>

#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>

#include "transcription/api/api.h"
#include "transcription/whisper/model.h"
#include "transcription/whisper/whisper.h"

namespace marrowby_lib::transcription {

namespace fs = std::filesystem;

namespace {

bool blank(const std::string& text) { return marrowby_json::utf8::trim(text).empty(); }

// Takes this worker's own job out of the slot (stop_transcription may have taken it already), and
// with it its lease; the slot joins the worker's thread later.
void release_slot(state::JobSlot& slot, const std::shared_ptr<std::atomic<bool>>& cancel) {
  (void)slot.release(cancel);
}

// The worker body shared by both kinds: run, report a failure, release the slot.
void worker_main(const char* tag, state::JobSlot& slot, const state::AppHandle& error_app,
                 const std::shared_ptr<std::atomic<bool>>& cancel,
                 const std::function<std::expected<void, ErrorChain>()>& body) {
  // Runs on the worker thread, where an escaping exception would end the whole process, so
  // whatever the body throws becomes an ordinary error result. Only the outermost message of the
  // chain reaches the log and the event.
  std::expected<void, ErrorChain> result;
  try {
    result = body();
  } catch (const std::exception& e) {
    result = std::unexpected(ErrorChain(fmt::format("transcription failed: {}", e.what())));
  } catch (...) {
    result = std::unexpected(ErrorChain("transcription failed"));
  }
  if (!result) {
    const std::string message = result.error().outermost();
    kestrow_common::logging::logger(tag).error("backend error: {}", message);
    nlohmann::json payload = nlohmann::json::object();
    payload["message"] = message;
    try {
      // A throw from here must not skip release_slot below, or the finished job would stay
      // registered and keep its lease.
      error_app.emit(kErrorEvent, payload);
    } catch (...) {
      // a failed emit is ignored
    }
  }
  release_slot(slot, cancel);
}

}  // namespace

// Looks for the configured or default model name first, then settles for the first ggml entry in
// the models folder. It checks presence only and loads nothing, so a model that is found may still
// fail later in the worker. An absolute path as the name replaces the folder, as path joining
// does.
bool model_precheck() {
  auto dir = whisper::model::models_dir();
  if (!dir) return false;
  const std::string name =
      whisper::model::env_model_name().value_or(std::string(whisper::model::kDefaultModelName));
  if (whisper::model::path_exists(*dir / fs::path(name))) return true;
  return whisper::model::first_ggml_entry(*dir).has_value();
}

// Adapts the two real back ends to the signatures that start_transcription_with calls; the target
// moves to the last argument on the way.
JobBodies default_job_bodies() {
  return {.local =
              [](state::AppHandle app, const fs::path& dir, const JobTarget& target,
                 std::shared_ptr<std::atomic<bool>> cancel) {
                return whisper::run(std::move(app), dir, std::move(cancel), target);
              },
          .cloud =
              [](state::AppHandle app, const fs::path& dir, const JobTarget& target,
                 std::shared_ptr<std::atomic<bool>> cancel, Backend backend, std::string token,
                 std::string proxy) {
                return api::run(std::move(app), dir, std::move(cancel), backend, std::move(token),
                                std::move(proxy), target);
              }};
}

std::expected<void, std::string> start_transcription(const state::AppHandle& app,
                                                     state::AppState& state, Backend backend,
                                                     std::optional<std::string> clerk_token,
                                                     std::optional<std::string> proxy_url,
                                                     const TakeChoice& take) {
  return start_transcription_with(default_job_bodies(), app, state, backend, std::move(clerk_token),
                                  std::move(proxy_url), take);
}

// Success means only that the worker was started, not that the transcription worked. The lease is
// a local until it moves into the job, so each refusal after it was granted lets it go again on
// return.
std::expected<void, std::string> start_transcription_with(const JobBodies& bodies,
                                                          const state::AppHandle& app,
                                                          state::AppState& state, Backend backend,
                                                          std::optional<std::string> clerk_token,
                                                          std::optional<std::string> proxy_url,
                                                          const TakeChoice& take) {
  const std::optional<fs::path> session_dir = state.session->active();
  if (!session_dir) return std::unexpected(std::string(kNoActiveSession));

  // The lease answers "already running" and refuses a session whose audio an import is
  // replacing; it goes into the slot with the job, and ends when the job leaves it.
  auto lease = state.activities->begin(state::Activity::transcription, *session_dir);
  if (!lease) return std::unexpected(std::string(lease.refusal()));

  // The take, and the run's number, from the log as it stands: no other job writes to it now.
  auto chosen = choose_target(*session_dir, take);
  if (!chosen) return std::unexpected(chosen.error());

  state::JobSlot& slot = state.jobs;
  // A worker cannot join its own thread, so those that finished since the last start or stop are
  // collected here.
  slot.workers().join_ended();
  // A fresh flag for each start. The closure holds a copy and the slot receives the original, and
  // the worker passes the same pointer to release_slot to name its own job.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  fs::path dir = *session_dir;
  std::function<void()> body;
  if (backend == Backend::whisper) {
    if (!model_precheck()) return std::unexpected(std::string(kNoModel));
    // The closure outlives this call, so it owns copies of what it needs. The slot is the
    // exception: it is a raw pointer into the application state, which must therefore outlive the
    // worker.
    body = [body = bodies.local, slot = &slot, run_app = app, error_app = app, dir = std::move(dir),
            target = std::move(*chosen), cancel] {
      worker_main("whisper", *slot, error_app, cancel,
                  [&] { return body(run_app, dir, target, cancel); });
    };
  } else {
    std::string token = std::move(clerk_token).value_or(std::string());
    std::string proxy = std::move(proxy_url).value_or(std::string());
    // Absent values were turned into empty strings above, so missing, empty and whitespace-only
    // credentials are all refused by this one test.
    if (blank(token) || blank(proxy)) return std::unexpected(std::string(kCloudNeedsSignIn));
    // Mutable so that the token and proxy can be moved out to the body, which makes this closure
    // good for a single run.
    body = [body = bodies.cloud, slot = &slot, run_app = app, error_app = app, dir = std::move(dir),
            target = std::move(*chosen), cancel, backend, token = std::move(token),
            proxy = std::move(proxy)]() mutable {
      worker_main("api", *slot, error_app, cancel, [&] {
        return body(run_app, dir, target, cancel, backend, std::move(token), std::move(proxy));
      });
    };
  }
  try {
    slot.start(
        state::Job{
            .cancel_requested = std::move(cancel), .backend = backend, .lease = std::move(lease)},
        std::move(body));
  } catch (const std::system_error& e) {
    // Thread creation reports failure by throwing; it is turned into the same kind of string as
    // the other refusals.
    return std::unexpected(
        fmt::format("could not start the transcription worker thread: {}", e.what()));
  }
  return {};
}

// Blocks until the worker has returned, so it must not be called from the worker itself. With no
// job in the slot it only collects workers that have already ended.
void stop_transcription(state::AppState& state) {
  state::JobSlot& slot = state.jobs;
  // Out of the slot at once; its lease ends only once the worker is done with the session.
  std::optional<state::Job> job = slot.cancel();
  if (job) slot.workers().join(job->worker);
  // Destroys the job and its lease. Doing this before the join would let another activity claim
  // the session while the worker was still using it.
  job.reset();
  slot.workers().join_ended();
}

std::optional<Backend> transcription_state(state::AppState& state) { return state.jobs.backend(); }

bool job_registered(state::AppState& state) { return state.jobs.registered(); }

}  // namespace marrowby_lib::transcription
