#include "session/leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <kestrow_common/logging.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "common/open_below.h"
#include "common/unique_fd.h"
#include "library_files/folders.h"
#include "library_files/names.h"
#include "library_files/session_files.h"
#include "paths/paths.h"
#include "session/session_meta.h"

namespace marrowby_lib::session {
namespace {

namespace fs = std::filesystem;
using marrowby_lib::common::UniqueFd;

// The names in an open folder (its own descriptor is left open).
std::vector<std::string> entry_names(int dir) {
  std::vector<std::string> names;
  const int copy = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return names;
  DIR* d = ::fdopendir(copy);
  if (d == nullptr) {
    ::close(copy);
    return names;
  }
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

bool is_regular_file_at(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// Everything inside the open folder `dir`, folders below it included; links are removed as links.
void empty_folder(int dir) {
  for (const auto& name : entry_names(dir)) {
    if (::unlinkat(dir, name.c_str(), 0) == 0) continue;
    const UniqueFd sub(
        ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) continue;
    empty_folder(sub.get());
    (void)::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
  }
}

// The process of an atomic replacement's temporary name ".<name>.tmp-<pid>-<n>"; 0 when the name
// is not one.
pid_t temporary_file_owner(std::string_view name) {
  if (!name.starts_with(".")) return 0;
  const size_t tmp = name.rfind(".tmp-");
  if (tmp == std::string_view::npos || tmp < 2) return 0;
  const std::string_view rest = name.substr(tmp + 5);
  const size_t dash = rest.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == rest.size()) return 0;
  pid_t pid = 0;
  const auto pid_text = rest.substr(0, dash);
  if (auto r = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
      r.ec != std::errc() || r.ptr != pid_text.data() + pid_text.size() || pid <= 0) {
    return 0;
  }
  const auto counter = rest.substr(dash + 1);
  if (counter.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  return pid;
}

bool process_is_gone(pid_t pid) {
  return pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Whether the session's record names `name` as its audio (read only when it is asked).
bool record_names_audio(int session, std::string_view name) {
  auto bytes = library_files::SessionFiles(session).read(library_files::kSessionFile);
  if (!bytes) return false;
  auto meta = read_session_meta(*bytes);
  return meta && meta->audio_file == name;
}

void sweep_session(int session, const fs::path& path, std::vector<fs::path>& removed) {
  for (const auto& name : entry_names(session)) {
    const bool scratch = name == kAudioImportScratch && !record_names_audio(session, name);
    const pid_t owner = temporary_file_owner(name);
    if (!scratch && !(owner != 0 && process_is_gone(owner))) continue;
    if (!is_regular_file_at(session, name)) continue;
    if (::unlinkat(session, name.c_str(), 0) == 0) removed.push_back(path / name);
  }
}

}  // namespace

std::string staging_folder_name(std::string_view session_id) {
  return std::string(kStagingPrefix) + std::string(session_id);
}

void remove_staging_folder(int course_dir, const std::string& name) {
  {
    const UniqueFd dir(
        ::openat(course_dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return;
    empty_folder(dir.get());
  }
  (void)::unlinkat(course_dir, name.c_str(), AT_REMOVEDIR);
}

std::vector<fs::path> sweep_leftovers() {
  std::vector<fs::path> removed;
  auto root_path = paths::root_dir_path();
  if (!root_path) return removed;
  auto root = marrowby_lib::common::open_base_folder(*root_path);
  if (!root) return removed;
  auto courses = library_files::list_subfolders(root->get(), {}, {.visible_only = true});
  if (!courses) return removed;
  for (const auto& course : *courses) {
    const std::string_view course_names[] = {course};
    auto course_dir = marrowby_lib::common::open_folder_below(root->get(), course_names);
    if (!course_dir) continue;
    auto folders = library_files::list_subfolders(course_dir->get(), {});
    if (!folders) continue;
    for (const auto& folder : *folders) {
      const fs::path path = *root_path / course / folder;
      if (folder.starts_with(kStagingPrefix)) {
        remove_staging_folder(course_dir->get(), folder);
        removed.push_back(path);
        continue;
      }
      const std::string_view names[] = {folder};
      auto session = marrowby_lib::common::open_folder_below(course_dir->get(), names);
      if (session) sweep_session(session->get(), path, removed);
    }
  }
  for (const auto& p : removed)
    KESTROW_LOG_INFO("session", "removed what an interrupted operation left: {}",
                     paths::path_text(p));
  return removed;
}

}  // namespace marrowby_lib::session
