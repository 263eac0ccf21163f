/*
 * Joins fixed names onto the library root, asked for anew on each call; without a root, its error
 * text is returned instead of a path.
 */
#include "index/index_paths.h"

#include "paths/paths.h"

namespace marrowby_lib::index {

std::expected<std::filesystem::path, std::string> index_root_dir() {
  auto root = paths::root_dir_path();
  if (!root) return std::unexpected(root.error());
  return *root / kIndexRootName;
}

std::expected<std::filesystem::path, std::string> engine_dir() {
  auto root = index_root_dir();
  // Already this function's return type, so the error passes up unchanged.
  if (!root) return root;
  return *root / kEngineFolderName;
}

std::expected<std::filesystem::path, std::string> manifest_path() {
  auto root = index_root_dir();
  if (!root) return root;
  return *root / kManifestFileName;
}

}  // namespace marrowby_lib::index
