/*
 * Decides by file system type whether inotify can be relied on, and drains an inotify queue into a
 * callback while checking the mount table.
 */
#include "index/local_file_systems.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <array>

namespace marrowby_lib::index {

bool changes_raise_events(unsigned long type) {
  constexpr std::array<unsigned long, 10> kLocal = {
      0xEF53,      // ext2, ext3, ext4
      0x58465342,  // xfs
      0x9123683E,  // btrfs
      0x01021994,  // tmpfs
      0x858458F6,  // ramfs
      0xF2F52010,  // f2fs
      0xCA451A4E,  // bcachefs
      0x2FC12FC1,  // zfs
      0x3153464A,  // jfs
      0x52654973,  // reiserfs
  };
  // Only the low 32 bits are compared, since a signed 32-bit type widens with its sign: btrfs as
  // 0xFFFFFFFF9123683E still matches 0x9123683E.
  return std::find(kLocal.begin(), kLocal.end(), type & 0xFFFFFFFFu) != kLocal.end();
}

bool take_watch_events(int notify, int mounts, const WatchEvent& on_event) {
  pollfd ready[2] = {{notify, POLLIN, 0}, {mounts, POLLPRI, 0}};
  if (::poll(ready, 2, 0) < 0) return false;
  bool trusted = (ready[1].revents & (POLLPRI | POLLERR)) == 0;
  if ((ready[0].revents & POLLIN) == 0) return trusted;
  alignas(inotify_event) char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(notify, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The queue must be non-blocking: EAGAIN says it is drained, the normal way out of the loop.
      return trusted && errno == EAGAIN;
    }
    for (const char* p = buffer; p < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(p);
      p += sizeof(inotify_event) + event->len;
      if ((event->mask & IN_Q_OVERFLOW) != 0) trusted = false;
      if (!trusted) continue;
      // NUL padding is counted in event->len, so the view ends at the first NUL; it points into
      // buffer, which the next read overwrites.
      on_event(event->wd, event->len > 0 ? std::string_view(event->name) : std::string_view(),
               event->mask);
    }
  }
}

}  // namespace marrowby_lib::index
