#include "session/session_ops.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <kestrow_common/logging.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>

#include "common/atomic_file.h"
#include "common/clock.h"
#include "common/open_below.h"
#include "common/os_error.h"
#include "common/remove_tree.h"
#include "documents/import.h"
#include "library_files/folders.h"
#include "library_files/session_files.h"
#include "paths/paths.h"
#include "session/leftovers.h"
#include "session/uuid.h"

namespace marrowby_lib::session {
namespace {

namespace fs = std::filesystem;
using marrowby_lib::common::LibraryFileError;
using marrowby_lib::common::os_error_text;
using marrowby_lib::common::UniqueFd;
using Kind = LibraryFileError::Kind;

constexpr size_t kNoCap = std::numeric_limits<size_t>::max();
constexpr std::string_view kSessionFileName = kSessionFile;

bool examinable(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Creates every missing level of `dir` (0777 less the umask); existing folders are fine.
std::expected<void, std::string> make_dirs(const fs::path& dir) {
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0777) == 0) continue;
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return std::unexpected(os_error_text(err));
  }
  return {};
}

// The library root itself, which may be reached through links.
std::expected<UniqueFd, std::string> open_root() {
  auto root = paths::root_dir_path();
  if (!root) return std::unexpected(root.error());
  auto fd = marrowby_lib::common::open_base_folder(*root);
  if (!fd) return std::unexpected(fd.error().message());
  return std::move(*fd);
}

// The folder `name` inside `dir`, created when missing; a link or anything but a folder in its
// place is refused and never followed.
std::expected<UniqueFd, std::string> make_folder_below(int dir, const std::string& name,
                                                       const fs::path& path) {
  if (::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST)
    return std::unexpected(marrowby_lib::common::last_os_error_text());
  const std::string_view names[] = {name};
  auto fd = marrowby_lib::common::open_folder_below(dir, names);
  if (!fd) {
    if (fd.error().kind == Kind::NotFolder) return std::unexpected(os_error_text(EEXIST));
    return std::unexpected(paths::library_error_text(path, fd.error()));
  }
  return std::move(*fd);
}

std::expected<SessionMeta, std::string> read_meta_at(int folder, const fs::path& path) {
  auto bytes = library_files::SessionFiles(folder).read(kSessionFileName);
  if (!bytes)
    return std::unexpected(paths::library_error_text(path / kSessionFileName, bytes.error()));
  return read_session_meta(*bytes);
}

std::expected<void, std::string> write_meta_at(int folder, const fs::path& path,
                                               const SessionMeta& meta) {
  auto written =
      marrowby_lib::common::write_file_atomic_at(folder, kSessionFileName, to_pretty_bytes(meta));
  if (!written)
    return std::unexpected(paths::library_error_text(path / kSessionFileName, written.error()));
  return {};
}

// A session folder of the library, reached without following links.
std::expected<UniqueFd, std::string> open_session_folder(const fs::path& folder) {
  auto fd = paths::open_library_folder(folder);
  if (!fd) return std::unexpected(paths::library_error_text(folder, fd.error()));
  return std::move(*fd);
}

// Canonical form of a path that exists; the file system's text otherwise.
std::expected<fs::path, std::string> resolve_canonical(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::unexpected(os_error_text(ec.value()));
  return c;
}

// The components of `p` below `base` when `base` is a component-wise prefix of it.
std::optional<std::vector<fs::path>> components_below(const fs::path& p, const fs::path& base) {
  auto pi = p.begin();
  for (auto bi = base.begin(); bi != base.end(); ++bi, ++pi) {
    if (bi->empty()) continue;  // a trailing separator
    if (pi == p.end() || *pi != *bi) return std::nullopt;
  }
  std::vector<fs::path> rest;
  for (; pi != p.end(); ++pi) {
    if (!pi->empty()) rest.push_back(*pi);
  }
  return rest;
}

// Removes the folder `session` of the folder `course` of the library root with all it holds,
// never following a link on the way or inside (common/remove_tree.h).
std::expected<void, std::string> remove_session_folder(const fs::path& root,
                                                       const std::string& course,
                                                       const std::string& session) {
  auto root_folder = marrowby_lib::common::open_base_folder(root);
  if (!root_folder) return std::unexpected(root_folder.error().message());
  const std::string_view levels[] = {course};
  auto course_folder = marrowby_lib::common::open_folder_below(root_folder->get(), levels);
  if (!course_folder) return std::unexpected(course_folder.error().message());
  return marrowby_lib::common::remove_tree(course_folder->get(), session);
}

