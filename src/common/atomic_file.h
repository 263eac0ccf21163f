#pragma once
// Whole-file replacement that a crash can never leave half-written: the bytes go to a temporary
// file beside the target, are flushed to disk, and the temporary file is renamed over the target.
// Readers see either the old content or the new, never a truncated file. An existing target keeps
// its permission bits; a new one is created with 0666 reduced by the process's file-creation mask.
// The temporary file is named ".<name>.tmp-<run>-<n>": the target's name, this run's token
// (common/run_token.h) and a count, so that one an interrupted run leaves can be proven its.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/open_below.h"

namespace marrowby_lib::common {

// Errors carry the file system's text ("Permission denied (os error 13)").
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& target,
                                                   std::string_view bytes);

// The same for the file `name` directly inside the open folder `dir`, for files of the library: the
// temporary file is created there without following links, and a target that is a symbolic link
// is refused (Kind::Link) rather than replaced, so nothing outside the folder is ever touched.
LibraryResult<void> write_file_atomic_at(int dir, std::string_view name, std::string_view bytes);

// A temporary file's name as the replacement above writes it: the target's name and the run.
// None for every other name, the form of earlier versions (".<name>.tmp-<process id>-<n>")
// among them, which cannot be told from a name anyone may give a file.
struct TemporaryName {
  std::string_view target;
  std::string_view run;
};
std::optional<TemporaryName> parse_temporary_name(std::string_view name);

}  // namespace marrowby_lib::common
