#include "index/engine/open_index.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <iterator>
#include <memory>
#include <span>
#include <string_view>

#include "common/open_below.h"
#include "common/os_error.h"
#include "index/engine/index_failures.h"
#include "index/index_paths.h"
#include "kestrow/files/directory/mmap_directory.h"
#include "kestrow/handle/reader/index_reader.h"
#include "paths/paths.h"

namespace marrowby_lib::index {

namespace {

namespace files = marrowby_lib::common;
using kestrow::files::directory::FolderAccess;
using kestrow::files::directory::MmapDirectory;
using kestrow::handle::index::Index;

// The index root and the engine folder as names below the library root.
constexpr std::string_view kEngineNames[] = {kIndexRootName, kEngineFolderName};

// The engine's files that opening an index reads.
constexpr std::string_view kOpenedFiles[] = {"meta.json", ".managed.json"};

// A failure to reach `place` (a level of the engine folder) as a message: a link there names it,
// anything else in its place is the system's "Not a directory", as making the folder would say.
std::string folder_error_text(const std::filesystem::path& place,
                              const files::LibraryFileError& error) {
  if (error.kind == files::LibraryFileError::Kind::NotFolder)
    return marrowby_lib::common::os_error_text(ENOTDIR);
  return paths::library_error_text(place, error);
}

// Opens the engine folder from the library root without following a link at any level below
// the root; with `create`, makes the root, the index root and the engine folder first where they
// are missing (0777 less the umask).
std::expected<files::UniqueFd, std::string> open_engine_folder(bool create) {
  auto root = create ? paths::ensure_root_dir() : paths::root_dir_path();
  if (!root) return std::unexpected(root.error());
  auto at = files::open_base_folder(*root);
  if (!at) return std::unexpected(at.error().message());
  std::filesystem::path place = *root;
  for (std::string_view name : kEngineNames) {
    place /= name;
    const std::string level(name);
    if (create && ::mkdirat(at->get(), level.c_str(), 0777) != 0 && errno != EEXIST)
      return std::unexpected(marrowby_lib::common::last_os_error_text());
    const std::string_view names[] = {name};
    auto next = files::open_folder_below(at->get(), names);
    if (!next) return std::unexpected(folder_error_text(place, next.error()));
    at = std::move(next);
  }
  return std::move(*at);
}

// The engine folder, opened as above, and the engine's strict directory over it: every engine file
// is reached through that folder, never through a link, and only regular files are opened, without
// blocking.
struct EngineDirectory {
  std::filesystem::path shown;  // the engine folder's path, for messages
  files::UniqueFd folder;
  std::unique_ptr<MmapDirectory> dir;
};

std::expected<EngineDirectory, std::string> open_engine_directory(FolderAccess access) {
  auto shown = engine_dir();
  if (!shown) return std::unexpected(shown.error());
  auto folder = open_engine_folder(/*create=*/access == FolderAccess::ReadWrite);
  if (!folder) return std::unexpected(folder.error());
  auto dir = MmapDirectory::open_strict(folder->get(), *shown, access);
  // The descriptor was just opened as a folder: only running out of descriptors fails here.
  if (!dir) return std::unexpected(marrowby_lib::common::last_os_error_text());
  return EngineDirectory{std::move(*shown), std::move(*folder),
                         std::make_unique<MmapDirectory>(std::move(*dir))};
}

// The file of the engine folder that opening the index had to refuse (a link or a special file in
// the place of meta.json or the managed-file list), as "<path>: <what was refused>".
std::optional<std::string> refused_engine_file(int folder, const std::filesystem::path& shown) {
  using Kind = files::LibraryFileError::Kind;
  for (std::string_view name : kOpenedFiles) {
    const std::string_view names[] = {name};
    auto status = files::status_below(folder, names);
    if (!status && status.error().kind == Kind::Link)
      return paths::library_error_text(shown / name, status.error());
    if (status && !S_ISREG(status->st_mode))
      return paths::library_error_text(shown / name, {.kind = Kind::NotRegular});
  }
  return std::nullopt;
}

// The index with the lecture pipeline registered beside the engine's own, for its text field's
// indexing and the parsing of queries alike.
OpenedIndex with_pipelines(Index& index) {
  index.set_tokenizers(lecture_tokenizers());
  return OpenedIndex{std::move(index), {}};
}

}  // namespace

bool index_damaged() {
  auto engine = open_engine_directory(FolderAccess::ReadOnly);
  if (!engine) return false;
  // No index there yet (the search makes an empty one): nothing damaged.
  const std::string_view meta[] = {kOpenedFiles[0]};
  if (!files::status_below(engine->folder.get(), meta)) return false;
  const auto damaged = [&](const kestrow::KestrowError& error) {
    return trouble_of(error, engine->shown) == IndexTrouble::damaged;
  };
  auto existing = Index::open(std::move(engine->dir));
  if (!existing) return damaged(existing.error());
  auto reader = existing->reader_builder()
                    .refresh_policy(kestrow::handle::reader::SearcherRefresh::Manual)
                    .try_into();
  return !reader && damaged(reader.error());
}

bool engine_folder_exists() {
  auto root = paths::root_dir_path();
  if (!root) return false;
  auto base = files::open_base_folder(*root);
  return base && files::status_below(base->get(), kEngineNames).has_value();
}

std::optional<files::UniqueFd> open_engine_folder_below_root() {
  auto folder = open_engine_folder(/*create=*/false);
  if (!folder) return std::nullopt;
  return std::move(*folder);
}

std::expected<OpenedIndex, std::string> open_or_create_index() {
  kestrow::documents::schema::Schema schema = lecture_schema();
  auto engine = open_engine_directory(FolderAccess::ReadWrite);
  if (!engine) return std::unexpected(engine.error());

  if (auto existing = Index::open(engine->dir->box_clone())) return with_pipelines(*existing);
  // A link or special file where the index keeps its metadata is reported as such; the engine
  // would only say that an index exists there.
  if (auto refused = refused_engine_file(engine->folder.get(), engine->shown))
    return std::unexpected(std::move(*refused));
  // Whatever else stopped the open (no meta.json, a damaged one, ...) is dropped: a new index is
  // made, and the engine refuses that itself when a meta.json is still there.
  auto created = kestrow::handle::index::IndexBuilder()
                     .schema(std::move(schema))
                     .create(std::move(engine->dir));
  if (!created) return std::unexpected("create index: " + created.error().to_string());
  return with_pipelines(*created);
}

std::expected<OpenedIndex, std::string> open_existing_index() {
  auto engine = open_engine_directory(FolderAccess::ReadOnly);
  if (!engine) return std::unexpected(engine.error());
  auto existing = Index::open(std::move(engine->dir));
  if (existing) return with_pipelines(*existing);
  if (auto refused = refused_engine_file(engine->folder.get(), engine->shown))
    return std::unexpected(std::move(*refused));
  return std::unexpected("open index: " + existing.error().to_string());
}

}  // namespace marrowby_lib::index
