#pragma once
// The active-session selector: which session folder the recorder, transcription, import, export and
// slide-text operations work on. The mutex is held only to copy or replace the one path.
#include <filesystem>
#include <optional>

#include "state/mutex.h"
#include "state/thread_annotations.h"

namespace marrowby_lib::state {

class SessionState {
 public:
  std::optional<std::filesystem::path> active() const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return active_;
  }
  void set_active(std::filesystem::path dir) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    active_ = std::move(dir);
  }
  void clear() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    active_.reset();
  }

 private:
  mutable Mutex mutex_;
  std::optional<std::filesystem::path> active_ GUARDED_BY(mutex_);
};

}  // namespace marrowby_lib::state
