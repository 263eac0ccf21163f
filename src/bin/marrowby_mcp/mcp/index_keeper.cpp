#include "mcp/index_keeper.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "index/library_follower.h"
#include "paths/paths.h"

namespace marrowby_mcp {

namespace {

struct Identity {
  dev_t dev;
  ino_t ino;
};

// Whether the system's table of locks shows a whole-file lock (flock) on one of `files`, held
// (not waited for) by any process; none when the table cannot be read. This process takes no such
// lock on the library folder or its lock file, so any that shows is another program's.
std::optional<bool> locked_in_table(const std::vector<Identity>& files) {
  std::ifstream table("/proc/locks");
  if (!table) return std::nullopt;
  for (std::string line; std::getline(table, line);) {
    // "1: FLOCK  ADVISORY  WRITE 4242 fe:00:11003386 0 EOF"; a waiter's line has "->".
    std::istringstream fields(line);
    std::string number, kind;
    fields >> number >> kind;
    if (kind != "FLOCK") continue;
    std::string mode, access, pid, where;
    fields >> mode >> access >> pid >> where;
    unsigned major_no = 0, minor_no = 0;
    unsigned long long ino = 0;
    if (std::sscanf(where.c_str(), "%x:%x:%llu", &major_no, &minor_no, &ino) != 3) continue;
    for (const Identity& file : files) {
      if (file.ino == ino && ::major(file.dev) == major_no && ::minor(file.dev) == minor_no)
        return true;
    }
  }
  if (table.bad()) return std::nullopt;
  return false;
}

// Whether another process holds an exclusive lock on the open file: a shared lock tried without
// waiting, let go at once.
bool held_exclusively(int fd) {
  if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
    ::flock(fd, LOCK_UN);
    return false;
  }
  return errno == EWOULDBLOCK;
}

}  // namespace

bool window_holds_library(const std::filesystem::path& library) {
  const int folder = ::open(library.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return false;
  std::vector<Identity> files;
  struct stat st {};
  if (::fstat(folder, &st) == 0) files.push_back({st.st_dev, st.st_ino});
  const int lock_file = ::openat(folder, marrowby_lib::paths::kWindowLockName.data(),
                                 O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (lock_file >= 0 && ::fstat(lock_file, &st) == 0 && S_ISREG(st.st_mode))
    files.push_back({st.st_dev, st.st_ino});
  bool held = false;
  if (auto shown = locked_in_table(files)) {
    held = *shown;
  } else {
    held = held_exclusively(folder) || (lock_file >= 0 && held_exclusively(lock_file));
  }
  if (lock_file >= 0) ::close(lock_file);
  ::close(folder);
  return held;
}

namespace {
int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

struct IndexKeeper::State {
  // Calls being answered now, and when the last one ended (steady clock, nanoseconds).
  std::atomic<int> answering{0};
  std::atomic<int64_t> answered_ns{0};
  mutable std::mutex mutex;
  size_t behind = 0;
  std::optional<std::string> failure;  // why the last update or build failed
  bool window = false;                 // a window held the library when last asked
};

IndexKeeper::IndexKeeper(marrowby_lib::index::LibraryIndexState& index_state, Options options)
    : state_(std::make_shared<State>()) {
  namespace index = marrowby_lib::index;
  index::LibraryFollower::Options follow;
  follow.quiet_ms = options.quiet_ms;
  follow.first_pause_ms = options.first_pause_ms;
  follow.assistant = true;
  // An assistant's calls come in runs: the index is written once the server too has been quiet.
  const int64_t quiet_ns = int64_t{options.quiet_ms} * 1'000'000;
  follow.may_write = [state = state_, quiet_ns] {
    if (state->answering.load() > 0 || steady_ns() - state->answered_ns.load() < quiet_ns)
      return false;
    auto root = marrowby_lib::paths::root_dir_path();
    const bool window = root && window_holds_library(*root);
    std::lock_guard lock(state->mutex);
    // Said on standard error as it changes, where an assistant keeps the server's log.
    if (window != state->window) {
      std::fputs(window ? "marrowby-mcp: a Marrowby window holds the library; the window keeps "
                          "the search index up to date\n"
                        : "marrowby-mcp: no window holds the library any more; this server keeps "
                          "the search index up to date\n",
                 stderr);
      std::fflush(stderr);
    }
    state->window = window;
    return root.has_value() && !window;
  };
  follow.on_news = [state = state_](const index::LibraryNews& news) {
    std::lock_guard lock(state->mutex);
    // A failure holds until an update or build ends well, or the index caught up otherwise (a
    // window brought it up to date meanwhile).
    if (news.error) {
      if (news.error != state->failure) {
        std::fprintf(stderr, "marrowby-mcp: the search index could not be kept up to date: %s\n",
                     news.error->c_str());
        std::fflush(stderr);
      }
      state->failure = news.error;
    } else if (news.behind == 0 && state->behind > 0) {
      state->failure.reset();
    }
    state->behind = news.behind;
  };
  follow.progress = [state = state_](const index::BuildProgress& progress) {
    if (progress.label != "done") return;
    std::lock_guard lock(state->mutex);
    state->failure.reset();
  };
  follower_ = std::make_shared<index::LibraryFollower>(index_state, std::move(follow));
}

IndexKeeper::~IndexKeeper() { stop(); }

IndexKeeper::Answering::Answering(const IndexKeeper* keeper) : keeper_(keeper) {
  if (keeper_) keeper_->state_->answering.fetch_add(1);
}

IndexKeeper::Answering::~Answering() {
  if (!keeper_) return;
  keeper_->state_->answered_ns.store(steady_ns());
  keeper_->state_->answering.fetch_sub(1);
}

void IndexKeeper::stop(int wait_ms) {
  std::lock_guard lock(stop_mutex_);
  if (!follower_) return;
  // The follower is let go on a thread of its own, which joins its thread once the update in hand
  // ended; this waits for that up to the bound.
  struct Ending {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
  };
  auto ending = std::make_shared<Ending>();
  std::thread([follower = std::move(follower_), ending]() mutable {
    follower.reset();
    std::lock_guard lock(ending->mutex);
    ending->done = true;
    ending->done_cv.notify_all();
  }).detach();
  std::unique_lock wait(ending->mutex);
  ending->done_cv.wait_for(wait, std::chrono::milliseconds(wait_ms), [&] { return ending->done; });
}

std::optional<std::string> IndexKeeper::behind_note() const {
  std::lock_guard lock(state_->mutex);
  if (state_->window || !state_->failure) return std::nullopt;
  if (state_->behind == 0) {
    return fmt::format(
        "The search index could not be made: {} Until it can be, the library files are read at "
        "every search, so these results are complete but slower.",
        *state_->failure);
  }
  return fmt::format(
      "The search index on disk is {} session{} behind the library and could not be brought up "
      "to date: {} Until it can be, {} read from the library files at every search, so these "
      "results are complete but slower.",
      state_->behind, state_->behind == 1 ? "" : "s", *state_->failure,
      state_->behind == 1 ? "that session is" : "those sessions are");
}

}  // namespace marrowby_mcp
