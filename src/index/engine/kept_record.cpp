#include "index/engine/kept_record.h"

#include <optional>
#include <string_view>

#include "common/mutex.h"
#include "common/open_below.h"
#include "index/index_paths.h"
#include "paths/paths.h"

namespace marrowby_lib::index {

namespace {

namespace files = marrowby_lib::common;

// One file of the index root as it was read, and what it was read into.
template <class T>
struct KeptFile {
  FileStamp stamp;
  bool present = false;
  int64_t read_ns = 0;
  std::shared_ptr<const T> value;

  // Whether the file, now of status `now`, is still the one read.
  bool holds(const FileStamp& now) const {
    if (read_ns == 0 || !(now == stamp)) return false;
    SessionSources probe;  // the unsure rule of a session's stamps, for one file
    probe.record = stamp;
    probe.stamped_ns = read_ns;
    return !probe.unsure();
  }
};

// The file's status below the root; a missing file reads as not present.
FileStamp stamp_of(int base, std::string_view name, bool& present) {
  const std::string_view names[] = {kIndexRootName, name};
  auto status = files::status_below(base, names);
  present = status.has_value();
  return FileStamp::of(status);
}

}  // namespace

struct KeptRecord::Files {
  common::Mutex mutex;
  KeptFile<Manifest> manifest GUARDED_BY(mutex);
  KeptFile<LibrarySources> sources GUARDED_BY(mutex);
};

KeptRecord::KeptRecord() : files_(std::make_unique<Files>()) {}

KeptRecord::~KeptRecord() = default;

std::expected<IndexRecord, std::string> KeptRecord::read() {
  auto root = paths::root_dir_path();
  if (!root) return std::unexpected(root.error());
  auto base = files::open_base_folder(*root);
  if (!base) return IndexRecord{};

  bool manifest_there = false;
  bool sources_there = false;
  // The manifest first: a rebuild writes it before the record, so a record read after it is never
  // older than it.
  const FileStamp manifest_stamp = stamp_of(base->get(), kManifestFileName, manifest_there);
  const FileStamp sources_stamp = stamp_of(base->get(), kSourcesFileName, sources_there);

  Files& k = *files_;
  IndexRecord out;
  {
    common::MutexLock lock(k.mutex);
    if (k.manifest.holds(manifest_stamp)) out.manifest = k.manifest.value;
    if (k.sources.holds(sources_stamp)) out.sources = k.sources.value;
    const bool manifest_kept = k.manifest.holds(manifest_stamp);
    const bool sources_kept = k.sources.holds(sources_stamp);
    if (manifest_kept && sources_kept) return out;
  }

  // Read again outside the lock; the stamps were taken before the reads, so a change made while
  // reading shows as a change next time.
  const int64_t read_ns = wall_clock_ns();
  KeptFile<Manifest> manifest{manifest_stamp, manifest_there, read_ns, nullptr};
  if (manifest_there) {
    const std::string_view names[] = {kIndexRootName, kManifestFileName};
    auto bytes = files::read_file_below(base->get(), names, SIZE_MAX);
    if (!bytes) return std::unexpected(bytes.error().message());
    auto parsed = parse_manifest(*bytes);
    if (!parsed) return std::unexpected(parsed.error());
    manifest.value = std::make_shared<const Manifest>(std::move(*parsed));
  }
  KeptFile<LibrarySources> sources{sources_stamp, sources_there, read_ns, nullptr};
  if (sources_there) {
    const std::string_view names[] = {kIndexRootName, kSourcesFileName};
    auto bytes = files::read_file_below(base->get(), names, SIZE_MAX);
    if (!bytes) return std::unexpected(bytes.error().message());
    if (auto parsed = parse_library_sources(*bytes))
      sources.value = std::make_shared<const LibrarySources>(std::move(*parsed));
  }
  out.manifest = manifest.value;
  out.sources = sources.value;
  common::MutexLock lock(k.mutex);
  k.manifest = std::move(manifest);
  k.sources = std::move(sources);
  return out;
}

}  // namespace marrowby_lib::index
