#pragma once
// The walk over the library's session folders that the highlights and search tools share: the
// course given as an argument (validated) or every course folder in listing order, then every real
// folder of each course in listing order, dot names included. A missing library root is an empty
// library; a missing course folder is skipped.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "library_files/session_files.h"

namespace marrowby_mcp {

struct SessionAt {
  const std::filesystem::path& root;
  const std::string& course;   // the validated or listed course name
  const std::string& session;  // the folder name's raw bytes

  // The files of the session folder, below the root opened now (following a link there).
  marrowby_lib::common::LibraryResult<marrowby_lib::library_files::SessionFiles> files() const {
    return marrowby_lib::library_files::SessionFiles::below_root(root, course, session);
  }
};

// Calls `visit` for each session folder until it returns false. Errors: "no home directory", the
// course's validation text, a listing's I/O error text.
std::expected<void, std::string> for_each_session(
    const std::optional<std::string>& course_arg,
    const std::function<bool(const SessionAt& session)>& visit);

}  // namespace marrowby_mcp
