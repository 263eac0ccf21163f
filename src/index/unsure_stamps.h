#pragma once
// How close to the moment a file's status was taken its times make the status unsure: a file
// system stamps times in steps, so a file written again with the same size in the step its status
// was taken in keeps the times that status shows. On a file system that stamps whole seconds (or
// FAT's two), two seconds; on one with finer times, a few steps of the kernel's coarse clock,
// which those times come from. A status taken this long after the file's last change is sure.
// Times after that moment are unsure up to the present and a little beyond (a file system whose
// times come from another machine's clock, a share, may run ahead of this one's); a time further
// ahead (a file dated tomorrow) cannot be met by a write made now, so it is sure.
#include <cstdint>

namespace marrowby_lib::index {

inline constexpr int64_t kUnsureWithinWholeSecondsNs = 2'000'000'000;
inline constexpr int64_t kUnsureWithinNs = 50'000'000;
inline constexpr int64_t kUnsureAheadNs = 300'000'000'000;

}  // namespace marrowby_lib::index
