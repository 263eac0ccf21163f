#pragma once
// The library's record of the runs of the program that may have left work under way
// (kRunRecordFile in the library root): each run's token (common/run_token.h), and whether the
// start-up sweep has been over the library since that run ended. A run puts its token in at its
// start and takes it out again when it ends with nothing under way, so the record holds the runs
// that were interrupted. What a leftover's mark names as its run is the program's own only when
// this record knows that run: a name or a mark alone proves nothing.
//
// The file is JSON: {"written_by":"Marrowby","runs":[{"run":"<16 hex digits>","swept":false}]}.
//
// The record says which runs may have left work; it never says which of them still run: a copy of
// the library (a restore from a backup, a second computer's) carries the runs of its moment. That
// a run still runs is proved by the run itself: it holds a lock on a file named by its token in a
// folder of the user's outside the library (LiveRun), which the system lets go of however the run
// ends. Only a run that the record knows and that holds no such lock has ended.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/open_below.h"
#include "common/unique_fd.h"

namespace marrowby_lib::library_files {

// A mark file of the program's (this record, a staging record, an audio import's journal) in the
// open folder: a JSON object of at most 64 KiB, whose first member "written_by" is kWrittenBy,
// and whose "run" (where the mark has one) is a run token. None when it is missing, a link or a
// special file, or anything else.
std::optional<nlohmann::json> read_mark(int folder, std::string_view name);
// Replaces the mark `name` of the open folder atomically: "written_by" first, then `fields`.
marrowby_lib::common::LibraryResult<void> write_mark(int folder, std::string_view name,
                                                     const nlohmann::ordered_json& fields);

struct RunRecord {
  struct Run {
    std::string token;
    bool swept = false;  // the sweep has been over the whole library since it ended
    bool operator==(const Run&) const = default;
  };
  std::vector<Run> runs;

  bool knows(std::string_view token) const;
  // Whether a run is waiting for the sweep.
  bool has_unswept() const;
  bool operator==(const RunRecord&) const = default;
};

// How many runs the record keeps: an interrupted run beyond that many is forgotten, the oldest
// swept first, and what it left is then no longer proven the program's own.
inline constexpr size_t kMaxRecordedRuns = 32;

// The record in the open library root; none when it is missing, cannot be read, or is not the
// program's (no "written_by", a run that is no token): then no leftover is proven.
std::optional<RunRecord> read_run_record(int root);
// Replaces it (atomically), keeping at most kMaxRecordedRuns runs.
marrowby_lib::common::LibraryResult<void> write_run_record(int root, RunRecord record);

// The proof that this run runs: the lock on its file in the runs folder, held from hold() until
// it goes (the file goes with it).
class LiveRun {
 public:
  // Holds the lock for `token`; holds nothing (said in the log) when the runs folder cannot be had.
  static LiveRun hold(std::string_view token);
  LiveRun(LiveRun&&) noexcept = default;
  LiveRun& operator=(LiveRun&&) = delete;
  ~LiveRun();
  bool held() const { return static_cast<bool>(fd_); }

 private:
  LiveRun() = default;
  marrowby_lib::common::UniqueFd fd_;
  std::string path_;
};

enum class RunLife {
  live,     // its file is locked: the run is under way
  ended,    // no file, or one nobody holds
  unknown,  // the runs folder cannot be had: nothing is proved
};
// What became of the run `token`. A file nobody holds any more is taken away.
RunLife run_life(std::string_view token);

// The runs folder: a folder of this user's only, outside any library, that names no one else's
// runs ("marrowby-runs" in /run/user/<uid>, else "/tmp/marrowby-<uid>/runs"); empty when none can
// be made safe. It does not depend on the environment, so that every program of the user finds
// the same folder.
std::string runs_folder();

}  // namespace marrowby_lib::library_files
