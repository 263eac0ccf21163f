#include "index/engine/index_folder.h"

#include <sys/stat.h>

#include <cstdint>
#include <string_view>
#include <system_error>

#include "common/open_below.h"
#include "common/os_error.h"
#include "index/engine/index_failures.h"
#include "index/engine/kept_index.h"
#include "index/engine/library_sources.h"
#include "index/engine/rebuild.h"
#include "index/index_paths.h"
#include "index/manifest.h"
#include "paths/paths.h"

namespace marrowby_lib::index {

std::expected<IndexStatus, std::string> search_index_status() {
  namespace files = marrowby_lib::common;
  if (auto path = manifest_path(); !path) return std::unexpected(path.error());
  auto root = paths::root_dir_path();
  if (!root) return std::unexpected(root.error());
  // The manifest is reached below the library root like every other file of the library.
  const std::string_view names[] = {kIndexRootName, kManifestFileName};
  auto base = files::open_base_folder(*root);
  if (!base || !files::status_below(base->get(), names)) return IndexStatus{};
  auto bytes = files::read_file_below(base->get(), names, SIZE_MAX);
  if (!bytes) return std::unexpected(bytes.error().message());
  auto manifest = parse_manifest(*bytes);
  if (!manifest) return std::unexpected(manifest.error());
  // The sessions as the record of what the index was built from holds them.
  const auto held = read_library_sources();
  return status_of(*manifest, held && *held ? &**held : nullptr);
}

std::expected<void, std::string> delete_search_index(KeptIndexes& kept) {
  auto root = index_root_dir();
  if (!root) return std::unexpected(root.error());
  // Not from under a rebuild or an update: the index's slot is held while the folder goes.
  auto slot = IndexSlot::take();
  if (!slot) return std::unexpected(std::string(kDeleteWhileBuildingText));
  struct stat st;
  if (::lstat(root->c_str(), &st) != 0) return {};
  // The searches' kept indexes hold the files about to go.
  kept.release();
  std::error_code ec;
  std::filesystem::remove_all(*root, ec);
  if (ec) {
    return std::unexpected(os_failure_text(
        ec.value(), marrowby_lib::common::os_error_text(ec.value()), IndexWork::deletion));
  }
  return {};
}

}  // namespace marrowby_lib::index
