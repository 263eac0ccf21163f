#include "index/engine/rebuild.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include "common/clock.h"
#include "common/local_time.h"
#include "common/mutex.h"
#include "common/open_below.h"
#include "common/os_error.h"
#include "index/engine/engine_caches.h"
#include "index/engine/lecture_schema.h"
#include "index/engine/library_sources.h"
#include "index/engine/update.h"
#include "index/index_paths.h"
#include "kestrow/files/directory/mmap_directory.h"
#include "paths/paths.h"

namespace marrowby_lib::index {

namespace {

// Set while a rebuild, an update or a deletion holds the index; tested and set under one hold of
// its mutex.
struct BuildingGuard {
  common::Mutex mutex;
  common::CondVar ended;
  bool running GUARDED_BY(mutex) = false;
};

BuildingGuard BUILDING;

// Removes the engine's files from its folder: every entry but its lock files and sub-folders
// (which the engine never makes). Names are unlinked relative to the folder, so a link is removed
// itself and nothing behind it is touched.
std::expected<void, std::string> remove_engine_files(int folder) {
  namespace files = marrowby_lib::common;
  auto entries = files::list_folder(files::UniqueFd(::dup(folder)));
  if (!entries) return std::unexpected(entries.error().message());
  for (const files::FolderEntry& entry : *entries) {
    if (entry.is_folder ||
        entry.name == kestrow::files::directory::INDEX_WRITER_LOCK().filepath.native() ||
        entry.name == kestrow::files::directory::META_LOCK().filepath.native()) {
      continue;
    }
    if (::unlinkat(folder, entry.name.c_str(), 0) != 0 && errno != ENOENT) {
      return std::unexpected(marrowby_lib::common::last_os_error_text());
    }
  }
  return {};
}

// Opens the index, starting it afresh when its folder holds one that cannot be opened (a damaged
// meta.json or list of files, which creating an index over refuses) or one of another schema (an
// earlier version's, whose text went through another pipeline): everything it held comes from
// the library, which the rebuild reads anyway. The engine folder is reached from the library root
// without following a link, and is left alone while a writer holds it (in another process).
std::expected<OpenedIndex, std::string> open_or_start_afresh() {
  namespace files = marrowby_lib::common;
  auto opened = open_or_create_index();
  if (opened && opened->index.schema() == lecture_schema()) return opened;
  // Where the folder cannot be started afresh, an index that opened is used as it is (a writer
  // elsewhere then refuses the rebuild's own).
  auto root = paths::root_dir_path();
  if (!root) return opened;
  auto base = files::open_base_folder(*root);
  if (!base) return opened;
  const std::string_view names[] = {kIndexRootName, kEngineFolderName};
  auto engine = files::open_folder_below(base->get(), names);
  auto folder = engine_dir();
  if (!engine || !folder) return opened;
  {
    auto directory = kestrow::files::directory::MmapDirectory::open(*folder);
    if (!directory) return opened;
    auto lock = directory->acquire_lock(kestrow::files::directory::INDEX_WRITER_LOCK());
    // Held by a writer elsewhere: said as such, rather than as the index that cannot be created.
    if (!lock) {
      if (opened) return opened;
      return std::unexpected(engine_failure_text(kestrow::KestrowError::lock_failure(lock.error()),
                                                 "", IndexWork::build));
    }
    opened = std::unexpected(std::string());  // the index of another schema goes before its files
    if (auto r = remove_engine_files(engine->get()); !r) return std::unexpected(r.error());
  }
  return open_or_create_index();
}

std::expected<void, std::string> remove_if_present(const std::filesystem::path& file) {
  if (::unlink(file.c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected(marrowby_lib::common::last_os_error_text());
}

// What a root that cannot be found leaves: the emptied index committed, no manifest.
std::expected<IndexStatus, std::string> commit_empty(ChunkWriter& writer) {
  if (auto r = writer.commit(); !r) {
    return std::unexpected(engine_failure_text(r.error(), "", IndexWork::build));
  }
  auto manifest = manifest_path();
  if (!manifest) return std::unexpected(manifest.error());
  if (auto r = remove_if_present(*manifest); !r) return std::unexpected(r.error());
  if (auto r = remove_library_sources(); !r) return std::unexpected(r.error());
  return IndexStatus{};
}

std::expected<IndexStatus, std::string> rebuild(const WriterFactory& open_writer,
                                                const ProgressSink& progress,
                                                const marrowby_lib::common::Clock& clock) {
  auto opened = open_or_start_afresh();
  if (!opened) return std::unexpected(opened.error());
  auto writer = open_writer(*opened, writer_budget(std::thread::hardware_concurrency()));
  if (!writer)
    return std::unexpected(engine_failure_text(writer.error(), "writer: ", IndexWork::build));
  if (auto r = (*writer)->delete_all_documents(); !r) {
    return std::unexpected(engine_failure_text(r.error(), "writer: ", IndexWork::build));
  }

  auto root = paths::root_dir_path();
  if (!root) return std::unexpected(root.error());
  auto base = marrowby_lib::common::open_base_folder(*root);
  if (!base) {
    struct stat st;
    if (::stat(root->c_str(), &st) != 0) return commit_empty(**writer);
    return std::unexpected(base.error().message());
  }

  FailureKeepingSink sink(**writer);
  auto walk = walk_library(base->get(), sink, progress);
  if (!walk) {
    if (sink.failure())
      return std::unexpected(engine_failure_text(*sink.failure(), "", IndexWork::build));
    return std::unexpected(std::move(walk.error()));
  }
  if (auto r = (*writer)->commit(); !r) {
    return std::unexpected(engine_failure_text(r.error(), "commit: ", IndexWork::build));
  }

  Manifest manifest;
  manifest.sessions = std::move(walk->sessions);
  manifest.transcript_chunks = walk->transcript_chunks;
  manifest.slide_chunks = walk->slide_chunks;
  manifest.annotation_chunks = walk->annotation_chunks;
  manifest.total_chunks =
      manifest.transcript_chunks + manifest.slide_chunks + manifest.annotation_chunks;
  manifest.last_built_at = marrowby_lib::common::format_local_time(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.now()), "%Y-%m-%d %H:%M:%S");

  auto path = manifest_path();
  if (!path) return std::unexpected(path.error());
  if (auto r = write_manifest(*path, manifest); !r) return std::unexpected(r.error());
  // What the index was built from, for the updates that follow; until it is written, an update
  // finds the old one and takes in again whatever changed since it (the same work, done twice).
  if (auto r = write_library_sources(walk->sources); !r) return std::unexpected(r.error());
  if (progress) progress(BuildProgress{walk->total, "done", walk->total});
  return status_of(manifest, &walk->sources);
}

}  // namespace

WriterBudget writer_budget(unsigned processors) {
  const size_t threads = std::clamp<size_t>(processors, 1, kMaxWriterThreads);
  return WriterBudget{threads, kWriterMemoryBudget / threads};
}

kestrow::Result<void> FailureKeepingSink::add(const Chunk& chunk) {
  auto added = writer_.add(chunk);
  if (!added) failure_ = added.error();
  return added;
}

std::optional<IndexSlot> IndexSlot::take() {
  common::MutexLock lock(BUILDING.mutex);
  if (BUILDING.running) return std::nullopt;
  BUILDING.running = true;
  return IndexSlot();
}

IndexSlot::~IndexSlot() {
  if (!held_) return;
  {
    common::MutexLock lock(BUILDING.mutex);
    BUILDING.running = false;
  }
  BUILDING.ended.notify_all();
}

std::expected<IndexStatus, std::string> build_search_index(
    const WriterFactory& open_writer, const ProgressSink& progress,
    const marrowby_lib::common::Clock& clock) {
  auto slot = IndexSlot::take();
  if (!slot) return std::unexpected(std::string(kBuildInProgressText));
  return rebuild(open_writer, progress, clock);
}

std::expected<IndexStatus, std::string> update_search_index(
    const WriterFactory& open_writer, const ProgressSink& progress,
    const marrowby_lib::common::Clock& clock) {
  return update_search_index(open_writer, progress, clock, nullptr, nullptr);
}

std::expected<IndexStatus, std::string> update_search_index(
    const WriterFactory& open_writer, const ProgressSink& progress,
    const marrowby_lib::common::Clock& clock, EngineCaches* caches, IndexLag* lag) {
  auto slot = IndexSlot::take();
  if (!slot) return std::unexpected(std::string(kBuildInProgressText));
  if (caches) return run_update(open_writer, progress, clock, *caches, lag);
  EngineCaches own;
  return run_update(open_writer, progress, clock, own, lag);
}

bool index_build_running() {
  common::MutexLock lock(BUILDING.mutex);
  return BUILDING.running;
}

void wait_for_index_build() {
  common::MutexLock lock(BUILDING.mutex);
  while (BUILDING.running) BUILDING.ended.wait(BUILDING.mutex);
}

}  // namespace marrowby_lib::index
