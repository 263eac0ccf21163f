#pragma once
// The one running-transcription slot of the application: at most one registered job (its cancel
// flag, its worker, its back end and its lease in the session registry, which names the session it
// reads and appends to). The slot owns every worker it starts: a stop joins the registered job's
// worker, a worker that ended by itself is joined by the next start, and the slot's end cancels a
// job still registered and joins every worker, so no worker outlives the state it reports to. The
// slot's mutex is the slot's alone: no other lock is taken under it, and it is never held while a
// running worker is joined (starting one joins only workers that have already ended) or while a job
// is dropped (its lease ends outside it). The transcription module runs the jobs
// (transcription/job.h).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "common/worker_group.h"
#include "state/backend.h"
#include "state/mutex.h"
#include "state/session_activities.h"
#include "state/thread_annotations.h"

namespace marrowby_lib::state {

struct Job {
  std::shared_ptr<std::atomic<bool>> cancel_requested;
  uint64_t worker = 0;  // the worker's number in the slot's workers
  Backend backend = Backend::whisper;
  SessionActivities::Lease lease;  // the transcription's, in the session it works on
};

class JobSlot {
 public:
  JobSlot() = default;
  JobSlot(const JobSlot&) = delete;
  JobSlot& operator=(const JobSlot&) = delete;
  ~JobSlot() {
    MutexLock lock(mutex_);
    if (job_) job_->cancel_requested->store(true, std::memory_order_relaxed);
  }  // then `workers_` joins every worker, and the job goes last

  // Starts `body` on a worker of the slot and registers `job` with that worker's number, both under
  // the slot's mutex, so that the worker's release() comes after its registration. The slot is
  // empty (the job's lease makes it so). Throws std::system_error, registering nothing, when no
  // thread can be started.
  void start(Job job, std::function<void()> body) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    job.worker = workers_.start(std::move(body));
    job_ = std::move(job);
  }

  // A worker's last step: its own job (the one with its cancel flag) out of the slot, when a stop
  // has not taken it already.
  std::optional<Job> release(const std::shared_ptr<std::atomic<bool>>& cancel) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (!job_ || job_->cancel_requested != cancel) return std::nullopt;
    return std::exchange(job_, std::nullopt);
  }

  // A stop: the registered job out of the slot, its cancel flag set.
  std::optional<Job> cancel() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (job_) job_->cancel_requested->store(true, std::memory_order_relaxed);
    return std::exchange(job_, std::nullopt);
  }

  // The registered job's back end; none when the slot is empty.
  std::optional<Backend> backend() const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (!job_) return std::nullopt;
    return job_->backend;
  }

  bool registered() const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return job_.has_value();
  }

  marrowby_lib::common::WorkerGroup& workers() { return workers_; }

 private:
  mutable Mutex mutex_;
  std::optional<Job> job_ GUARDED_BY(mutex_);
  marrowby_lib::common::WorkerGroup workers_;
};

}  // namespace marrowby_lib::state
