#pragma once
// Which file systems tell this machine of every change made to them: those whose every change
// goes through this machine's kernel, which then queues the inotify events (local disks' and
// memory's). A library on another (a network file system, a FUSE mount) may change from another
// machine without an event, so its watchers look at the disk instead.

namespace marrowby_lib::index {

// Whether a file system of this type (statfs's f_type) raises an event for every change.
bool changes_raise_events(unsigned long type);

}  // namespace marrowby_lib::index
