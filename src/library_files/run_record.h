#pragma once
// The library's record of the runs of the program that may have left work under way
// (kRunRecordFile in the library root): each run's token (common/run_token.h), and whether the
// start-up sweep has been over the library since that run ended. A run puts its token in at its
// start and takes it out again when it ends with nothing under way, so the record holds the runs
// that were interrupted. What a leftover's mark names as its run is the program's own only when
// this record knows that run: a name or a mark alone proves nothing.
//
// The file is JSON: {"written_by":"Marrowby","runs":[{"run":"<16 hex digits>","swept":false}]}.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/open_below.h"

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

}  // namespace marrowby_lib::library_files
