#pragma once
// The session folders that document work is writing into right now (documents being added, slide
// text being written), so that deleting a session refuses, in words, while its files are being
// made. A registration names a session folder, or the library root for work that may write into
// any session; it lasts as long as its `Lease`. A removal runs under the same lock, so no work can
// register while a folder is being removed, and work that registers afterwards finds the folder gone.
#include <filesystem>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace marrowby_lib::state {

class SessionWork {
  struct Entry {
    std::filesystem::path folder;
    std::string refusal;  // what a delete of that folder answers
  };

 public:
  class Lease {
   public:
    Lease(Lease&& other) noexcept
        : work_(std::exchange(other.work_, nullptr)), entry_(other.entry_) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (work_) work_->end(entry_);
    }

   private:
    friend class SessionWork;
    Lease(SessionWork* work, std::list<Entry>::iterator entry) : work_(work), entry_(entry) {}
    SessionWork* work_;
    std::list<Entry>::iterator entry_;
  };

  // Marks `folder` busy until the lease ends; a delete of it answers `refusal`. Waits while a
  // removal runs.
  [[nodiscard]] Lease begin(std::filesystem::path folder, std::string refusal) {
    std::lock_guard lock(mutex_);
    entries_.push_front({std::move(folder), std::move(refusal)});
    return Lease(this, entries_.begin());
  }

  // The refusal of the first registration that `covers` accepts, or else runs `remove` with no
  // work able to register meanwhile. `remove` must take no lock that a registrant holds.
  std::optional<std::string> unless_busy(
      const std::function<bool(const std::filesystem::path&)>& covers,
      const std::function<void()>& remove) {
    std::lock_guard lock(mutex_);
    for (const Entry& e : entries_)
      if (covers(e.folder)) return e.refusal;
    remove();
    return std::nullopt;
  }

 private:
  void end(std::list<Entry>::iterator entry) {
    std::lock_guard lock(mutex_);
    entries_.erase(entry);
  }

  std::mutex mutex_;
  std::list<Entry> entries_;
};

}  // namespace marrowby_lib::state
