#pragma once
// A mutex, its scoped lock and a condition variable that Clang's thread-safety analysis can follow
// (std::mutex carries no annotations): the shared state's fields name the mutex that guards them,
// and a function that reads one without holding it is refused at compile time; a mutex's
// declaration says which mutexes are taken before it and after it.
#include <condition_variable>
#include <mutex>

#include "common/thread_annotations.h"

namespace marrowby_lib::common {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mutex_;
};

// Holds a Mutex for its scope, or until unlock().
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mutex_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Gives the mutex up before the scope ends.
  void unlock() RELEASE() {
    mutex_.unlock();
    held_ = false;
  }

 private:
  Mutex& mutex_;
  bool held_ = true;
};

// Waits with a held Mutex: the mutex is given up while waiting and held again on return. A wait
// may end without a notification: the caller tests its condition in a loop (in its own body, where
// the analysis sees the mutex held).
class CondVar {
 public:
  void wait(Mutex& mutex) REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();  // still held: the caller's
  }
  void notify_all() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace marrowby_lib::common
