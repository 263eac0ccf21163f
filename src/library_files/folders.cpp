/*
 * Lists the subfolders below an open base folder: it opens the folder, reads all its entries, then
 * filters them by type and name, and a failure at either of the first two steps is returned as it
 * came.
 */
#include "library_files/folders.h"

#include "marrowby_json/utf8.h"

namespace marrowby_lib::library_files {

marrowby_lib::common::LibraryResult<std::vector<std::string>> list_subfolders(
    int base, marrowby_lib::common::Names names, FolderFilter keep) {
  auto folder = marrowby_lib::common::open_folder_below(base, names);
  if (!folder) return std::unexpected(folder.error());
  auto entries = marrowby_lib::common::list_folder(std::move(*folder));
  if (!entries) return std::unexpected(entries.error());
  std::vector<std::string> kept;
  kept.reserve(entries->size());
  for (marrowby_lib::common::FolderEntry& e : *entries) {
    if (!e.is_folder) continue;
    if (keep.visible_only && e.name.starts_with('.')) continue;
    if (keep.utf8_only && !marrowby_json::utf8::is_valid_utf8(e.name)) continue;
    // Moving empties the name in `entries`, which is not read again.
    kept.push_back(std::move(e.name));
  }
  return kept;
}

}  // namespace marrowby_lib::library_files
