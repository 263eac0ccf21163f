#include "session/session_ops.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "common/atomic_file.h"
#include "common/clock.h"
#include "common/os_error.h"
#include "common/file_read.h"
#include "documents/import.h"
#include "marrowby_json/utf8.h"
#include "paths/paths.h"
#include "session/uuid.h"

namespace marrowby_lib::session {
namespace {

namespace fs = std::filesystem;
using marrowby_common::os_error_text;

bool examinable(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

struct Entry {
  fs::path path;
  bool is_dir;  // a folder itself, not a link to one
};

std::expected<std::vector<Entry>, std::string> list_folder(const fs::path& dir) {
  std::vector<Entry> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(os_error_text(ec.value()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::file_status st = it->symlink_status(ec);
    if (ec) return std::unexpected(os_error_text(ec.value()));
    out.push_back(Entry{it->path(), fs::is_directory(st)});
  }
  if (ec) return std::unexpected(os_error_text(ec.value()));
  return out;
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

std::expected<SessionMeta, std::string> read_meta_file(const fs::path& folder) {
  auto bytes = marrowby_common::read_whole_file(folder / std::string(kSessionFile));
  if (!bytes) return std::unexpected(bytes.error().message);
  return read_session_meta(*bytes);
}

std::expected<void, std::string> write_meta_file(const fs::path& folder, const SessionMeta& meta) {
  return marrowby_common::write_file_atomic(folder / std::string(kSessionFile),
                                            to_pretty_bytes(meta));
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

}  // namespace

std::expected<std::vector<std::string>, std::string> list_courses() {
  auto root = paths::root_dir_path();
  if (!root) return std::unexpected(root.error());
  if (!examinable(*root)) return std::vector<std::string>{};
  auto entries = list_folder(*root);
  if (!entries) return std::unexpected(entries.error());
  std::vector<std::string> names;
  for (const auto& e : *entries) {
    if (!e.is_dir) continue;
    const std::string name = e.path.filename().native();
    if (!marrowby_json::utf8::is_valid_utf8(name) || name.starts_with(".")) continue;
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::expected<std::vector<SessionMeta>, std::string> list_sessions(std::string_view course) {
  auto c = paths::validate_component("course", course);
  if (!c) return std::unexpected(c.error());
  auto root = paths::root_dir_path();
  if (!root) return std::unexpected(root.error());
  const fs::path course_dir = *root / *c;
  if (!examinable(course_dir)) return std::vector<SessionMeta>{};
  auto entries = list_folder(course_dir);
  if (!entries) return std::unexpected(entries.error());
  std::vector<SessionMeta> sessions;
  for (const auto& e : *entries) {
    if (!e.is_dir) continue;
    const fs::path file = e.path / std::string(kSessionFile);
    if (!examinable(file)) continue;
    auto bytes = marrowby_common::read_whole_file(file);
    if (!bytes) return std::unexpected(bytes.error().message);
    auto meta = read_session_meta(*bytes);
    if (meta) sessions.push_back(std::move(*meta));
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
  auto root = paths::root_dir_path();
  if (!root) return std::unexpected(root.error());
  const fs::path course_dir = *root / *c;
  if (auto made = make_dirs(course_dir); !made) return std::unexpected(made.error());

  // One reading of the clock for every time value of the new session.
  const auto now =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(marrowby_common::clock().now());
  const marrowby_common::Instant created_at(now.time_since_epoch());
  const std::string date = marrowby_common::format_local_time(created_at, "%Y-%m-%d");
  const std::string raw_id =
      paths::sanitize(*c) + "_" + marrowby_common::format_local_time(created_at, "%Y-%m-%d_%H%M%S");
  auto session_id = paths::validate_component("session_id", raw_id);
  if (!session_id) return std::unexpected(session_id.error());

  const fs::path folder = course_dir / *session_id;
  // A new folder, never an existing one: a second session within the same second is refused.
  if (::mkdir(folder.c_str(), 0777) != 0)
    return std::unexpected(marrowby_common::last_os_error_text());

  SessionMeta meta;
  meta.session_id = *session_id;
  meta.course = *c;
  meta.date = date;
  meta.created_at = created_at;
  meta.audio_file = "audio.wav";
  meta.documents = documents::import_paths(folder, document_paths, 0);
  meta.uuid = generate_uuid_v4();
  meta.name = paths::clean_session_name(name.value_or(std::string()));

  if (auto written = write_meta_file(folder, meta); !written)
    return std::unexpected(written.error());
  const fs::path log = folder / "events.jsonl";
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(marrowby_common::last_os_error_text());
  ::close(fd);

  state.session->set_active(folder);
  state.audio->reset_last_take();
  return meta;
}

std::expected<SessionMeta, std::string> open_session(state::AppState& state, std::string_view course,
                                                     std::string_view session_id) {
  auto folder = paths::resolve_session_dir(course, session_id);
  if (!folder) return std::unexpected(folder.error());
  if (!examinable(*folder / std::string(kSessionFile))) {
    return std::unexpected(fmt::format("session not found: {}", paths::path_text(*folder)));
  }
  auto meta = read_meta_file(*folder);
  if (!meta) return std::unexpected(meta.error());
  if (meta->uuid.empty()) {
    meta->uuid = generate_uuid_v4();
    (void)write_meta_file(*folder, *meta);  // the session opens even where it cannot be written
  }
  state.session->set_active(*folder);
  state.audio->reset_last_take();
  return meta;
}

std::expected<SessionMeta, std::string> add_documents(
    state::AppState& state, const std::vector<std::string>& document_paths) {
  auto folder = state.session->active();
  if (!folder) return std::unexpected(std::string("no active session"));
  auto meta = read_meta_file(*folder);
  if (!meta) return std::unexpected(meta.error());
  auto added = documents::import_paths(*folder, document_paths, meta->documents.size());
  for (auto& d : added) meta->documents.push_back(std::move(d));
  if (auto written = write_meta_file(*folder, *meta); !written)
    return std::unexpected(written.error());
  return meta;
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
  // Nothing recorded may be lost by a click: the folder of a running take or audio import stays.
  // The recorder's lock is held through the removal, so neither can begin on it meanwhile.
  std::lock_guard audio_lock(state.audio->mutex);
  if (state.audio->recording_in && is_target(*state.audio->recording_in))
    return std::unexpected(std::string(kDeleteWhileRecordingMessage));
  for (const auto& importing : state.audio->imports)
    if (is_target(importing)) return std::unexpected(std::string(kDeleteWhileImportingMessage));

  const auto active = state.session->active();
  const bool was_active = active && is_target(*active);

  std::error_code ec;
  fs::remove_all(*target, ec);
  if (was_active && !examinable(*target)) state.session->clear();
  if (ec) return std::unexpected(os_error_text(ec.value()));
  return {};
}

std::optional<std::string> current_session(state::AppState& state) {
  auto active = state.session->active();
  if (!active) return std::nullopt;
  return paths::path_text(*active);
}

}  // namespace marrowby_lib::session
