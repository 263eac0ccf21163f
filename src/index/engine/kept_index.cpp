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
#include "index/engine/library_sources.h"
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

// The engine folder's own status, and when it was taken. Every entry made, removed or renamed in
// the folder (a commit's meta.json, which the engine writes by a rename, a segment's files, the
// locks, a file put in another's place) moves its times on; the engine never rewrites a file of it
// in place. So while the folder shows the status a full look began with, and that status was
// taken long enough after the folder last changed (FileStamp::unsure), nothing in it has changed.
struct FolderStamp {
  FileStamp stamp;
  int64_t stamped_ns = 0;

  static FolderStamp of(const struct stat& st) {
    return {FileStamp::of(files::LibraryResult<struct stat>(st)), wall_clock_ns()};
  }
  // Whether `now`, a status of the folder taken later, tells that nothing in it changed since.
  bool unchanged_at(const FolderStamp& now) const {
    return now.stamp == stamp && !stamp.unsure(stamped_ns, now.stamped_ns);
  }
};

// The engine folder as a search finds it: opened, which folder it is and its status; the bytes of
// meta.json once read.
struct FolderNow {
  files::UniqueFd folder;
  dev_t dev = 0;
  ino_t ino = 0;
  FolderStamp stamp;
  std::string meta;

  // The folder opened and its status taken, nothing read from it.
  static std::optional<FolderNow> glance() {
    auto folder = open_engine_folder_below_root();
    if (!folder) return std::nullopt;
    struct stat st;
    if (::fstat(folder->get(), &st) != 0) return std::nullopt;
    return FolderNow{std::move(*folder), st.st_dev, st.st_ino, FolderStamp::of(st), {}};
  }
  // The folder with the bytes of its meta.json, read after its status was taken.
  static std::optional<FolderNow> look() {
    auto now = glance();
    if (!now || !now->read_meta()) return std::nullopt;
    return now;
  }
  bool read_meta() {
    const std::string_view meta_names[] = {kestrow::files::directory::META_FILEPATH().native()};
    auto bytes = files::read_file_below(folder.get(), meta_names, kMetaBytesCap);
    if (!bytes) return false;
    meta = std::move(*bytes);
    return true;
  }
};

// An index as it was opened, and what the engine folder held then.
struct Kept {
  std::shared_ptr<const SearchableIndex> index;
  std::string engine_path;
  dev_t folder_dev = 0;
  ino_t folder_ino = 0;
  // The folder's status when the last full look that found it holding what it held at the
  // opening began (the opening's own look first).
  FolderStamp folder_stamp;
  std::string meta;
  std::vector<std::pair<std::string, EntryState>> segment_files;

  enum class Verdict { Current, CurrentLookedAt, Changed };

  // Whether the engine folder at `path` still holds what it held at the opening: at once when
  // the folder's status tells nothing in it changed since the last full look, else by looking at
  // meta.json and every file of the searcher (CurrentLookedAt, with the status it began with in
  // `looked`).
  Verdict still_current(const std::string& path, FolderStamp& looked) const {
    if (path != engine_path) return Verdict::Changed;
    auto now = FolderNow::glance();
    if (!now || now->dev != folder_dev || now->ino != folder_ino) return Verdict::Changed;
    if (folder_stamp.unchanged_at(now->stamp)) return Verdict::Current;
    if (!now->read_meta() || now->meta != meta) return Verdict::Changed;
    const int folder = now->folder.get();
    for (const std::string& name : engine_side_files()) {
      if (!EntryState::of(folder, name).regular_or_missing()) return Verdict::Changed;
    }
    for (const auto& [name, state] : segment_files) {
      if (!EntryState::of(folder, name).same_as(state)) return Verdict::Changed;
    }
    looked = now->stamp;
    return Verdict::CurrentLookedAt;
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
            .folder_stamp = before.stamp,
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
  if (kept) {
    FolderStamp looked;
    switch (kept->still_current(path->native(), looked)) {
      case Kept::Verdict::Current:
        return kept->index;
      case Kept::Verdict::CurrentLookedAt: {
        // Kept with the status this look began with, so the next search needs none while the
        // folder keeps it.
        if (!looked.stamp.unsure(looked.stamped_ns, wall_clock_ns())) {
          auto renewed = std::make_shared<Kept>(*kept);
          renewed->folder_stamp = looked;
          common::MutexLock lock(all.mutex);
          if (all.by_access[slot] == kept) all.by_access[slot] = std::move(renewed);
        }
        return kept->index;
      }
      case Kept::Verdict::Changed:
        break;
    }
  }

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
