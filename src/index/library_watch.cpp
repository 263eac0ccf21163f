#include "index/library_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "index/local_file_systems.h"

namespace marrowby_lib::index {

namespace {

// Events handed to a client that does not take them (the marker lists while nobody searches):
// past this many they are dropped and its next look is a whole pass, as after an overflow.
constexpr size_t kMostPending = 16384;

// Told to every holder of a watch whatever it asked for.
constexpr uint32_t kAlwaysTold = IN_IGNORED | IN_UNMOUNT;

}  // namespace

LibraryWatch::LibraryWatch() : stop_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

LibraryWatch::~LibraryWatch() {
  {
    std::lock_guard lock(mutex_);
    if (thread_.joinable() && stop_) {
      const uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = ::write(stop_.get(), &one, sizeof one);
    }
  }
  if (thread_.joinable()) thread_.join();
}

LibraryWatch& LibraryWatch::program() {
  static LibraryWatch watch;
  return watch;
}

LibraryWatch::Client LibraryWatch::join() {
  std::lock_guard lock(mutex_);
  const Client client = next_++;
  clients_.try_emplace(client);
  return client;
}

void LibraryWatch::leave(Client client) {
  release_all(client);
  std::lock_guard lock(mutex_);
  clients_.erase(client);
}

bool LibraryWatch::open() {
  std::lock_guard lock(mutex_);
  if (opened_) return true;
  if (open_failed_ || !stop_) return false;
  notify_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  // Mounts are told by the mount table turning readable with priority (proc(5)).
  mounts_.reset(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  // The thread's own opening of the table, to be woken by: a poll takes an opening's news, so the
  // thread waiting on the one the readers poll could take a mount's news from under a reader.
  wake_mounts_.reset(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  if (!notify_ || !mounts_ || !wake_mounts_) {
    notify_.reset();
    mounts_.reset();
    wake_mounts_.reset();
    open_failed_ = true;
    return false;
  }
  opened_ = true;
  thread_ = std::thread([this] { run(); });
  return true;
}

int LibraryWatch::add(Client client, int fd, uint32_t mask, bool& full) {
  std::lock_guard lock(mutex_);
  if (!opened_) return -1;
  char path[40];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  // Added to what another client asked of the same file, never in its place.
  const int wd = ::inotify_add_watch(notify_.get(), path, mask | IN_MASK_ADD);
  if (wd < 0) {
    if (errno == ENOSPC) full = true;
    return -1;
  }
  holders_[wd][client] |= mask;
  return wd;
}

void LibraryWatch::release(Client client, int wd) {
  std::lock_guard lock(mutex_);
  auto it = holders_.find(wd);
  if (it == holders_.end()) return;
  it->second.erase(client);
  if (it->second.empty()) {
    ::inotify_rm_watch(notify_.get(), wd);
    holders_.erase(it);
  }
}

void LibraryWatch::release_all(Client client) {
  std::lock_guard lock(mutex_);
  for (auto it = holders_.begin(); it != holders_.end();) {
    it->second.erase(client);
    if (it->second.empty()) {
      ::inotify_rm_watch(notify_.get(), it->first);
      it = holders_.erase(it);
    } else {
      ++it;
    }
  }
  if (auto state = clients_.find(client); state != clients_.end()) {
    state->second.pending.clear();
    state->second.trusted = true;
  }
}

LibraryWatch::Taken LibraryWatch::take(Client client) {
  std::lock_guard lock(mutex_);
  if (opened_) read_queue();
  Taken out;
  auto state = clients_.find(client);
  if (state == clients_.end()) return out;
  out.events.swap(state->second.pending);
  out.trusted = state->second.trusted;
  state->second.trusted = true;
  return out;
}

uint64_t LibraryWatch::news(Client client) const {
  std::lock_guard lock(mutex_);
  auto state = clients_.find(client);
  return state == clients_.end() ? 0 : state->second.news;
}

void LibraryWatch::poke(Client client) {
  std::lock_guard lock(mutex_);
  if (auto state = clients_.find(client); state != clients_.end()) ++state->second.news;
  news_.notify_all();
}

bool LibraryWatch::wait(Client client, uint64_t seen,
                        std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return news_.wait_until(lock, deadline, [&] {
    auto state = clients_.find(client);
    return state == clients_.end() || state->second.news != seen;
  });
}

size_t LibraryWatch::watches() const {
  std::lock_guard lock(mutex_);
  return holders_.size();
}

void LibraryWatch::distrust_all() {
  for (auto& [_, state] : clients_) {
    state.pending.clear();
    state.trusted = false;
    ++state.news;
  }
}

// Reads what is queued (without waiting) and hands each event to the clients holding its watch;
// called with the lock held.
void LibraryWatch::read_queue() {
  std::vector<ClientState*> told;
  const bool trusted = take_watch_events(
      notify_.get(), mounts_.get(), [&](int wd, std::string_view name, uint32_t mask) {
        auto holders = holders_.find(wd);
        if (holders == holders_.end()) return;
        for (const auto& [client, asked] : holders->second) {
          if ((mask & (asked | kAlwaysTold)) == 0) continue;
          auto state = clients_.find(client);
          if (state == clients_.end()) continue;
          ClientState& s = state->second;
          if (s.pending.size() >= kMostPending) {
            s.pending.clear();
            s.trusted = false;
          } else if (s.trusted) {
            s.pending.push_back(Event{wd, std::string(name), mask});
          }
          told.push_back(&s);
        }
        // The kernel let this watch go (its file went): its number may come again.
        if ((mask & IN_IGNORED) != 0) holders_.erase(holders);
      });
  if (!trusted) {
    distrust_all();
  } else {
    for (ClientState* s : told) ++s->news;
  }
  if (!trusted || !told.empty()) news_.notify_all();
}

void LibraryWatch::run() {
  for (;;) {
    pollfd ready[3] = {
        {notify_.get(), POLLIN, 0}, {wake_mounts_.get(), POLLPRI, 0}, {stop_.get(), POLLIN, 0}};
    if (::poll(ready, 3, -1) < 0 && errno != EINTR) return;
    std::lock_guard lock(mutex_);
    if ((ready[2].revents & POLLIN) != 0) return;
    // A mount changed, or events came: the readers' own poll of the table, under the lock, tells
    // whether a reader took that news already (its take distrusted every client then).
    if ((ready[0].revents & POLLIN) != 0 || (ready[1].revents & (POLLPRI | POLLERR)) != 0)
      read_queue();
  }
}

}  // namespace marrowby_lib::index
