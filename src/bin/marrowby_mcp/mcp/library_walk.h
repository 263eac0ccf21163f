#pragma once
// The walk over the library's session folders that the reading, highlights and search tools
// share: the course given as an argument (validated) or every course folder in listing order, then
// the session folders of each course in listing order (by `rule`), but for a folder that is no
// session for its record (a "session.json" that is a link or a FIFO: SessionFiles::record_refused), which
// the window does not list either. A missing library root is an empty library; a missing course
// folder is skipped.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "library_files/session_files.h"

namespace marrowby_mcp {

// Which folders of a course are its sessions: every real folder (dot names and names that are not
// UTF-8 included), or those the index walk takes (real folders with UTF-8 names not beginning with
// "."), which the search tools' scans keep to so that they and the index agree on what a session is.
enum class SessionRule { EveryFolder, Indexed };

struct SessionAt {
  const std::filesystem::path& root;
  int root_folder;             // the root, opened once for the walk
  int course_folder;           // the course folder, opened once for its sessions
  const std::string& course;   // the validated or listed course name
  const std::string& session;  // the folder name's raw bytes

  // The files of the session folder, below the open root.
  marrowby_lib::common::LibraryResult<marrowby_lib::library_files::SessionFiles> files() const {
    return marrowby_lib::library_files::SessionFiles(root_folder, course, session);
  }
};

// Calls `visit` for each session folder until it returns false. Errors: "no home directory", the
// course's validation text, a listing's I/O error text. Before each session it asks whether the
// running call was cancelled (call_context.h), and then stops with an error whose text nobody reads.
std::expected<void, std::string> for_each_session(
    const std::optional<std::string>& course_arg,
    const std::function<bool(const SessionAt& session)>& visit,
    SessionRule rule = SessionRule::EveryFolder);

// The same for the one course `course` of the root at `root` (listed or validated): nothing when
// its entry is missing or a link. `root_folder` is the root opened for the walk, opened here when
// it is not yet. Returns false once `visit` did.
std::expected<bool, std::string> for_each_session_in(
    const std::filesystem::path& root, std::optional<marrowby_lib::common::UniqueFd>& root_folder,
    const std::string& course, const std::function<bool(const SessionAt& session)>& visit,
    SessionRule rule = SessionRule::EveryFolder);

}  // namespace marrowby_mcp
