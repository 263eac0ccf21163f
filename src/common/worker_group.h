#pragma once
// Threads owned by one object: each start() runs a function on a thread of its own and returns its
// number; join() waits for one of them; threads that have ended are joined by the next start() (or
// join_ended()), and the destructor joins every thread, so no worker is ever left detached and none
// outlives its owner. The group's mutex is never held while a thread is joined.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace marrowby_lib::common {

class WorkerGroup {
 public:
  WorkerGroup() = default;
  WorkerGroup(const WorkerGroup&) = delete;
  WorkerGroup& operator=(const WorkerGroup&) = delete;
  ~WorkerGroup() {
    std::vector<std::thread> all;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      for (auto* table : {&running_, &ended_}) {
        for (auto& [id, t] : *table) all.push_back(std::move(t));
        table->clear();
      }
    }
    for (auto& t : all) t.join();
  }

  // Throws std::system_error when no thread can be started.
  uint64_t start(std::function<void()> fn) {
    join_ended();
    uint64_t id;
    {
      std::lock_guard lock(mutex_);
      id = next_id_++;
      // The thread hands itself over to `ended_` as its last step; it takes the mutex for that, so
      // it cannot get there before it is registered here.
      running_.emplace(id, std::thread([this, id, fn = std::move(fn)] {
                         fn();
                         std::lock_guard done(mutex_);
                         auto it = running_.find(id);
                         if (stopping_ || it == running_.end()) return;  // someone joins it
                         ended_.emplace(id, std::move(it->second));
                         running_.erase(it);
                       }));
    }
    return id;
  }

  // Joins the workers that have ended.
  void join_ended() {
    std::vector<std::thread> ended;
    {
      std::lock_guard lock(mutex_);
      for (auto& [n, t] : ended_) ended.push_back(std::move(t));
      ended_.clear();
    }
    for (auto& t : ended) t.join();
  }

  // Waits until worker `id` has ended; at once when it was joined already.
  void join(uint64_t id) {
    std::thread t;
    {
      std::lock_guard lock(mutex_);
      for (auto* table : {&running_, &ended_}) {
        if (auto it = table->find(id); it != table->end()) {
          t = std::move(it->second);
          table->erase(it);
          break;
        }
      }
    }
    if (t.joinable()) t.join();
  }

 private:
  std::mutex mutex_;
  std::map<uint64_t, std::thread> running_;
  std::map<uint64_t, std::thread> ended_;
  uint64_t next_id_ = 0;
  bool stopping_ = false;
};

}  // namespace marrowby_lib::common
