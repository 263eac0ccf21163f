#pragma once
// The two file-system utilities of the rebuild: the sorted listing of a folder's subfolders and a
// file's modification time in whole seconds. Both only read.
#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/open_below.h"

namespace marrowby_lib::index {

// Names of the real subfolders of `folder` (links to folders are left out), that are UTF-8 and do
// not begin with ".", ascending by bytes. A folder that cannot be looked up (following links) lists
// as empty; a listing that cannot be opened or read fails with the system's text.
std::expected<std::vector<std::string>, std::string> list_subdirs(
    const std::filesystem::path& folder);

// The same for the folder `names` below an open base folder, reached without following any link.
std::expected<std::vector<std::string>, std::string> list_subdirs_below(
    int base, marrowby_lib::common::Names names);

// The file's modification time (following links) in whole seconds since the Unix epoch; nothing
// when it cannot be read or lies before 1970.
std::optional<int64_t> file_mtime_secs(const std::filesystem::path& file);

// The same from a status already read.
std::optional<int64_t> mtime_secs(const struct stat& st);

}  // namespace marrowby_lib::index
