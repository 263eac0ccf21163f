// WatchCallbackList: the subscribers of the metadata-file watcher, held by weak reference.
// FileWatcher: polls one file every 500 ms and broadcasts when its line content changes.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "kestrow/files/directory/directory.h"
#include "kestrow/files/future_result.h"

namespace kestrow::files::directory {

class WatchCallbackList {
 public:
  // The returned handle holds the callback's only strong reference.
  WatchHandle subscribe(WatchCallback callback);
  // Drops dead entries, then calls the live callbacks one after another on a "watch-callbacks"
  // thread. The result completes when all have run, or fails with SystemError "One of the callback
  // panicked.".
  FutureResult<void> broadcast();
  size_t num_entries() const;

 private:
  mutable std::shared_mutex mutex_;
  std::vector<std::weak_ptr<WatchCallback>> callbacks_;
};

class FileWatcher {
 public:
  // Opens the watched file for one look and returns its descriptor, which the watcher closes.
  using Opener = std::function<kestrow_common::IoResult<int>()>;

  // Watches the file at `path`, following links.
  explicit FileWatcher(Path path);
  // Watches the file that `open` opens; `path` names it in the log.
  FileWatcher(Path path, Opener open);
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // Subscribes the callback; the first subscription starts the watcher thread.
  WatchHandle watch(WatchCallback callback);

  // Time between two looks at the file (500 ms; tests may shorten it before the first watch).
  void set_poll_interval(std::chrono::milliseconds interval) { interval_ = interval; }

 private:
  void run();

  Path path_;
  Opener open_;
  std::shared_ptr<WatchCallbackList> callbacks_ = std::make_shared<WatchCallbackList>();
  std::shared_ptr<std::atomic<int>> state_ = std::make_shared<std::atomic<int>>(0);
  std::chrono::milliseconds interval_{500};
};

}  // namespace kestrow::files::directory
