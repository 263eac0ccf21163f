/*
 * Notifies subscribers when the text of a watched file changes. The first watch() call starts a
 * detached thread that reads the file at an interval and sums its lines. When the sum differs from
 * the last one, it has the callback list run the live callbacks on a further thread and waits for
 * them. The polling thread works on its own copies and shared pointers, not on the FileWatcher, so
 * it can outlive it. An atomic state steers it: 0 not started, 1 running, 2 stopped.
 */
#include "kestrow/files/directory/watch_event_router.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>

#include "kestrow/files/executor.h"
#include "kestrow_common/assert.h"
#include "kestrow_common/debug_fmt.h"
#include "kestrow_common/logging.h"
#include "kestrow_common/serialize.h"

namespace kestrow::files::directory {
namespace {

constexpr const char* kRouterTarget = "kestrow::directory::watch_event_router";
constexpr const char* kWatcherTarget = "kestrow::directory::file_watcher";

// Reads the whole file; its CRC-32 over the lines without their line ends. nullopt when the round
// is abandoned (a read failure or a line that is not UTF-8); the open error is reported separately.
struct Checksum {
  std::optional<uint32_t> crc;
  std::optional<kestrow_common::IoError> open_error;
};

Checksum checksum_lines(const FileWatcher::Opener& open) {
  auto opened = open();
  if (!opened) return {std::nullopt, std::move(opened.error())};
  const int fd = *opened;
  std::string content;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      // Both fields stay empty, so the poll loop logs nothing, keeps its last sum and tries again
      // in the next round.
      return {};
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  uLong crc = crc32(0L, Z_NULL, 0);
  size_t pos = 0;
  while (pos < content.size()) {
    size_t nl = content.find('\n', pos);
    // The last line may lack its newline. Line ends are not summed, so "a\r\nb\n" and "a\nb" both
    // feed the bytes "ab".
    size_t end = nl == std::string::npos ? content.size() : nl;
    std::string_view line(content.data() + pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!kestrow_common::serialize::is_valid_utf8(line)) return {};
    crc = crc32(crc, reinterpret_cast<const Bytef*>(line.data()), static_cast<uInt>(line.size()));
    pos = nl == std::string::npos ? content.size() : nl + 1;
  }
  return {static_cast<uint32_t>(crc), std::nullopt};
}

}  // namespace

// The list itself holds weak references, so the caller must keep the returned handle; once it is
// dropped, later broadcasts skip the callback.
WatchHandle WatchCallbackList::subscribe(WatchCallback callback) {
  auto handle = std::make_shared<WatchCallback>(std::move(callback));
  std::unique_lock lock(mutex_);
  callbacks_.push_back(handle);
  return handle;
}

// Expired entries count too until a broadcast removes them.
size_t WatchCallbackList::num_entries() const {
  std::shared_lock lock(mutex_);
  return callbacks_.size();
}

FutureResult<void> WatchCallbackList::broadcast() {
  std::vector<std::shared_ptr<WatchCallback>> live;
  {
    // Only strong references are gathered under the lock. The calls come after it is released, so
    // a callback may subscribe without deadlock and stays alive until its turn.
    std::unique_lock lock(mutex_);
    size_t i = 0;
    while (i < callbacks_.size()) {
      if (auto cb = callbacks_[i].lock()) {
        live.push_back(std::move(cb));
        ++i;
      } else {
        // The last entry fills the gap and i stays put, so that the entry moved in is tested as
        // well: [dead, B, C] becomes [C, B]. Order is not kept.
        callbacks_[i] = std::move(callbacks_.back());
        callbacks_.pop_back();
      }
    }
  }
  auto [future, sender] = FutureResult<void>::create("One of the callback panicked.");
  if (live.empty()) {
    sender.send({});
    return std::move(future);
  }
  try {
    // If the thread cannot start, the closure is destroyed with the sender in it, so the returned
    // future fails instead of staying pending.
    std::thread([callbacks = std::move(live), sender = std::move(sender)]() mutable {
      set_current_thread_name("watch-callbacks");
      try {
        for (const auto& cb : callbacks) (*cb)();
      } catch (...) {
        return;  // the dropped sender fails the result
      }
      sender.send({});
    }).detach();
  } catch (const std::system_error& e) {
    KESTROW_LOG_ERROR(kRouterTarget, "Failed to spawn thread to call watch callbacks. Cause: {}",
                      kestrow_common::IoError::from_errno(e.code().value()).debug_string());
  }
  return std::move(future);
}

FileWatcher::FileWatcher(Path path) : path_(std::move(path)) {
  open_ = [path = path_]() -> kestrow_common::IoResult<int> {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(kestrow_common::IoError::from_errno(errno));
    return fd;
  };
}

FileWatcher::FileWatcher(Path path, Opener open) : path_(std::move(path)), open_(std::move(open)) {}

// Does not wait for the thread, which ends when it next looks at the state; callbacks already
// under way may still run.
FileWatcher::~FileWatcher() { state_->store(2); }

WatchHandle FileWatcher::watch(WatchCallback callback) {
  WatchHandle handle = callbacks_->subscribe(std::move(callback));
  int expected = 0;
  // One call alone can move 0 to 1, so there is one thread per watcher. Subscribing first lets its
  // first round reach this callback.
  if (state_->compare_exchange_strong(expected, 1)) {
    try {
      std::thread([path = path_, open = open_, callbacks = callbacks_, state = state_,
                   interval = interval_] {
        set_current_thread_name("thread-kestrow-meta-file-watcher");
        // Empty until a sum is read, so the first readable round notifies even if the file has not
        // changed since watch().
        std::optional<uint32_t> last;
        while (state->load() == 1) {
          Checksum sum = checksum_lines(open);
          if (sum.open_error) {
            KESTROW_LOG_WARN(kWatcherTarget, "Failed to open meta file {}: {}",
                             kestrow_common::debug_quote(path.native()),
                             sum.open_error->debug_string());
          } else if (sum.crc && (!last || *last != *sum.crc)) {
            KESTROW_LOG_INFO(kWatcherTarget, "Meta file {} was modified",
                             kestrow_common::debug_quote(path.native()));
            // Stored before the callbacks run, so a failing callback is not called again for the
            // same content. Waiting for the broadcast keeps rounds from overlapping.
            last = sum.crc;
            (void)callbacks->broadcast().wait();
          }
          // Pause, in short steps so that a stopped watcher ends soon.
          auto until = std::chrono::steady_clock::now() + interval;
          while (state->load() == 1 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(
                std::min<std::chrono::milliseconds>(interval, std::chrono::milliseconds(20)));
          }
        }
      }).detach();
    } catch (const std::system_error&) {
      kestrow_common::assertion_failed("Failed to spawn meta file watcher thread");
    }
  }
  return handle;
}

}  // namespace kestrow::files::directory
