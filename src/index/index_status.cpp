#include "index/index_status.h"

#include <sys/stat.h>

#include <cstdint>
#include <string_view>
#include <system_error>

#include "common/open_below.h"
#include "common/os_error.h"
#include "index/index_paths.h"
#include "index/kept_index.h"
#include "paths/paths.h"

namespace marrowby_lib::index {

IndexStatus status_of(const Manifest& manifest) {
  return IndexStatus{
      .built = true,
      .schema_version = manifest.schema_version,
      .total_chunks = manifest.total_chunks,
      .transcript_chunks = manifest.transcript_chunks,
      .slide_chunks = manifest.slide_chunks,
      .annotation_chunks = manifest.annotation_chunks,
      .sessions_indexed = manifest.sessions.size(),
      .last_built_at = manifest.last_built_at,
  };
}

nlohmann::ordered_json to_json(const IndexStatus& s) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["built"] = s.built;
  out["schema_version"] = s.schema_version;
  out["total_chunks"] = s.total_chunks;
  out["transcript_chunks"] = s.transcript_chunks;
  out["slide_chunks"] = s.slide_chunks;
  out["annotation_chunks"] = s.annotation_chunks;
  out["sessions_indexed"] = s.sessions_indexed;
  out["last_built_at"] =
      s.last_built_at ? nlohmann::ordered_json(*s.last_built_at) : nlohmann::ordered_json(nullptr);
  return out;
}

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
  return status_of(*manifest);
}

std::expected<void, std::string> delete_search_index() {
  auto root = index_root_dir();
  if (!root) return std::unexpected(root.error());
  struct stat st;
  if (::lstat(root->c_str(), &st) != 0) return {};
  // The searches' kept indexes hold the files about to go.
  release_searchable_indexes();
  std::error_code ec;
  std::filesystem::remove_all(*root, ec);
  if (ec) return std::unexpected(marrowby_lib::common::os_error_text(ec.value()));
  return {};
}

}  // namespace marrowby_lib::index
