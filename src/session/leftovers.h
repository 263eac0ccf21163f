#pragma once
// What an interrupted run of this program can leave in the library, the marks that prove it the
// program's own, and the sweep that takes it away. The course and session folders are the user's:
// a name alone proves nothing, so only what carries a mark this program wrote itself, naming a run
// that the library's run record (library_files/run_record.h) knows and that has ended, is touched:
// - a staging folder ".creating-<session id>" in which a new session is put together, when it holds
//   its staging record (of an ended run, naming that session id) and nothing but the files that
//   record names (and the temporary files of their atomic replacement): those files, the record
//   and the folder go, nothing else, never below a folder;
// - in a session folder whose record (session.json) reads, the temporary file of an atomic
//   replacement of one of the program's own files there (".session.json.tmp-<run>-<n>", and of
//   export.md, export.json, a slide-text file, an audio import's journal), and a staging record
//   left after its session appeared; and what an audio import left there, which the start-up
//   finishes or undoes (audio/import/import_journal.h). A session whose record cannot be read
//   (missing, being written, damaged) is left whole;
// - in the library root, the temporary files of the transcription setting and of the run record.
// Only regular files are removed, and links are never followed. The temporary files of earlier
// versions (".<name>.tmp-<process id>-<n>"), and an audio import's scratch file that no journal
// names, carry no such mark and stay.
#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "library_files/run_record.h"

namespace marrowby_lib::session {

inline constexpr std::string_view kStagingPrefix = ".creating-";

std::string staging_folder_name(std::string_view session_id);

// Whether a run, named by its token, is one of this program's that has ended.
using EndedRun = std::function<bool(std::string_view run)>;

// A new session being put together in the staging folder ".creating-<session id>" of a course
// folder, under a record that names this run, the session id and every file made in it before it
// is made; it appears under its own name in one rename. Whatever way its maker is left, the
// folder goes with what the record names, unless it was committed.
class StagingFolder {
 public:
  // Makes the folder (never an existing one) and its record inside the open course folder.
  static std::expected<StagingFolder, std::string> make(int course_folder, std::string session_id);
  StagingFolder(StagingFolder&&) noexcept;
  StagingFolder& operator=(StagingFolder&&) = delete;
  ~StagingFolder();

  const std::string& name() const { return name_; }
  // Names files before they are made in the folder (the record is written again).
  std::expected<void, std::string> name_files(const std::vector<std::string>& names);
  // The session appears under its id (an existing folder of that name is never replaced); the
  // record then goes.
  std::expected<void, std::string> commit();

 private:
  StagingFolder(int course_folder, std::string session_id, marrowby_lib::common::UniqueFd folder);
  int course_folder_;
  std::string session_id_;
  std::string name_;
  marrowby_lib::common::UniqueFd folder_;
  std::vector<std::string> names_;
  bool committed_ = false;
};

// Removes the staging folder `name` of the open course folder when it is provably the program's:
// its record is of a run `ended_run` accepts (or of this very run when `ended_run` is empty) and
// names the folder's session id, and the folder holds nothing the record does not name. Answers
// whether it went.
bool remove_staging_folder(int course_folder, const std::string& name,
                           const EndedRun& ended_run = {});

struct SweepOptions {
  // Runs for every session folder whose record reads, with the proof of ended runs (the audio
  // import's repair).
  std::function<void(int session_folder, const EndedRun& ended_run)> per_session;
  // For tests: runs before each folder of a course is looked at (a test holds the walk there).
  std::function<void()> before_each_folder;
  // Ends the walk early when set (between folders).
  const std::atomic<bool>* stop = nullptr;
};

// One walk over the library root that takes away what the runs `ended_run` (which must be given)
// accepts left, as the header above says. Answers the paths it removed (each also said in the log), and whether it
// went over the whole library.
struct SweepResult {
  std::vector<std::filesystem::path> removed;
  bool complete = false;
};
SweepResult sweep_leftovers(const EndedRun& ended_run, const SweepOptions& options = {});

// The sweep as the program runs it: at the start, this run goes into the library's run record and
// holds the proof that it runs (library_files::LiveRun) until the sweep goes; and only when an
// earlier run is there that has ended (it holds no such proof, whatever the record says) and that
// the sweep has not been over since (it was interrupted), the sweep walks the library on a thread
// of its own; the start never waits for it. A run still under way (another program's, found in a
// library restored from a copy) is never taken for an ended one: nothing of it is touched, and it
// is not marked swept. When the run ends with nothing under way, end_run() takes it out of the
// record again. A run that is killed stays in the record, and so does an earlier one whose walk
// was cut short.
class LeftoverSweep {
 public:
  static std::unique_ptr<LeftoverSweep> start(SweepOptions options = {});
  ~LeftoverSweep();  // stops the walk at the next folder and waits for it; the run stays recorded
  LeftoverSweep(const LeftoverSweep&) = delete;
  LeftoverSweep& operator=(const LeftoverSweep&) = delete;

  // Whether a walk was started.
  bool walking() const { return walker_.joinable(); }
  // Asks the walk to end before the next folder (it then has not gone over the whole library).
  void stop() { stop_ = true; }
  // Waits until the walk has ended; what it removed.
  std::vector<std::filesystem::path> wait();
  // This run ends with nothing under way: the walk is stopped and waited for, and the run goes out
  // of the record (the earlier runs are marked swept when the walk went over the whole library).
  void end_run();

 private:
  LeftoverSweep() = default;
  void walk(std::vector<std::string> earlier, SweepOptions options);

  std::optional<library_files::LiveRun> live_;
  std::atomic<bool> stop_{false};
  std::thread walker_;
  std::mutex mutex_;  // guards the two below, and the writes of the record
  std::vector<std::filesystem::path> removed_;
  bool ended_ = false;
};

}  // namespace marrowby_lib::session
