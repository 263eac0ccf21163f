#include "index/engine/kept_index.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/mutex.h"
#include "common/open_below.h"
#include "index/index_paths.h"
#include "kestrow/files/directory/directory.h"
#include "kestrow/files/directory/managed_directory.h"
#include "kestrow/handle/reader/index_reader.h"

namespace marrowby_lib::index {

namespace {

namespace files = marrowby_lib::common;

// meta.json lists the segments, a few hundred bytes each; one larger than this is not kept.
constexpr size_t kMetaBytesCap = 64 << 20;

// What the folder said of one entry: its status, or why there was none.
struct EntryState {
  std::optional<files::LibraryFileError::Kind> refused;
  int os_errno = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  static EntryState of(int folder, const std::string& name) {
    const std::string_view names[] = {name};
    auto status = files::status_below(folder, names);
    if (!status) return {.refused = status.error().kind, .os_errno = status.error().os_errno};
    return {.refused = std::nullopt,
            .os_errno = 0,
            .dev = status->st_dev,
            .ino = status->st_ino,
            .mode = status->st_mode,
            .size = status->st_size,
            .modified = status->st_mtim,
            .changed = status->st_ctim};
  }

  // The same file, untouched.
  bool same_as(const EntryState& o) const {
    return refused == o.refused && os_errno == o.os_errno && dev == o.dev && ino == o.ino &&
           mode == o.mode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
           modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec &&
           changed.tv_nsec == o.changed.tv_nsec;
  }
  // A regular file, or nothing by that name.
  bool regular_or_missing() const {
    if (refused) return *refused == files::LibraryFileError::Kind::System && os_errno == ENOENT;
    return S_ISREG(mode);
  }
};

// The files that an opening reads besides the segments; they may change while the segments stay
// (the writer rewrites the managed-file list as it works), so only their kind is checked.
std::array<std::string, 2> engine_side_files() {
  return {kestrow::files::directory::MANAGED_FILEPATH().string(),
          kestrow::files::directory::META_LOCK().filepath.string()};
}

// The engine folder as a search finds it: opened, which folder it is, and the bytes of meta.json.
struct FolderNow {
  files::UniqueFd folder;
  dev_t dev = 0;
  ino_t ino = 0;
  std::string meta;

  static std::optional<FolderNow> look() {
    auto folder = open_engine_folder_below_root();
    if (!folder) return std::nullopt;
    struct stat st;
    if (::fstat(folder->get(), &st) != 0) return std::nullopt;
    const std::string_view meta_names[] = {kestrow::files::directory::META_FILEPATH().native()};
    auto bytes = files::read_file_below(folder->get(), meta_names, kMetaBytesCap);
    if (!bytes) return std::nullopt;
    return FolderNow{std::move(*folder), st.st_dev, st.st_ino, std::move(*bytes)};
  }
};

// An index as it was opened, and what the engine folder held then.
struct Kept {
  std::shared_ptr<const SearchableIndex> index;
  std::string engine_path;
  dev_t folder_dev = 0;
  ino_t folder_ino = 0;
  std::string meta;
  std::vector<std::pair<std::string, EntryState>> segment_files;

  // Whether the engine folder at `path` still holds what it held at the opening.
  bool still_current(const std::string& path) const {
    if (path != engine_path) return false;
    auto now = FolderNow::look();
    if (!now || now->dev != folder_dev || now->ino != folder_ino || now->meta != meta) return false;
    const int folder = now->folder.get();
    for (const std::string& name : engine_side_files()) {
      if (!EntryState::of(folder, name).regular_or_missing()) return false;
    }
    for (const auto& [name, state] : segment_files) {
      if (!EntryState::of(folder, name).same_as(state)) return false;
    }
    return true;
  }
};

// What to keep of an index opened after the folder was found as `before` (looked at before the
// index and its reader read anything, so a commit in between is seen as a change by the next
// search rather than missed): the folder, meta.json's bytes and the states of the searcher's
// segment files. None when the index's segment list no longer names every segment the searcher
// reads.
std::optional<Kept> kept_after_opening(const std::string& path, FolderNow before,
                                       std::shared_ptr<const SearchableIndex> index) {
  auto metas = index->opened.index.searchable_segment_metas();
  if (!metas) return std::nullopt;
  Kept kept{.index = index,
            .engine_path = path,
            .folder_dev = before.dev,
            .folder_ino = before.ino,
            .meta = std::move(before.meta),
            .segment_files = {}};
  for (const kestrow::segment::index::SegmentReader& reader : index->searcher.segment_readers()) {
    const kestrow::segment::index::SegmentMeta* found = nullptr;
    for (const kestrow::segment::index::SegmentMeta& meta : *metas) {
      if (meta.id() == reader.segment_id()) found = &meta;
    }
    if (found == nullptr) return std::nullopt;
    for (const std::filesystem::path& file : found->list_files()) {
      kept.segment_files.emplace_back(file.native(),
                                      EntryState::of(before.folder.get(), file.native()));
    }
  }
  return kept;
}

std::expected<std::shared_ptr<const SearchableIndex>, std::string> open_searchable(
    IndexAccess access) {
  auto opened = access == IndexAccess::ReadOnly ? open_existing_index() : open_or_create_index();
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto reader = opened->index.reader_builder()
                    .refresh_policy(kestrow::handle::reader::SearcherRefresh::Manual)
                    .try_into();
  if (!reader) return std::unexpected("reader: " + reader.error().to_string());
  kestrow::search::core::Searcher searcher = reader->searcher();
  return std::make_shared<const SearchableIndex>(
      SearchableIndex{std::move(*opened), std::move(searcher)});
}

}  // namespace

struct KeptIndexes::Slots {
  common::Mutex mutex;
  std::shared_ptr<const Kept> by_access[2] GUARDED_BY(mutex);  // MayCreate, ReadOnly
};

KeptIndexes::KeptIndexes() : slots_(std::make_unique<Slots>()) {}

KeptIndexes::~KeptIndexes() = default;

std::expected<std::shared_ptr<const SearchableIndex>, std::string> KeptIndexes::searchable_index(
    IndexAccess access) {
  auto path = engine_dir();
  if (!path) return std::unexpected(std::move(path.error()));
  Slots& all = *slots_;
  const size_t slot = access == IndexAccess::ReadOnly ? 1 : 0;
  std::shared_ptr<const Kept> kept;
  {
    common::MutexLock lock(all.mutex);
    kept = all.by_access[slot];
  }
  if (kept && kept->still_current(path->native())) return kept->index;

  // Opened again, outside the lock: other searches go on with what they hold meanwhile.
  std::optional<FolderNow> before = FolderNow::look();
  auto index = open_searchable(access);
  if (!index) {
    common::MutexLock lock(all.mutex);
    if (all.by_access[slot] == kept) all.by_access[slot].reset();
    return index;
  }
  std::shared_ptr<const Kept> replacement;
  if (before) {
    if (auto fresh = kept_after_opening(path->native(), std::move(*before), *index))
      replacement = std::make_shared<const Kept>(std::move(*fresh));
  }
  common::MutexLock lock(all.mutex);
  all.by_access[slot] = std::move(replacement);
  return index;
}

void KeptIndexes::release() {
  Slots& all = *slots_;
  std::shared_ptr<const Kept> released[2];
  {
    common::MutexLock lock(all.mutex);
    for (size_t k = 0; k < 2; ++k) released[k] = std::move(all.by_access[k]);
  }
  // The indexes close here, outside the lock.
}

}  // namespace marrowby_lib::index
