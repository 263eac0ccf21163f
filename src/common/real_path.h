#pragma once
// Real paths, and whether one lies in a folder: what a path names once links, "." and ".." are
// resolved, so that no spelling of a path reaches past a folder it seems to be in.
#include <expected>
#include <filesystem>
#include <string>

namespace marrowby_lib::common {

// The real path of `path`: absolute, with every link, "." and ".." resolved; else the system's
// words for why it does not resolve (a path holding a NUL byte names nothing).
std::expected<std::filesystem::path, std::string> real_path(const std::string& path);

// Whether `target` is `folder` or lies below it, whole components compared (both real paths).
bool lies_within(const std::filesystem::path& target, const std::filesystem::path& folder);

}  // namespace marrowby_lib::common
