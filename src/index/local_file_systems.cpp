#include "index/local_file_systems.h"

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
  return std::find(kLocal.begin(), kLocal.end(), type & 0xFFFFFFFFu) != kLocal.end();
}

}  // namespace marrowby_lib::index
