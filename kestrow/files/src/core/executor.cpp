/*
 * Runs queued closures on a set of named threads started together. The queue, its mutex and the
 * stop flag sit in one state that the pool and its threads share. Jobs go in through spawn or
 * run_scoped and come out through next on a pool thread, or through try_next on a caller that
 * helps while it waits. Destroying the pool sets the flag and wakes the threads, which finish what
 * is queued before they end.
 */
#include "kestrow/files/executor.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <system_error>
#include <thread>

#include "kestrow_common/logging.h"

namespace kestrow {

struct ThreadPool::State {
  std::mutex mutex;
  std::condition_variable work_ready;
  std::deque<std::function<void()>> queue;
  bool stopping = false;
  std::vector<std::thread> threads;

  // Takes the next job, or nothing when stopping. Blocks while the queue is empty.
  std::optional<std::function<void()>> next() {
    std::unique_lock lock(mutex);
    work_ready.wait(lock, [&] { return stopping || !queue.empty(); });
    // Stopping ends a thread only once the queue is empty, so jobs queued before the destructor
    // ran are still carried out.
    if (queue.empty()) return std::nullopt;
    auto job = std::move(queue.front());
    queue.pop_front();
    return job;
  }
  std::optional<std::function<void()>> try_next() {
    std::lock_guard lock(mutex);
    if (queue.empty()) return std::nullopt;
    auto job = std::move(queue.front());
    queue.pop_front();
    return job;
  }
};

namespace {
thread_local std::string full_thread_name;
constexpr const char* kExecutorLog = "kestrow::executor";
}  // namespace

void set_current_thread_name(const std::string& name) {
  full_thread_name = name;
  // Linux refuses a thread name of more than 15 bytes, so the system gets a cut copy while log
  // lines use the full name.
  std::string cut = name.substr(0, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
}

const std::string& current_thread_name() { return full_thread_name; }

std::expected<std::shared_ptr<ThreadPool>, std::string> ThreadPool::create(
    size_t num_threads, const std::string& prefix) {
  auto state = std::make_shared<State>();
  std::shared_ptr<ThreadPool> pool(new ThreadPool(state));
  try {
    for (size_t i = 0; i < num_threads; ++i) {
      std::string name = prefix + std::to_string(i);
      // Each thread shares the state, so a thread left to end by itself never outlives it.
      state->threads.emplace_back([s = state, name] {
        set_current_thread_name(name);
        while (auto job = s->next()) (*job)();
      });
    }
  } catch (const std::system_error& e) {
    return std::unexpected(
        std::string(e.what()));  // the pool's destructor stops the started threads
  }
  return pool;
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->work_ready.notify_all();
  const auto self = std::this_thread::get_id();
  for (auto& t : state_->threads) {
    if (!t.joinable()) continue;
    // The last reference to the pool may be dropped inside one of its own jobs. A thread cannot
    // join itself, so it is detached and goes on with its share of the state.
    if (t.get_id() == self) {
      t.detach();
    } else {
      t.join();
    }
  }
}

void ThreadPool::spawn(std::function<void()> job) {
  {
    std::lock_guard lock(state_->mutex);
    // An exception leaving a thread's function would end the process, so it is logged here and the
    // thread takes the next job.
    state_->queue.emplace_back([job = std::move(job)] {
      try {
        job();
      } catch (const std::exception& e) {
        KESTROW_LOG_ERROR(kExecutorLog, "Job of thread {} failed: {}", current_thread_name(), e.what());
      } catch (...) {
        KESTROW_LOG_ERROR(kExecutorLog, "Job of thread {} failed", current_thread_name());
      }
    });
  }
  state_->work_ready.notify_one();
}

size_t ThreadPool::num_threads() const { return state_->threads.size(); }

void ThreadPool::run_scoped(std::vector<std::function<void()>>& jobs) {
  // Lives on the caller's stack while queued closures refer to it and to jobs, so run_scoped must
  // not return before pending is zero.
  struct Scope {
    std::mutex mutex;
    std::condition_variable done;
    size_t pending;
    std::exception_ptr failure;
  } scope;
  scope.pending = jobs.size();
  if (jobs.empty()) return;
  {
    std::lock_guard lock(state_->mutex);
    for (auto& job : jobs) {
      state_->queue.emplace_back([&scope, &job] {
        std::exception_ptr failure;
        try {
          job();
        } catch (...) {
          failure = std::current_exception();
        }
        // Counting down and notifying under the mutex keeps the caller from returning and
        // destroying scope before the notify is done.
        std::lock_guard l(scope.mutex);
        // Only the first failure is kept for the caller; the remaining jobs still run.
        if (failure && !scope.failure) scope.failure = failure;
        if (--scope.pending == 0) scope.done.notify_all();
      });
    }
  }
  state_->work_ready.notify_all();
  // Help with queued work (this also keeps a map called from a pool thread from waiting on itself).
  for (;;) {
    {
      std::lock_guard l(scope.mutex);
      if (scope.pending == 0) break;
    }
    // This may be another caller's job. Both ways of queueing catch what the job throws, so it
    // cannot unwind this frame while scope is in use.
    auto job = state_->try_next();
    if (!job) break;
    (*job)();
  }
  std::unique_lock l(scope.mutex);
  // The queue may have run empty while other threads are still busy with jobs of this scope.
  scope.done.wait(l, [&] { return scope.pending == 0; });
  if (scope.failure) std::rethrow_exception(scope.failure);
}

Result<Executor> Executor::multi_thread(size_t num_threads, const std::string& prefix) {
  auto pool = ThreadPool::create(num_threads, prefix);
  if (!pool) return std::unexpected(KestrowError::system_error(pool.error()));
  return Executor(std::move(*pool));
}

}  // namespace kestrow
