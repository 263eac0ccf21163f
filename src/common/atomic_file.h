#pragma once
// Whole-file replacement that a crash can never leave half-written: the bytes go to a temporary file
// beside the target, are flushed to disk, and the temporary file is renamed over the target. Readers see
// either the old content or the new, never a truncated file. An existing target keeps its permission bits;
// a new one is created with 0666 reduced by the process's file-creation mask.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace marrowby_common {

// Errors carry the file system's text ("Permission denied (os error 13)").
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& target,
                                                   std::string_view bytes);

}  // namespace marrowby_common
