/*
 * Builds new sessions in a marked staging folder and removes what ended runs left behind. A
 * StagingFolder writes its record first, takes further file names, and is renamed into place by
 * commit(); its destructor removes it otherwise. LeftoverSweep::start() records this run, picks
 * the recorded runs that have ended, and may start a thread that walks the root, then the courses,
 * then their session folders. Removal rests on a run token found in a record or a temporary file
 * name, which the EndedRun predicate must accept. The walk and end_run() both rewrite the
 * library's run record under one mutex.
 */
#include "session/leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <kestrow_common/logging.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "common/atomic_file.h"
#include "common/open_below.h"
#include "common/os_error.h"
#include "common/remove_tree.h"
#include "common/run_token.h"
#include "library_files/folders.h"
#include "library_files/names.h"
#include "library_files/run_record.h"
#include "library_files/session_files.h"
#include "paths/paths.h"
#include "session/session_meta.h"

namespace marrowby_lib::session {
namespace {

namespace fs = std::filesystem;
namespace files = marrowby_lib::common;
using files::UniqueFd;
using library_files::kStagingRecordFile;

// The names in an open folder (its own descriptor is left open).
std::vector<std::string> entry_names(int dir) {
  std::vector<std::string> names;
  // Opening "." anew gives a descriptor with its own read position; a dup would share the position
  // with the caller's, and a second listing could then start at the end.
  const int copy = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return names;
  DIR* d = ::fdopendir(copy);
  if (d == nullptr) {
    ::close(copy);
    // fdopendir takes over the descriptor only on success, so it is closed by hand on this path
    // and by closedir on the other.
    return names;
  }
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    // The view points into the buffer of readdir, which the next call may overwrite, so the name
    // is copied here.
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

bool is_regular_file_at(int dir, const std::string& name) {
  struct stat st {};
  // Without following links, a link to a regular file is seen as a link and answers false, as does
  // a name that is gone.
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// The staging record: the run that wrote it, the session id, the files named so far.
struct StagingRecord {
  std::string run;
  std::string session_id;
  std::vector<std::string> files;

  bool names(std::string_view file) const {
    // The record counts as named though it does not list itself; otherwise a folder holding it
    // could never pass the check before removal.
    return file == kStagingRecordFile || std::find(files.begin(), files.end(), file) != files.end();
  }
};

nlohmann::ordered_json staging_record_fields(const StagingRecord& record) {
  nlohmann::ordered_json fields;
  fields["run"] = record.run;
  fields["session_id"] = record.session_id;
  fields["files"] = record.files;
  return fields;
}

// The staging record of the open folder; none when it is missing or not the program's.
std::optional<StagingRecord> read_staging_record(int folder) {
  const auto value = library_files::read_mark(folder, kStagingRecordFile);
  if (!value) return std::nullopt;
  const auto run = value->find("run");
  const auto id = value->find("session_id");
  const auto named = value->find("files");
  if (run == value->end() || id == value->end() || !id->is_string() || named == value->end() ||
      !named->is_array())
    return std::nullopt;
  StagingRecord record{run->get<std::string>(), id->get<std::string>(), {}};
  for (const auto& f : *named) {
    // These names later decide what is deleted in the folder, so one that is not a plain single
    // name voids the whole record, not just that entry.
    if (!f.is_string() || !files::is_single_name(f.get_ref<const std::string&>()))
      return std::nullopt;
    record.files.push_back(f.get<std::string>());
  }
  return record;
}

bool proven(const EndedRun& ended_run, std::string_view run) {
  // An empty predicate narrows the proof to this very run, which is what the destructor of
  // StagingFolder relies on.
  return ended_run ? ended_run(run) : run == files::run_token();
}

// The files of a session folder the program replaces atomically.
bool own_session_file(std::string_view name) {
  return name == library_files::kSessionFile || name == "export.md" || name == "export.json" ||
         name == library_files::kAudioImportJournal ||
         (name.size() > library_files::kSlideTextSuffix.size() &&
          name.ends_with(library_files::kSlideTextSuffix));
}

// The program's own in a session folder whose record reads: the temporary files of its atomic
// replacements there, and a staging record its session kept.
void sweep_session(int course, const std::string& folder, const fs::path& path,
                   const EndedRun& ended_run, const SweepOptions& options,
                   std::vector<fs::path>& removed) {
  const std::string_view names[] = {folder};
  auto session = files::open_folder_below(course, names);
  if (!session) return;
  auto bytes = library_files::SessionFiles(session->get()).read(library_files::kSessionFile);
  // Both a record that cannot be read and one that does not parse end the work here, before
  // anything in the folder is touched.
  if (!bytes || !read_session_meta(*bytes)) return;
  // Runs before the folder is listed, so the loop below sees the folder as this step left it.
  if (options.per_session) options.per_session(session->get(), ended_run);
  for (const auto& name : entry_names(session->get())) {
    bool ours = false;
    if (name == kStagingRecordFile) {
      const auto record = read_staging_record(session->get());
      // The record must name this very folder: one that says "s1" but lies in a folder "s2" proves
      // nothing and stays.
      ours = record && record->session_id == folder && ended_run(record->run);
    } else if (const auto temp = files::parse_temporary_name(name)) {
      // Two proofs are needed: the name the temporary file was to replace is one of the program's,
      // and the run in its name has ended. For ".session.json.tmp-<run>-<n>" the target is
      // session.json.
      ours = own_session_file(temp->target) && ended_run(temp->run);
    }
    if (ours && is_regular_file_at(session->get(), name) &&
        ::unlinkat(session->get(), name.c_str(), 0) == 0)
      removed.push_back(path / name);
  }
}

// The temporary files of the root's own files.
void sweep_root(int root, const fs::path& path, const EndedRun& ended_run,
                std::vector<fs::path>& removed) {
  for (const auto& name : entry_names(root)) {
    const auto temp = files::parse_temporary_name(name);
    // Only temporary files of the two files named here qualify; the files themselves do not parse
    // as temporary names and are passed over.
    if (!temp || !ended_run(temp->run) ||
        (temp->target != library_files::kConfigFile &&
         temp->target != library_files::kRunRecordFile))
      continue;
    if (is_regular_file_at(root, name) && ::unlinkat(root, name.c_str(), 0) == 0)
      removed.push_back(path / name);
  }
}

// The library root, opened (following a link there, as the root may be one).
std::optional<UniqueFd> open_library_root_folder() {
  auto root_path = paths::root_dir_path();
  if (!root_path) return std::nullopt;
  auto root = files::open_base_folder(*root_path);
  if (!root) return std::nullopt;
  return std::move(*root);
}

}  // namespace

std::string staging_folder_name(std::string_view session_id) {
  return std::string(kStagingPrefix) + std::string(session_id);
}

// name_ is made from the member session_id_, as the parameter has been moved from by then; this
// depends on session_id_ being declared before name_.
StagingFolder::StagingFolder(int course_folder, std::string session_id, UniqueFd folder)
    : course_folder_(course_folder),
      session_id_(std::move(session_id)),
      name_(staging_folder_name(session_id_)),
      folder_(std::move(folder)) {}

StagingFolder::StagingFolder(StagingFolder&& other) noexcept
    : course_folder_(other.course_folder_),
      session_id_(std::move(other.session_id_)),
      name_(std::move(other.name_)),
      folder_(std::move(other.folder_)),
      names_(std::move(other.names_)),
      committed_(std::exchange(other.committed_, true)) {}

StagingFolder::~StagingFolder() {
  if (committed_ || !folder_) return;
  // The descriptor is closed first because the removal opens the folder again by name and applies
  // the same proof as a sweep, accepting only this run's token. Files made without being named
  // therefore keep the folder in place.
  folder_.reset();
  if (!remove_staging_folder(course_folder_, name_))
    KESTROW_LOG_WARN("session",
                     "the staging folder {} stays: it holds what its record does not name", name_);
}

std::expected<StagingFolder, std::string> StagingFolder::make(int course_folder,
                                                              std::string session_id) {
  const std::string name = staging_folder_name(session_id);
  // mkdirat fails when the name exists, so a folder left by another maker is never adopted.
  if (::mkdirat(course_folder, name.c_str(), 0777) != 0)
    return std::unexpected(files::last_os_error_text());
  UniqueFd folder(
      ::openat(course_folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) {
    // The text is taken before the clean-up call, which may change errno.
    const std::string why = files::last_os_error_text();
    (void)::unlinkat(course_folder, name.c_str(), AT_REMOVEDIR);
    return std::unexpected(why);
  }
  StagingFolder staging(course_folder, std::move(session_id), std::move(folder));
  // What every session holds; the rest is named as it comes.
  if (auto named = staging.name_files(
          {std::string(library_files::kSessionFile), std::string(library_files::kEventsFile)});
      !named) {
    staging.folder_.reset();
    // No record could be written, so the destructor would find no proof and only log a warning. It
    // is switched off, and the removal below succeeds only on an empty folder.
    staging.committed_ = true;
    (void)::unlinkat(course_folder, name.c_str(), AT_REMOVEDIR);
    return std::unexpected(named.error());
  }
  return staging;
}

std::expected<void, std::string> StagingFolder::name_files(const std::vector<std::string>& names) {
  for (const auto& n : names) {
    if (!files::is_single_name(n)) return std::unexpected(fmt::format("not a file name: {}", n));
    // A repeated name is kept once. When a bad name stops the loop, the ones before it stay in
    // names_ and reach the disk with the next successful write.
    if (std::find(names_.begin(), names_.end(), n) == names_.end()) names_.push_back(n);
  }
  // The whole list is written each time, not just the new names: after session and events files,
  // naming "a.pdf" writes all three.
  const StagingRecord record{std::string(files::run_token()), session_id_, names_};
  auto written =
      library_files::write_mark(folder_.get(), kStagingRecordFile, staging_record_fields(record));
  if (!written) return std::unexpected(written.error().message());
  return {};
}

std::expected<void, std::string> StagingFolder::commit() {
  // Turns ".creating-s1" into "s1" in one step, and fails if "s1" exists. On failure committed_
  // stays false, so the destructor still removes the staging folder.
  if (::renameat2(course_folder_, name_.c_str(), course_folder_, session_id_.c_str(),
                  RENAME_NOREPLACE) != 0)
    return std::unexpected(files::last_os_error_text());
  // Set as soon as the rename has succeeded, since the folder is now a session and nothing after
  // this may lead to its removal.
  committed_ = true;
  (void)::fsync(course_folder_);
  // The folder is the session's now; its record has done its work.
  if (::unlinkat(folder_.get(), kStagingRecordFile.data(), 0) == 0) (void)::fsync(folder_.get());
  folder_.reset();
  return {};
}

bool remove_staging_folder(int course_folder, const std::string& name, const EndedRun& ended_run) {
  if (!name.starts_with(kStagingPrefix)) return false;
  const UniqueFd folder(
      ::openat(course_folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return false;
  const auto record = read_staging_record(folder.get());
  // Name and record must agree: ".creating-s1" needs a record whose session id is "s1", so a
  // folder that was copied or renamed is left alone.
  if (!record || staging_folder_name(record->session_id) != name || !proven(ended_run, record->run))
    return false;
  // Everything in it must be what the record names (or a temporary file of its replacement by
  // the same run), and a regular file; otherwise nothing is touched.
  const auto entries = entry_names(folder.get());
  for (const auto& entry : entries) {
    const auto temp = files::parse_temporary_name(entry);
    // A temporary file passes only when it comes from the run that wrote the record and was to
    // replace a file the record names.
    const bool named =
        record->names(entry) || (temp && temp->run == record->run && record->names(temp->target));
    if (!named || !is_regular_file_at(folder.get(), entry)) return false;
  }
  // The record goes last: until then, what is left is still proven. The folder itself goes only
  // when nothing came into it meanwhile.
  std::vector<std::string> removed_in_order;
  for (const auto& entry : entries) {
    if (entry != kStagingRecordFile) removed_in_order.push_back(entry);
  }
  removed_in_order.emplace_back(kStagingRecordFile);
  if (!files::remove_entries(folder.get(), removed_in_order)) return false;
  // Fails when the folder is not empty, so a file that arrived after the listing keeps it, and the
  // answer is then false.
  return ::unlinkat(course_folder, name.c_str(), AT_REMOVEDIR) == 0;
}

// Every early return leaves complete false, which later keeps the runs from being marked swept;
// paths already removed are still reported.
SweepResult sweep_leftovers(const EndedRun& ended_run, const SweepOptions& options) {
  SweepResult result;
  auto root_path = paths::root_dir_path();
  if (!root_path) return result;
  auto root = files::open_base_folder(*root_path);
  if (!root) return result;
  sweep_root(root->get(), *root_path, ended_run, result.removed);
  auto courses = library_files::list_subfolders(root->get(), {}, {.visible_only = true});
  if (!courses) return result;
  for (const auto& course : *courses) {
    const std::string_view course_names[] = {course};
    auto course_dir = files::open_folder_below(root->get(), course_names);
    if (!course_dir) continue;
    auto folders = library_files::list_subfolders(course_dir->get(), {});
    if (!folders) continue;
    for (const auto& folder : *folders) {
      // Checked between folders only, so one that has been started is finished before the walk
      // ends.
      if (options.stop != nullptr && options.stop->load()) return result;
      if (options.before_each_folder) options.before_each_folder();
      const fs::path path = *root_path / course / folder;
      if (folder.starts_with(kStagingPrefix)) {
        if (remove_staging_folder(course_dir->get(), folder, ended_run))
          result.removed.push_back(path);
        // A staging folder never reaches sweep_session, whether or not it could be removed.
        continue;
      }
      sweep_session(course_dir->get(), folder, path, ended_run, options, result.removed);
    }
  }
  for (const auto& p : result.removed)
    KESTROW_LOG_INFO("session", "removed what an interrupted run left: {}", paths::path_text(p));
  result.complete = true;
  return result;
}

std::unique_ptr<LeftoverSweep> LeftoverSweep::start(SweepOptions options) {
  // The constructor is private, so make_unique could not call it.
  std::unique_ptr<LeftoverSweep> sweep(new LeftoverSweep());
  // The proof of life is held before the token enters the record; in the other order, another
  // program could read the token and take this run for an ended one.
  sweep->live_.emplace(library_files::LiveRun::hold(files::run_token()));
  auto root = open_library_root_folder();
  if (!root) return sweep;
  // An unreadable record counts as empty: there are then no earlier runs and no walk starts.
  auto record = library_files::read_run_record(root->get()).value_or(library_files::RunRecord{});
  // Only the runs that have ended are swept: a record restored from a copy may name runs that are
  // under way, and the record of a run that is itself holds nothing about it.
  std::vector<std::string> earlier;
  bool interrupted = false;
  for (const auto& run : record.runs) {
    if (run.token == files::run_token() ||
        library_files::run_life(run.token) != library_files::RunLife::ended)
      continue;
    earlier.push_back(run.token);
    // One unswept run starts the walk, but the walk covers all ended ones. With A swept and B not,
    // both are in earlier; with A alone, nothing starts.
    interrupted = interrupted || !run.swept;
  }
  if (!record.knows(files::run_token()))
    record.runs.push_back({std::string(files::run_token()), false});
  // A failed write is only logged, and a walk over the earlier runs can still start.
  if (auto written = library_files::write_run_record(root->get(), std::move(record)); !written)
    KESTROW_LOG_WARN("session", "this run is not recorded in the library: {}",
                     written.error().message());
  // The thread keeps a raw pointer to the object, which stays at its address when the unique_ptr
  // is returned; the destructor joins the thread before the object goes.
  if (interrupted)
    sweep->walker_ = std::thread(&LeftoverSweep::walk, sweep.get(), earlier, options);
  return sweep;
}

void LeftoverSweep::walk(std::vector<std::string> earlier, SweepOptions options) {
  try {
    // Replaces any stop flag the caller gave, so that stop() on this object is what ends the walk.
    options.stop = &stop_;
    // Ended at the start, and still proved so as each leftover is looked at.
    const auto ended = [&earlier](std::string_view run) {
      // The run's life is asked again for each leftover, so a token that has come alive since the
      // start is refused.
      return run != files::run_token() &&
             std::find(earlier.begin(), earlier.end(), run) != earlier.end() &&
             library_files::run_life(run) == library_files::RunLife::ended;
    };
    SweepResult result = sweep_leftovers(ended, options);
    // Locked only after the long walk, for the result and the record's rewrite.
    const std::lock_guard lock(mutex_);
    removed_ = std::move(result.removed);
    // After a walk cut short the runs stay unswept, so the next start walks again.
    if (!result.complete || ended_) return;
    // The runs it went over are swept; they stay known, for what it had to leave.
    auto root = open_library_root_folder();
    if (!root) return;
    // Read again rather than carried over from start(), so changes made to the record meanwhile
    // are kept.
    auto record = library_files::read_run_record(root->get());
    if (!record) return;
    for (auto& run : record->runs)
      if (std::find(earlier.begin(), earlier.end(), run.token) != earlier.end()) run.swept = true;
    (void)library_files::write_run_record(root->get(), std::move(*record));
  } catch (const std::exception& e) {
    // Caught here because an exception leaving a thread's function would end the whole program.
    KESTROW_LOG_ERROR("session", "the sweep of what interrupted runs left failed: {}", e.what());
  }
}

std::vector<fs::path> LeftoverSweep::wait() {
  // The test allows a call when no walk was started, or after an earlier join.
  if (walker_.joinable()) walker_.join();
  const std::lock_guard lock(mutex_);
  return removed_;
}

void LeftoverSweep::end_run() {
  stop();
  // Joined before the mutex is taken: the walk locks it at its end, so waiting while holding it
  // would never finish.
  if (walker_.joinable()) walker_.join();
  const std::lock_guard lock(mutex_);
  // A second call finds the run already taken out and leaves the record as it is.
  if (ended_) return;
  ended_ = true;
  auto root = open_library_root_folder();
  if (!root) return;
  auto record = library_files::read_run_record(root->get());
  if (!record) return;
  std::erase_if(record->runs, [](const library_files::RunRecord::Run& run) {
    return run.token == files::run_token();
  });
  (void)library_files::write_run_record(root->get(), std::move(*record));
}

LeftoverSweep::~LeftoverSweep() {
  stop();
  // Destroying a joinable thread would terminate the program. live_ is released only after this
  // body, so the proof of life outlasts the walk.
  if (walker_.joinable()) walker_.join();
}

}  // namespace marrowby_lib::session
