/*
 * Builds reading on top of get_file_handle and defines two lock files, each by its name and by
 * whether taking it waits for the current holder.
 */
#include "kestrow/files/directory/directory.h"

namespace kestrow::files::directory {

std::expected<FileSlice, OpenReadError> Directory::open_read(const Path& path) const {
  auto handle = get_file_handle(path);
  if (!handle) return std::unexpected(std::move(handle.error()));
  return FileSlice(std::move(*handle));
}

const Lock& INDEX_WRITER_LOCK() {
  static const Lock lock{".kestrow-writer.lock", false};
  return lock;
}

const Lock& META_LOCK() {
  static const Lock lock{".kestrow-meta.lock", true};
  return lock;
}

}  // namespace kestrow::files::directory
