#pragma once
// Threads owned by one object: each start() runs a function on a thread of its own; a thread that
// has ended is joined by the next start(), and the destructor joins every thread, so no worker is
// ever left detached and none outlives its owner. The mutex is never held while a thread is joined.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace marrowby_common {

class WorkerGroup {
 public:
  WorkerGroup() = default;
  WorkerGroup(const WorkerGroup&) = delete;
  WorkerGroup& operator=(const WorkerGroup&) = delete;
  ~WorkerGroup() {
    std::vector<std::thread> all;
    {
      std::lock_guard lock(mutex_);
      for (auto& [id, t] : running_) all.push_back(std::move(t));
      running_.clear();
      for (auto& t : ended_) all.push_back(std::move(t));
      ended_.clear();
      stopping_ = true;
    }
    for (auto& t : all) t.join();
  }

  // Throws std::system_error when no thread can be started.
  void start(std::function<void()> fn) {
    join_ended();
    std::lock_guard lock(mutex_);
    const uint64_t id = next_id_++;
    // The thread hands itself over to `ended_` as its last step; it takes the mutex for that, so
    // it cannot get there before it is registered here.
    running_.emplace(id, std::thread([this, id, fn = std::move(fn)] {
                       fn();
                       std::lock_guard done(mutex_);
                       if (stopping_) return;  // the destructor holds this thread already
                       auto it = running_.find(id);
                       ended_.push_back(std::move(it->second));
                       running_.erase(it);
                     }));
  }

 private:
  void join_ended() {
    std::vector<std::thread> done;
    {
      std::lock_guard lock(mutex_);
      done.swap(ended_);
    }
    for (auto& t : done) t.join();
  }

  std::mutex mutex_;
  std::map<uint64_t, std::thread> running_;
  std::vector<std::thread> ended_;
  uint64_t next_id_ = 0;
  bool stopping_ = false;
};

}  // namespace marrowby_common
