#include "index/open_index.h"

#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>

#include "common/library_files.h"
#include "common/os_error.h"
#include "index/index_paths.h"
#include "kestrow/directory/mmap_directory.h"
#include "paths/paths.h"

namespace marrowby_lib::index {

namespace {

using kestrow::KestrowError;
using kestrow::directory::MmapDirectory;
using kestrow::index::Index;

std::expected<std::unique_ptr<kestrow::directory::Directory>, KestrowError> open_folder(
    const std::filesystem::path& folder) {
  auto dir = MmapDirectory::open(folder);
  if (!dir) return std::unexpected(KestrowError(std::move(dir.error())));
  return std::make_unique<MmapDirectory>(std::move(*dir));
}

kestrow::Result<Index> open_existing(const std::filesystem::path& folder) {
  auto dir = open_folder(folder);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return Index::open(std::move(*dir));
}

kestrow::Result<Index> create_new(const std::filesystem::path& folder,
                                  kestrow::schema::Schema schema) {
  auto dir = open_folder(folder);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return kestrow::index::IndexBuilder().schema(std::move(schema)).create(std::move(*dir));
}

// The index root and the engine folder as names below the library root.
constexpr std::string_view kEngineNames[] = {kIndexRootName, kEngineFolderName};

// The error for a link at the index root or the engine folder; none when neither is one (or the
// library root itself is missing, when the folders are made anew).
std::optional<std::string> link_on_the_way() {
  namespace files = marrowby_common;
  auto root = paths::root_dir_path();
  if (!root) return std::nullopt;
  auto base = files::open_base_folder(*root);
  if (!base) return std::nullopt;
  for (size_t levels = 1; levels <= std::size(kEngineNames); ++levels) {
    auto status = files::status_below(base->get(), std::span(kEngineNames).first(levels));
    if (!status && status.error().kind == files::LibraryFileError::Kind::Link) {
      std::filesystem::path place = *root;
      for (size_t i = 0; i < levels; ++i) place /= kEngineNames[i];
      return place.string() + ": " + status.error().message();
    }
  }
  return std::nullopt;
}

}  // namespace

bool engine_folder_exists() {
  auto root = paths::root_dir_path();
  if (!root) return false;
  auto base = marrowby_common::open_base_folder(*root);
  return base && marrowby_common::status_below(base->get(), kEngineNames).has_value();
}

std::expected<OpenedIndex, std::string> open_or_create_index() {
  kestrow::schema::Schema schema = lecture_schema();
  auto folder = engine_dir();
  if (!folder) return std::unexpected(folder.error());
  if (auto linked = link_on_the_way()) return std::unexpected(*linked);

  std::error_code ec;
  std::filesystem::create_directories(*folder, ec);
  if (ec) return std::unexpected(marrowby_common::os_error_text(ec.value()));

  if (auto existing = open_existing(*folder)) return OpenedIndex{std::move(*existing), {}};
  // Whatever stopped the open (no meta.json, a damaged one, ...) is dropped: a new index is made,
  // and the engine refuses that itself when a meta.json is still there.
  auto created = create_new(*folder, std::move(schema));
  if (!created) return std::unexpected("create index: " + created.error().to_string());
  return OpenedIndex{std::move(*created), {}};
}

}  // namespace marrowby_lib::index
