#include "index/engine/update.h"

#include <sys/stat.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "common/local_time.h"
#include "common/open_below.h"
#include "index/engine/engine_caches.h"
#include "index/engine/index_lag.h"
#include "index/engine/kept_record.h"
#include "index/engine/lecture_schema.h"
#include "index/engine/library_sources.h"
#include "index/index_paths.h"
#include "index/library_fs.h"
#include "index/manifest.h"
#include "library_files/document_walk.h"
#include "library_files/session_files.h"
#include "paths/paths.h"

namespace marrowby_lib::index {

namespace {

namespace files = marrowby_lib::common;

std::unexpected<std::string> needs_rebuild() {
  return std::unexpected(std::string(kNeedsRebuildText));
}

// A failure of the engine in words; an index the engine finds damaged is one only a whole rebuild
// mends, which the caller then runs.
std::unexpected<std::string> engine_failure(const kestrow::KestrowError& error,
                                            std::string_view step) {
  auto folder = engine_dir();
  if (trouble_of(error, folder ? *folder : std::filesystem::path()) == IndexTrouble::damaged)
    return needs_rebuild();
  return std::unexpected(engine_failure_text(error, step, IndexWork::update));
}

// The manifest of the index root, reached below the library root; none when it is missing or
// cannot be read as one.
std::optional<Manifest> read_manifest(int root) {
  const std::string_view names[] = {kIndexRootName, kManifestFileName};
  auto bytes = files::read_file_below(root, names, SIZE_MAX);
  if (!bytes) return std::nullopt;
  auto manifest = parse_manifest(*bytes);
  if (!manifest) return std::nullopt;
  return std::move(*manifest);
}

// `sources` with every session of these names taken out (courses left empty go too).
void forget_sessions(LibrarySources& sources, const std::set<std::string>& names) {
  for (auto course = sources.courses.begin(); course != sources.courses.end();) {
    for (const std::string& name : names) course->second.erase(name);
    course = course->second.empty() ? sources.courses.erase(course) : std::next(course);
  }
}

// The manifest's entry of a session whose files hold what was indexed under statuses that changed:
// the times a walk of it would record now (its log's, and each slide-text file's by document).
void retime(Manifest& manifest, int root, const std::string& course, const std::string& session) {
  auto it = manifest.sessions.find(session);
  if (it == manifest.sessions.end() || it->second.course != course) return;
  SessionEntry& entry = it->second;
  const library_files::SessionFiles files(root, course, session);
  const auto log = files.event_log_status();
  entry.events_mtime = log ? mtime_secs(*log) : std::nullopt;
  entry.docs_mtime.clear();
  library_files::walk_documents(files,
                                [&](const library_files::WalkedDocument& doc) {
                                  const auto& st = *doc.slide_text_status;
                                  if (!st) return true;
                                  if (auto t = mtime_secs(*st))
                                    entry.docs_mtime.insert_or_assign(
                                        std::string(doc.document.id_or_empty()), *t);
                                  return true;
                                },
                                {.slide_text_status = true, .pages = false});
}

}  // namespace

std::expected<IndexStatus, std::string> run_update(const WriterFactory& open_writer,
                                                   const ProgressSink& progress,
                                                   const marrowby_lib::common::Clock& clock,
                                                   EngineCaches& caches, IndexLag* lag) {
  auto root = paths::root_dir_path();
  if (!root) return std::unexpected(root.error());
  auto base = files::open_base_folder(*root);
  if (!base) return needs_rebuild();  // the rebuild says what a missing library means
  // The record and manifest as the program keeps them (read again only when their files changed),
  // and what the lag knows of the library against them: no whole pass over the library.
  std::optional<IndexRecord> kept;
  if (lag) {
    auto record = caches.record.read();
    if (record && record->usable()) kept = std::move(*record);
  }
  std::optional<Manifest> manifest =
      kept ? std::optional<Manifest>(*kept->manifest) : read_manifest(base->get());
  if (!manifest || manifest->out_of_date()) return needs_rebuild();
  std::expected<std::optional<LibrarySources>, std::string> known =
      kept ? std::optional<LibrarySources>(*kept->sources) : read_library_sources();
  if (!known || !*known) return needs_rebuild();
  if (!engine_folder_exists()) return needs_rebuild();

  // What is behind the record, and the record with the new statuses of the sessions whose files
  // hold what was read from them under other statuses (a copy, a restore, a rename into place):
  // those are written down, nothing of them taken in again. Told by the lag against the kept
  // record, or found by the plain pass.
  LibrarySources next;
  std::set<std::string> changed;
  bool restamped = false;
  // The courses that hold a folder of each name now, in course order, where the lag told them.
  std::optional<std::map<std::string, std::vector<std::string>>> courses_known;
  const auto plan =
      [&](LibrarySources known_now,
          std::shared_ptr<const LibrarySources> told_against) -> std::expected<void, std::string> {
    std::expected<SessionChanges, std::string> changes;
    courses_known.reset();
    if (told_against) {
      auto told = lag->changes(*root, std::move(told_against));
      if (!told) return std::unexpected(told.error());
      changes = std::move(told->sessions);
      courses_known = std::move(told->courses_of);
    } else {
      changes = changed_sessions(caches.sources, base->get(), known_now);
    }
    if (!changes) return std::unexpected(changes.error());
    next = std::move(known_now);
    for (auto& [course, sessions] : changes->restamped) {
      for (auto& [session, sources] : sessions) {
        next.courses[course][session] = std::move(sources);
        retime(*manifest, base->get(), course, session);
      }
    }
    changed = std::move(changes->changed);
    restamped = !changes->restamped.empty();
    return {};
  };
  // Nothing to take in: only new statuses, if any, are written down.
  const auto restamp_only = [&]() -> std::expected<IndexStatus, std::string> {
    if (restamped) {
      auto path = manifest_path();
      if (!path) return std::unexpected(path.error());
      if (auto r = write_manifest(*path, *manifest); !r) return std::unexpected(r.error());
      if (auto r = write_library_sources(next); !r) return std::unexpected(r.error());
    }
    return status_of(*manifest, &next);
  };
  const LibrarySources read_first = **known;
  if (auto r = plan(std::move(**known), kept ? kept->sources : nullptr); !r)
    return std::unexpected(r.error());
  if (changed.empty()) return restamp_only();

  auto opened = open_or_create_index();
  if (!opened || !(opened->index.schema() == lecture_schema())) return needs_rebuild();
  auto writer = open_writer(*opened, writer_budget(std::thread::hardware_concurrency()));
  if (!writer) return engine_failure(writer.error(), "writer: ");
  // The writer's lock is held from here on. Another program (the assistant server, a window) may
  // have brought the index up to date between the reading of its record and the taking of the
  // lock: what is behind is then looked at again against the record it wrote, by the plain pass,
  // so that nothing it took in is taken in again.
  {
    auto known_now = read_library_sources();
    if (!known_now || !*known_now) return needs_rebuild();
    if (!(**known_now == read_first)) {
      manifest = read_manifest(base->get());
      if (!manifest || manifest->out_of_date()) return needs_rebuild();
      if (auto r = plan(std::move(**known_now), nullptr); !r) return std::unexpected(r.error());
      if (changed.empty()) return restamp_only();
    }
  }
  if (progress) progress(BuildProgress{0, "starting", changed.size()});

  // Written down before the index changes: a kill from here on leaves them for the next update.
  next.pending.insert(changed.begin(), changed.end());
  if (auto r = write_library_sources(next); !r) return std::unexpected(r.error());

  std::map<std::string, std::vector<std::string>> courses_of;
  if (courses_known) {
    courses_of = std::move(*courses_known);
  } else {
    auto courses = list_subdirs_below(base->get(), {});
    if (!courses) return std::unexpected(courses.error());
    for (const std::string& course : *courses) {
      const std::string_view folder[] = {course};
      auto sessions = list_subdirs_below(base->get(), folder);
      if (!sessions) return std::unexpected(sessions.error());
      for (const std::string& session : *sessions) {
        if (next.pending.contains(session)) courses_of[session].push_back(course);
      }
    }
  }
  WalkResult walk;
  FailureKeepingSink sink(**writer);
  for (const std::string& name : next.pending) {
    if (auto r = (*writer)->delete_session(name); !r) return engine_failure(r.error(), "writer: ");
    for (const std::string& course : courses_of[name]) {
      if (auto r = walk_session(base->get(), course, name, sink, walk); !r) {
        if (sink.failure()) return engine_failure(*sink.failure(), "");
        return std::unexpected(r.error());
      }
    }
  }
  if (auto r = (*writer)->commit(); !r) return engine_failure(r.error(), "commit: ");
  writer->reset();

  const std::set<std::string> taken_in = std::move(next.pending);
  next.pending.clear();
  forget_sessions(next, taken_in);
  for (auto& [course, sessions] : walk.sources.courses) {
    for (auto& [session, sources] : sessions) next.courses[course][session] = std::move(sources);
  }
  for (const std::string& name : taken_in) manifest->sessions.erase(name);
  for (auto& [name, entry] : walk.sessions) manifest->sessions[name] = std::move(entry);
  manifest->transcript_chunks = manifest->slide_chunks = manifest->annotation_chunks = 0;
  for (const auto& [course, sessions] : next.courses) {
    for (const auto& [session, s] : sessions) {
      manifest->transcript_chunks += s.transcript_chunks;
      manifest->slide_chunks += s.slide_chunks;
      manifest->annotation_chunks += s.annotation_chunks;
    }
  }
  manifest->total_chunks =
      manifest->transcript_chunks + manifest->slide_chunks + manifest->annotation_chunks;
  manifest->schema_version = kSchemaVersion;
  manifest->content_version = kContentVersion;
  manifest->last_built_at = marrowby_lib::common::format_local_time(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.now()), "%Y-%m-%d %H:%M:%S");

  auto path = manifest_path();
  if (!path) return std::unexpected(path.error());
  if (auto r = write_manifest(*path, *manifest); !r) return std::unexpected(r.error());
  if (auto r = write_library_sources(next); !r) return std::unexpected(r.error());
  if (progress) progress(BuildProgress{taken_in.size(), "done", taken_in.size()});
  return status_of(*manifest, &next);
}

}  // namespace marrowby_lib::index
