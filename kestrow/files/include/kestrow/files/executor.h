// Executor: maps a function over items on the calling thread or on a pool of named threads, keeping
// the results in item order.
//
// Single thread: items in order; the first error ends the map and later items are not processed.
// Pool: one job per item; the caller waits for all jobs; an abnormal end of a job (an exception
// such as kestrow::AssertionFailure) is raised again in the caller once every job has finished;
// otherwise the first error received is returned.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kestrow/files/error.h"

namespace kestrow {

// A fixed pool of threads named prefix + index ("kestrow-warm-0", ...). Shut down when destroyed:
// queued jobs still run, then the threads end; a pool destroyed by one of its own jobs lets that
// thread end by itself instead of joining it.
class ThreadPool {
 public:
  // Fails with the display text of the thread-creation failure.
  static std::expected<std::shared_ptr<ThreadPool>, std::string> create(size_t num_threads,
                                                                        const std::string& prefix);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  size_t num_threads() const;
  // Runs every job on the pool and returns when all have finished. The first abnormal end of a job
  // is raised again here, after all jobs have finished. While waiting, the caller helps with queued
  // jobs.
  void run_scoped(std::vector<std::function<void()>>& jobs);
  // Queues one job and returns at once. Jobs run in queue order; on a pool of one thread, one at a
  // time. A job that ends abnormally (an exception) is logged with the thread's name and ends only
  // itself.
  void spawn(std::function<void()> job);

  struct State;

 private:
  explicit ThreadPool(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Sets the OS name of the calling thread (cut to the 15 bytes Linux allows) and keeps the full
// name for logs.
void set_current_thread_name(const std::string& name);
// The full name given to the calling thread, or "" when it was given none.
const std::string& current_thread_name();

class Executor {
 public:
  static Executor single_thread() { return Executor(); }
  // A pool that cannot be built gives SystemError with the failure's text.
  static Result<Executor> multi_thread(size_t num_threads, const std::string& prefix);

  bool is_single_thread() const { return pool_ == nullptr; }

  template <typename Item, typename F>
  auto map(F&& f, std::vector<Item> items) const
      -> Result<std::vector<typename std::invoke_result_t<F&, Item>::value_type>> {
    using R = typename std::invoke_result_t<F&, Item>::value_type;
    std::vector<R> out;
    if (!pool_) {
      out.reserve(items.size());
      for (auto& item : items) {
        auto r = f(std::move(item));
        if (!r) return std::unexpected(std::move(r.error()));
        out.push_back(std::move(*r));
      }
      return out;
    }
    const size_t n = items.size();
    // Outcomes in arrival order, as the jobs finish.
    std::mutex mutex;
    std::vector<std::pair<size_t, Result<R>>> arrived;
    arrived.reserve(n);
    std::vector<std::function<void()>> jobs;
    jobs.reserve(n);
    for (size_t pos = 0; pos < n; ++pos) {
      jobs.emplace_back([&, pos] {
        Result<R> outcome = f(std::move(items[pos]));
        std::lock_guard lock(mutex);
        arrived.emplace_back(pos, std::move(outcome));
      });
    }
    pool_->run_scoped(jobs);
    std::vector<std::optional<R>> slots(n);
    for (auto& [pos, outcome] : arrived) {
      if (!outcome) return std::unexpected(std::move(outcome.error()));
      slots[pos] = std::move(*outcome);
    }
    out.reserve(n);
    for (auto& s : slots) {
      if (s) out.push_back(std::move(*s));
    }
    if (out.size() != n)
      return std::unexpected(KestrowError::internal_error("One of the mapped execution failed."));
    return out;
  }

 private:
  Executor() = default;
  explicit Executor(std::shared_ptr<ThreadPool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<ThreadPool> pool_;
};

}  // namespace kestrow
