#pragma once
// The active-session selector: which session folder the recorder, transcription, import, export and
// slide-text operations work on. The mutex is held only to copy or replace the one path.
#include <filesystem>
#include <mutex>
#include <optional>

namespace marrowby_lib::state {

class SessionState {
 public:
  std::optional<std::filesystem::path> active() const {
    std::lock_guard lock(mutex_);
    return active_;
  }
  void set_active(std::filesystem::path dir) {
    std::lock_guard lock(mutex_);
    active_ = std::move(dir);
  }
  void clear() {
    std::lock_guard lock(mutex_);
    active_.reset();
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> active_;
};

}  // namespace marrowby_lib::state
