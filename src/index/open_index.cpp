#include "index/open_index.h"

#include <memory>
#include <system_error>

#include "common/os_error.h"
#include "index/index_paths.h"
#include "kestrow/directory/mmap_directory.h"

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

}  // namespace

std::expected<OpenedIndex, std::string> open_or_create_index() {
  kestrow::schema::Schema schema = lecture_schema();
  auto folder = engine_dir();
  if (!folder) return std::unexpected(folder.error());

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