// A record as the library holds it: a course is its folder and a session its folder, so the names of
// the folders it was read from stand in the reply, whatever its file says (a course folder renamed
// outside the program keeps an old "course"). The file itself is left as it is.
SessionMeta named_by_folders(SessionMeta meta, const fs::path& folder) {
  meta.course = folder.parent_path().filename().string();
  meta.session_id = folder.filename().string();
  return meta;
}

// Takes back the files an import made in the session folder `dir` whose record could not be
// written: only regular files, and never one that `kept` (the record as it stands on disk) names.
void remove_created_files(int dir, const std::vector<std::string>& created,
                          const std::vector<documents::Document>& kept) {
  for (const auto& name : created) {
    const bool named = std::any_of(kept.begin(), kept.end(), [&](const documents::Document& d) {
      return d.original_filename == name || d.pdf_filename == name ||
             (!d.pdf_filename.empty() && library_files::slide_text_name(d.pdf_filename) == name);
    });
    struct stat st {};
    if (named || ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
      continue;
    }
    (void)::unlinkat(dir, name.c_str(), 0);
  }
}

}  // namespace

std::expected<std::vector<std::string>, std::string> list_courses() {
  auto root = paths::root_dir_path();
  if (!root) return std::unexpected(root.error());
  if (!examinable(*root)) return std::vector<std::string>{};
  auto fd = open_root();
  if (!fd) return std::unexpected(fd.error());
  auto names =
      library_files::list_subfolders(fd->get(), {}, {.visible_only = true, .utf8_only = true});
  if (!names) return std::unexpected(names.error().message());
  std::sort(names->begin(), names->end());
  return std::move(*names);
}

std::expected<std::vector<SessionMeta>, std::string> list_sessions(std::string_view course) {
  auto c = paths::validate_component("course", course);
  if (!c) return std::unexpected(c.error());
  auto root_path = paths::root_dir_path();
  if (!root_path) return std::unexpected(root_path.error());
  auto root = marrowby_lib::common::open_base_folder(*root_path);
  if (!root) return std::vector<SessionMeta>{};
  // A course folder that is missing, cannot be examined or is a link lists as empty.
  const std::string_view course_names[] = {*c};
  if (!marrowby_lib::common::status_below(root->get(), course_names))
    return std::vector<SessionMeta>{};
  auto course_dir = marrowby_lib::common::open_folder_below(root->get(), course_names);
  if (!course_dir) {
    if (course_dir.error().kind == Kind::NotFolder) return std::unexpected(os_error_text(ENOTDIR));
    return std::unexpected(course_dir.error().message());
  }
  auto session_ids = library_files::list_subfolders(course_dir->get(), {});
  if (!session_ids) return std::unexpected(session_ids.error().message());
  std::vector<SessionMeta> sessions;
  for (const std::string& session_id : *session_ids) {
    // A session still being put together is not one yet.
    if (session_id.starts_with(kStagingPrefix)) continue;
    const std::string_view file[] = {session_id, kSessionFileName};
    // One record that cannot be read (a link, a FIFO, a device, a folder) hides none of the
    // others; a folder without one is no session and passes unsaid.
    const auto skip = [&](const LibraryFileError& why) {
      KESTROW_LOG_WARN("session", "skipping session {} of course {}: {}: {}", session_id, *c,
                       kSessionFileName, why.message());
    };
    if (auto st = marrowby_lib::common::status_below(course_dir->get(), file); !st) {
      if (st.error().kind != Kind::System) skip(st.error());
      continue;
    }
    auto bytes = marrowby_lib::common::read_file_below(course_dir->get(), file, kNoCap);
    if (!bytes) {
      skip(bytes.error());
      continue;
    }
    auto meta = read_session_meta(*bytes);
    if (meta) sessions.push_back(named_by_folders(std::move(*meta), fs::path(*c) / session_id));
  }
  std::stable_sort(
      sessions.begin(), sessions.end(),
      [](const SessionMeta& a, const SessionMeta& b) { return a.created_at > b.created_at; });
  return sessions;
}

