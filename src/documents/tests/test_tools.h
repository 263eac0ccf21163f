#pragma once
// Helpers of the document tests: an environment variable set for a scope, executable scripts, a
// check that no child process is left unreaped, and the converter-missing message.
#include <stdlib.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

#include "testing/fixtures.h"

namespace marrowby_lib::documents::testing {

using ScopedEnv = marrowby_lib::testing::ScopedEnv;

// The message of a conversion that found no office converter.
inline const std::string kNotFound =
    "LibreOffice not found. Install from https://www.libreoffice.org/download/ (free) to convert "
    "PowerPoint/Keynote/ODP slides to PDF, or export to PDF first and re-upload.";

inline std::filesystem::path write_script(const std::filesystem::path& p, const std::string& body) {
  marrowby_lib::testing::write_file(p, "#!/bin/sh\n" + body);
  std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  return p;
}

inline bool no_children_left() {
  int status = 0;
  return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

}  // namespace marrowby_lib::documents::testing
