#pragma once
// The one watcher of the library in each program: one inotify queue, read by the library's
// followers (the index lag, the marker lists), each a client with watches of its own. A folder
// both watch is one watch of the queue (its masks added together), so it is counted once.
//
// The queue is read by whoever needs its events now (a client taking them before a look) and by
// the watcher's own thread whenever it turns readable, and what is read is handed to every
// client holding the watch it names (the kinds of events that client asked for), to be taken by
// that client at its next look. The mount table is polled here alone, by the same readers: a file
// system mounted or unmounted anywhere, or the queue overflowing, makes every client's events
// untrusted (its next look is a whole pass), and that news is kept until the client takes it,
// whoever polled the table. Each client counts news of its own (events handed to it, trust lost,
// or a poke: a change the client made out of events another of its readers took), and a wait for
// a client's news is a wait on a condition notified by whoever brings it, never on the queue's
// readability, so no wake-up is lost.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/unique_fd.h"

namespace marrowby_lib::index {

class LibraryWatch {
 public:
  using Client = uint32_t;
  struct Event {
    int wd = -1;
    std::string name;  // the entry of a folder it names, or ""
    uint32_t mask = 0;
  };
  struct Taken {
    std::vector<Event> events;
    bool trusted = true;  // false: the queue overflowed or a mount changed since the last take
  };

  LibraryWatch();
  ~LibraryWatch();
  LibraryWatch(const LibraryWatch&) = delete;
  LibraryWatch& operator=(const LibraryWatch&) = delete;

  // The program's own, which its followers share.
  static LibraryWatch& program();

  Client join();
  // Lets every watch of the client go and forgets it.
  void leave(Client client);

  // Opens the queue and the mount table (once); false when either cannot be had.
  bool open();

  // A watch for `client` of the open file `fd` (whatever its name has become since it was opened)
  // for the events of `mask`; -1 when none was added, with `full` set when the system's limit was
  // met.
  int add(Client client, int fd, uint32_t mask, bool& full);
  // The client's hold on the watch let go (the watch removed when no client holds it).
  void release(Client client, int wd);
  // Every hold of the client let go, and its events not yet taken dropped.
  void release_all(Client client);

  // Reads the queue without waiting, then gives the client what was handed to it since its last
  // take.
  Taken take(Client client);

  // The client's news count, and a poke that counts it up (and wakes its waits).
  uint64_t news(Client client) const;
  void poke(Client client);
  // Waits until the client's news count is no longer `seen`, or until `deadline`; true when it is
  // not.
  bool wait(Client client, uint64_t seen, std::chrono::steady_clock::time_point deadline);

  // How many watches the queue holds.
  size_t watches() const;

 private:
  struct ClientState {
    std::vector<Event> pending;
    bool trusted = true;
    uint64_t news = 0;
  };
  void read_queue();
  void distrust_all();
  void run();

  mutable std::mutex mutex_;
  std::condition_variable news_;
  marrowby_lib::common::UniqueFd notify_;
  marrowby_lib::common::UniqueFd mounts_;       // polled by the readers, under the lock
  marrowby_lib::common::UniqueFd wake_mounts_;  // polled by the thread, to wake on
  marrowby_lib::common::UniqueFd stop_;  // an eventfd that ends the thread
  std::thread thread_;
  bool opened_ = false;
  bool open_failed_ = false;
  Client next_ = 1;
  std::map<Client, ClientState> clients_;
  // watch -> client -> the events it asked for
  std::unordered_map<int, std::map<Client, uint32_t>> holders_;
};

}  // namespace marrowby_lib::index
