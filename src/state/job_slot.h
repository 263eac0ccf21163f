#pragma once
// The one running-transcription slot of the application: at most one registered job (its cancel
// flag, its worker thread and its back end). The slot owns every worker it was given: a worker that
// ends by itself hands its thread back (`finished`) for the next start or stop to join, and the
// slot's destructor cancels a job still registered and joins every worker, so no worker outlives
// the state it reports to. Its mutex is never held while a worker is joined. The transcription
// module runs the jobs (transcription/job.h).
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "state/backend.h"

namespace marrowby_lib::state {

struct Job {
  std::shared_ptr<std::atomic<bool>> cancel_requested;
  std::thread worker;  // joinable from registration until a stop takes it
  Backend backend = Backend::whisper;
};

struct JobSlot {
  JobSlot() = default;
  JobSlot(const JobSlot&) = delete;
  JobSlot& operator=(const JobSlot&) = delete;
  ~JobSlot() {
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mutex);
      if (job) {
        job->cancel_requested->store(true, std::memory_order_relaxed);
        workers.push_back(std::move(job->worker));
        job.reset();
      }
      for (std::thread& t : finished) workers.push_back(std::move(t));
      finished.clear();
    }
    for (std::thread& t : workers) {
      if (t.joinable()) t.join();
    }
  }

  std::mutex mutex;
  std::optional<Job> job;
  // Threads of workers that released the slot themselves; at their very end, joined by the next
  // start or stop.
  std::vector<std::thread> finished;
};

}  // namespace marrowby_lib::state
