/*
 * Turns a request path into an open descriptor: a lexical split into names below the library root,
 * then a descent by those names from the opened root. Failures are folded into two answers.
 */
#include "shell/library_asset.h"

#include <cerrno>
#include <filesystem>
#include <string_view>
#include <vector>

#include "common/open_below.h"

namespace marrowby_lib::shell {

std::expected<marrowby_lib::common::UniqueFd, AssetOpenError> open_library_asset(
    const std::string& path, const std::string& home) {
  namespace fs = std::filesystem;
  using Kind = marrowby_lib::common::LibraryFileError::Kind;
  const fs::path root = fs::path(home) / "Marrowby";
  // The names below the root, compared lexically: nothing is resolved.
  if (!fs::path(path).is_absolute()) return std::unexpected(AssetOpenError::not_found);
  const auto names = marrowby_lib::common::names_below(root, path);
  // An empty list leaves no file name to open.
  if (!names || names->empty()) return std::unexpected(AssetOpenError::not_found);

  auto base = marrowby_lib::common::open_base_folder(root);
  if (!base) return std::unexpected(AssetOpenError::not_found);
  // The views point into `names`, which must stay alive until the open returns.
  const std::vector<std::string_view> views(names->begin(), names->end());
  auto file = marrowby_lib::common::open_file_below(base->get(), views);
  if (file) return std::move(*file);
  const auto& e = file.error();
  // A permission error such as EACCES gives not_readable; ENOENT, or any error whose kind is not
  // System, gives not_found.
  const bool refused_by_system = e.kind == Kind::System && e.os_errno != ENOENT &&
                                 e.os_errno != ENOTDIR && e.os_errno != EISDIR;
  return std::unexpected(refused_by_system ? AssetOpenError::not_readable
                                           : AssetOpenError::not_found);
}

}  // namespace marrowby_lib::shell
