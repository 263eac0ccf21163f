/*
 * Stores a list of program runs as a JSON mark in the library root, and uses file locks to tell
 * which runs are still under way. The record functions go through write_mark and read_mark, which
 * put kWrittenBy in and demand it back. LiveRun::hold locks a file named by the run's token in
 * runs_folder(), and run_life tests that lock from its own open of the file. The record and the
 * lock share nothing but the token.
 */
#include "library_files/run_record.h"

#include <fcntl.h>
#include <kestrow_common/logging.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "common/atomic_file.h"
#include "common/run_token.h"
#include "library_files/names.h"
#include "marrowby_json/json.h"

namespace marrowby_lib::library_files {
namespace {

namespace files = marrowby_lib::common;

// A mark is a few hundred bytes; anything far larger is not one.
constexpr size_t kMarkCap = 64 * 1024;

// A folder at `path` that only this user can enter, made when missing.
bool private_folder(const std::string& path) {
  (void)::mkdir(path.c_str(), 0700);
  struct stat st {};
  // The result of mkdir is ignored because this check decides, whether the folder is new or old.
  // lstat does not follow a link, so a link at `path` is refused. Mode 0700 passes; 0750 fails,
  // since 0750 & 077 is 050.
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
         (st.st_mode & 077) == 0;
}

std::string run_file(const std::string& folder, std::string_view token) {
  return folder + "/" + std::string(token) + ".run";
}

}  // namespace

std::string runs_folder() {
  const std::string uid = std::to_string(::getuid());
  struct stat st {};
  const std::string user_runtime = "/run/user/" + uid;
  if (::lstat(user_runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
      (st.st_mode & 077) == 0) {
    if (const std::string runs = user_runtime + "/marrowby-runs"; private_folder(runs)) return runs;
  }
  const std::string base = "/tmp/marrowby-" + uid;
  // The order matters: `base` must prove private before `runs` is made inside it, because others
  // can write to /tmp.
  if (const std::string runs = base + "/runs"; private_folder(base) && private_folder(runs))
    return runs;
  return {};
}

LiveRun LiveRun::hold(std::string_view token) {
  LiveRun run;
  const std::string folder = runs_folder();
  if (folder.empty() || !files::is_run_token(token)) {
    KESTROW_LOG_WARN("library", "no private runs folder: what this run leaves is not proved live");
    return run;
  }
  // The file is locked before it appears under its name, so that no one ever finds it unheld
  // while the run runs (and takes it for an ended one's).
  const std::string path = run_file(folder, token);
  const std::string staged = path + ".new";
  // The lock belongs to the open file, not to its name, so it survives the rename below. The
  // descriptor must stay open for as long as the run is to count as live.
  files::UniqueFd fd(
      ::open(staged.c_str(), O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 ||
      ::rename(staged.c_str(), path.c_str()) != 0) {
    KESTROW_LOG_WARN("library", "this run cannot prove itself live ({}): {}", path,
                     std::strerror(errno));
    if (fd) (void)::unlink(staged.c_str());
    return run;
  }
  run.fd_ = std::move(fd);
  run.path_ = path;
  return run;
}

LiveRun::~LiveRun() {
  // The file goes while it is still held: no one finds it unheld under its name.
  if (fd_ && !path_.empty()) (void)::unlink(path_.c_str());
}

RunLife run_life(std::string_view token) {
  const std::string folder = runs_folder();
  if (folder.empty() || !files::is_run_token(token)) return RunLife::unknown;
  const std::string path = run_file(folder, token);
  // O_NONBLOCK keeps the open from waiting should the path be a FIFO; O_NOFOLLOW makes a link
  // fail, which gives unknown.
  const files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  // Only a missing file means ended; another failure, such as a refused permission, proves
  // nothing.
  if (!fd) return errno == ENOENT ? RunLife::ended : RunLife::unknown;
  // A shared lock is refused while hold()'s exclusive one stands, yet two callers asking at once
  // do not take each other for the live run.
  if (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0)
    return errno == EWOULDBLOCK ? RunLife::live : RunLife::unknown;
  // An ended run's file (it was killed): it proves nothing any more.
  (void)::unlink(path.c_str());
  return RunLife::ended;
}

std::optional<nlohmann::json> read_mark(int folder, std::string_view name) {
  const std::string_view names[] = {name};
  auto file = files::open_file_below(folder, names);
  if (!file) return std::nullopt;
  auto bytes = files::read_all(file->get(), kMarkCap);
  if (!bytes) return std::nullopt;
  auto value = marrowby_json::parse(*bytes);
  if (!value || !value->is_object()) return std::nullopt;
  const auto by = value->find("written_by");
  if (by == value->end() || !by->is_string() || by->get_ref<const std::string&>() != kWrittenBy)
    return std::nullopt;
  const auto run = value->find("run");
  // "run" may be absent, as it is in the run record, but one that is present must be a run token
  // or the whole mark is refused.
  if (run != value->end() &&
      (!run->is_string() || !files::is_run_token(run->get_ref<const std::string&>())))
    return std::nullopt;
  return std::move(*value);
}

files::LibraryResult<void> write_mark(int folder, std::string_view name,
                                      const nlohmann::ordered_json& fields) {
  nlohmann::ordered_json value;
  value["written_by"] = kWrittenBy;
  // `fields` must not bring its own "written_by": it would replace kWrittenBy, and read_mark would
  // then refuse the mark.
  for (const auto& [key, field] : fields.items()) value[key] = field;
  return files::write_file_atomic_at(folder, name, marrowby_json::dump_pretty(value));
}

bool RunRecord::knows(std::string_view token) const {
  return std::any_of(runs.begin(), runs.end(), [&](const Run& r) { return r.token == token; });
}

bool RunRecord::has_unswept() const {
  return std::any_of(runs.begin(), runs.end(), [](const Run& r) { return !r.swept; });
}

std::optional<RunRecord> read_run_record(int root) {
  const auto value = read_mark(root, kRunRecordFile);
  if (!value) return std::nullopt;
  const auto runs = value->find("runs");
  if (runs == value->end() || !runs->is_array()) return std::nullopt;
  RunRecord record;
  for (const auto& run : *runs) {
    // One malformed entry rejects the whole record, so a caller does not get a partial list as if
    // it were complete.
    if (!run.is_object()) return std::nullopt;
    const auto token = run.find("run");
    const auto swept = run.find("swept");
    if (token == run.end() || !token->is_string() || swept == run.end() || !swept->is_boolean() ||
        !files::is_run_token(token->get_ref<const std::string&>()))
      return std::nullopt;
    record.runs.push_back({token->get<std::string>(), swept->get<bool>()});
  }
  return record;
}

files::LibraryResult<void> write_run_record(int root, RunRecord record) {
  // The oldest swept runs go first, then the oldest of the others.
  while (record.runs.size() > kMaxRecordedRuns) {
    // Age is position: the front of the list counts as oldest, so new runs belong at the end. With
    // 33 runs of which only the one at index 5 is swept, that one goes; with none swept, index 0
    // goes.
    auto oldest = std::find_if(record.runs.begin(), record.runs.end(),
                               [](const RunRecord::Run& r) { return r.swept; });
    record.runs.erase(oldest != record.runs.end() ? oldest : record.runs.begin());
  }
  nlohmann::ordered_json fields;
  fields["runs"] = nlohmann::ordered_json::array();
  for (const auto& run : record.runs)
    fields["runs"].push_back(nlohmann::ordered_json{{"run", run.token}, {"swept", run.swept}});
  return write_mark(root, kRunRecordFile, fields);
}

}  // namespace marrowby_lib::library_files
