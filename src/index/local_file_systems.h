#pragma once
// Which file systems tell this machine of every change made to them: those whose every change
// goes through this machine's kernel, which then queues the inotify events (local disks' and
// memory's). A library on another (a network file system, a FUSE mount) may change from another
// machine without an event, so its watchers look at the disk instead. And the one way the library's
// watchers take the events queued for them.
#include <cstdint>
#include <functional>
#include <string_view>

namespace marrowby_lib::index {

// Whether a file system of this type (statfs's f_type) raises an event for every change.
bool changes_raise_events(unsigned long type);

// Takes, without waiting, every event queued on the inotify queue `notify`, handing each one (its
// watch, the name of the entry it names or "", its mask) to `on_event`. False when the watches can
// no longer be trusted: the queue overflowed or could not be read, or the mount table (`mounts`,
// "/proc/self/mountinfo" open) told of a file system mounted or unmounted; the events after that
// are taken and dropped.
using WatchEvent = std::function<void(int wd, std::string_view name, uint32_t mask)>;
bool take_watch_events(int notify, int mounts, const WatchEvent& on_event);

}  // namespace marrowby_lib::index
