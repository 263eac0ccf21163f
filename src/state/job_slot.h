#pragma once
// The one running-transcription slot of the application: at most one registered job (its cancel
// flag, its worker and its back end). The slot owns every worker it starts: a stop joins the
// registered job's worker, a worker that ended by itself is joined by the next start, and the
// slot's end cancels a job still registered and joins every worker, so no worker outlives the state
// it reports to. The slot's mutex is never held while a running worker is joined. The
// transcription module runs the jobs (transcription/job.h).
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "common/worker_group.h"
#include "state/backend.h"

namespace marrowby_lib::state {

struct Job {
  std::shared_ptr<std::atomic<bool>> cancel_requested;
  uint64_t worker = 0;  // the worker's number in JobSlot::workers
  Backend backend = Backend::whisper;
  std::filesystem::path
      session_dir;  // the session whose audio it reads and whose log it appends to
};

struct JobSlot {
  JobSlot() = default;
  JobSlot(const JobSlot&) = delete;
  JobSlot& operator=(const JobSlot&) = delete;
  ~JobSlot() {
    std::lock_guard lock(mutex);
    if (job) job->cancel_requested->store(true, std::memory_order_relaxed);
  }  // then `workers` joins every worker

  std::mutex mutex;  // guards `job`
  std::optional<Job> job;
  marrowby_lib::common::WorkerGroup workers;
};

}  // namespace marrowby_lib::state