std::expected<SessionMeta, std::string> create_session(
    state::AppState& state, std::string_view course, const std::vector<std::string>& document_paths,
    const std::optional<std::string>& name) {
  auto c = paths::validate_component("course", course);
  if (!c) return std::unexpected(c.error());
  auto root_path = paths::root_dir_path();
  if (!root_path) return std::unexpected(root_path.error());
  if (auto made = make_dirs(*root_path); !made) return std::unexpected(made.error());
  auto root = open_root();
  if (!root) return std::unexpected(root.error());
  const fs::path course_path = *root_path / *c;
  auto course_dir = make_folder_below(root->get(), *c, course_path);
  if (!course_dir) return std::unexpected(course_dir.error());

  // One reading of the clock for every time value of the new session.
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(state.clock->now());
  const marrowby_lib::common::Instant created_at(now.time_since_epoch());
  const std::string date = marrowby_lib::common::format_local_time(created_at, "%Y-%m-%d");
  const std::string raw_id = paths::sanitize(*c) + "_" +
                             marrowby_lib::common::format_local_time(created_at, "%Y-%m-%d_%H%M%S");
  auto session_id = paths::validate_component("session_id", raw_id);
  if (!session_id) return std::unexpected(session_id.error());

  const fs::path folder = course_path / *session_id;
  const auto work = state.activities->begin(state::Activity::documents, folder);
  if (!work) return std::unexpected(std::string(work.refusal()));
  // A new folder, never an existing one: a second session within the same second is refused.
  struct stat existing {};
  if (::fstatat(course_dir->get(), session_id->c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0)
    return std::unexpected(os_error_text(EEXIST));
  // The session is put together in a staging folder and appears under its own name, record and
  // log included, in one rename; a failed or killed creation leaves only the staging folder, with
  // the record of what it holds, which is taken away here or at the next start.
  auto staging = StagingFolder::make(course_dir->get(), *session_id);
  if (!staging) return std::unexpected(std::move(staging.error()));
  const fs::path staging_path = course_path / staging->name();
  auto fail = [&](std::string message) -> std::expected<SessionMeta, std::string> {
    return std::unexpected(std::move(message));
  };
  auto session_dir = open_session_folder(staging_path);
  if (!session_dir) return fail(session_dir.error());

  SessionMeta meta;
  meta.session_id = *session_id;
  meta.course = *c;
  meta.date = date;
  meta.created_at = created_at;
  meta.audio_file = "audio.wav";
  documents::ImportSetup setup;
  setup.before_creating = [&](const std::vector<std::string>& names) {
    return staging->name_files(names);
  };
  meta.documents = documents::import_paths(staging_path, document_paths, 0, setup);
  meta.uuid = generate_uuid_v4(*state.clock);
  meta.name = paths::clean_session_name(name.value_or(std::string()));

  if (auto written = write_meta_at(session_dir->get(), folder, meta); !written)
    return fail(written.error());
  // The name is a literal, so its bytes end in NUL.
  const UniqueFd log(::openat(session_dir->get(), library_files::kEventsFile.data(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!log) return fail(marrowby_lib::common::last_os_error_text());
  if (auto committed = staging->commit(); !committed) return fail(committed.error());

  state.session->set_active(folder);
  state.audio->reset_last_take();
  return meta;
}

std::expected<SessionMeta, std::string> open_session(state::AppState& state,
                                                     std::string_view course,
                                                     std::string_view session_id) {
  auto folder = paths::resolve_session_dir(course, session_id);
  if (!folder) return std::unexpected(folder.error());
  // A course or session folder reached through a link is not a session of the library.
  auto dir = paths::open_library_folder(*folder);
  const std::string_view record[] = {kSessionFileName};
  if (!dir || !marrowby_lib::common::status_below(dir->get(), record)) {
    return std::unexpected(fmt::format("session not found: {}", paths::path_text(*folder)));
  }
  auto meta = read_meta_at(dir->get(), *folder);
  if (!meta) return std::unexpected(meta.error());
  if (meta->uuid.empty()) {
    meta->uuid = generate_uuid_v4(*state.clock);
    // The session opens even where it cannot be written.
    (void)write_meta_at(dir->get(), *folder, *meta);
  }
  state.session->set_active(*folder);
  state.audio->reset_last_take();
  return named_by_folders(std::move(*meta), *folder);
}

std::expected<SessionMeta, std::string> add_documents(
    state::AppState& state, const std::vector<std::string>& document_paths) {
  auto folder = state.session->active();
  if (!folder) return std::unexpected(std::string("no active session"));
  // Registered before the folder is opened: a delete either refuses from here on, or has already
  // removed the folder, which then fails to open.
  const auto work = state.activities->begin(state::Activity::documents, *folder);
  if (!work) return std::unexpected(std::string(work.refusal()));
  auto dir = open_session_folder(*folder);
  if (!dir) return std::unexpected(dir.error());
  auto before = read_meta_at(dir->get(), *folder);
  if (!before) return std::unexpected(before.error());
  std::vector<std::string> created;
  auto added =
      documents::import_paths(*folder, document_paths, before->documents.size(), {}, &created);
  // The record as it is now: the page may have renamed the session while the documents converted.
  auto meta = read_meta_at(dir->get(), *folder);
  if (!meta) {
    remove_created_files(dir->get(), created, before->documents);
    return std::unexpected(meta.error());
  }
  const std::vector<documents::Document> named = meta->documents;
  for (auto& d : added) meta->documents.push_back(std::move(d));
  if (auto written = write_meta_at(dir->get(), *folder, *meta); !written) {
    // No record names the new files: they go, so that a retry finds the names free again.
    remove_created_files(dir->get(), created, named);
    return std::unexpected(written.error());
  }
  return named_by_folders(std::move(*meta), *folder);
}

std::expected<void, std::string> delete_session(state::AppState& state, std::string_view course,
                                                std::string_view session_id) {
  auto folder = paths::resolve_session_dir(course, session_id);
  if (!folder) return std::unexpected(folder.error());
  if (!examinable(*folder)) {
    return std::unexpected(fmt::format("session not found: {}", paths::path_text(*folder)));
  }
  auto target = resolve_canonical(*folder);
  if (!target) return std::unexpected(fmt::format("canonicalize: {}", target.error()));
  auto root = paths::root_dir_path();
  if (!root) return std::unexpected(root.error());
  auto root_canon = resolve_canonical(*root);
  if (!root_canon) return std::unexpected(fmt::format("canonicalize root: {}", root_canon.error()));

  // Only ever a session folder: exactly two levels below the root, never the root or a course.
  auto below = components_below(*target, *root_canon);
  if (!below || below->size() != 2) {
    return std::unexpected(std::string("session path is outside Marrowby root"));
  }
  struct stat st {};
  if (::lstat(folder->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    // A link in place of a session folder: removing its target would delete another session.
    return std::unexpected(
        fmt::format("session folder is a link, not removed: {}", paths::path_text(*folder)));
  }

  // Whether a folder as the state stores it is the one going away: as stored or as resolved.
  auto is_target = [&](const fs::path& stored) {
    std::error_code ec;
    const fs::path canon = fs::weakly_canonical(stored, ec);
    return stored.lexically_normal() == folder->lexically_normal() || (!ec && canon == *target);
  };
  // Nothing recorded may be lost by a click: the folder of a running take, audio import,
  // transcription or document work stays (the session registry refuses in its words). While the
  // deletion's lease is held, whatever would begin in the folder waits, and then finds it gone. The
  // library root stands for work that may write into any session.
  const auto covers = [is_target, root_canon = *root_canon](const fs::path& busy) {
    std::error_code e;
    return is_target(busy) || fs::weakly_canonical(busy, e) == root_canon;
  };
  const auto deletion = state.activities->begin(state::Activity::deletion, *folder, covers);
  if (!deletion) return std::unexpected(std::string(deletion.refusal()));
  const auto active = state.session->active();
  const bool was_active = active && is_target(*active);
  auto removed = remove_session_folder(*root_canon, (*below)[0].string(), (*below)[1].string());
  if (was_active && !examinable(*target)) state.session->clear();
  if (!removed) return std::unexpected(std::move(removed.error()));
  return {};
}

std::optional<std::string> current_session(state::AppState& state) {
  auto active = state.session->active();
  if (!active) return std::nullopt;
  return paths::path_text(*active);
}

}  // namespace marrowby_lib::session
