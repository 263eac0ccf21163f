#pragma once
// The watches one client of the library's watcher (library_watch.h) holds and what each stands
// for. One inode may stand in several places (a folder reached twice, a log watched as a file and
// within its folder), so a watch is let go only when the last place it stands for lets it go.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace marrowby_lib::index {

template <class Owner>
class WatchOwners {
 public:
  // A watch of `client` on the open file `fd` (whatever its name has become since it was opened)
  // for `owner`; -1 when none was added, with `full` set when the limit (`max_watches` of this
  // client's, or the system's) was met.
  template <class Watch>
  int add(Watch& watch, uint32_t client, int fd, uint32_t mask, Owner owner, size_t max_watches,
          bool& full) {
    if (map_.size() >= max_watches) {
      full = true;
      return -1;
    }
    const int wd = watch.add(client, fd, mask, full);
    if (wd < 0) return -1;
    std::vector<Owner>& owners = map_[wd];
    if (std::find(owners.begin(), owners.end(), owner) == owners.end())
      owners.push_back(std::move(owner));
    return wd;
  }

  // Lets `owner`'s watch `wd` go (the client's hold let go when it stands for nothing else) and
  // sets `wd` to -1; a watch let go makes room, so `full` is cleared.
  template <class Watch>
  void release(Watch& watch, uint32_t client, int& wd, const Owner& owner, bool& full) {
    if (wd < 0) return;
    if (auto it = map_.find(wd); it != map_.end()) {
      std::vector<Owner>& owners = it->second;
      owners.erase(std::remove(owners.begin(), owners.end(), owner), owners.end());
      if (owners.empty()) {
        watch.release(client, wd);
        map_.erase(it);
        full = false;
      }
    }
    wd = -1;
  }

  // What the watch stands for, as a copy: an event may release its own watch.
  std::vector<Owner> of(int wd) const {
    auto it = map_.find(wd);
    return it == map_.end() ? std::vector<Owner>{} : it->second;
  }

  size_t size() const { return map_.size(); }
  void clear() { map_.clear(); }

 private:
  std::unordered_map<int, std::vector<Owner>> map_;
};

}  // namespace marrowby_lib::index
