/*
 * Resolves paths with realpath and compares two of them component by component, reading only the
 * filesystem and changing nothing.
 */
#include "common/real_path.h"

#include <stdlib.h>

#include <memory>

#include "common/open_below.h"
#include "common/os_error.h"

namespace marrowby_lib::common {

std::expected<std::filesystem::path, std::string> real_path(const std::string& path) {
  // c_str() would end at an embedded NUL, so realpath would resolve a shorter path.
  if (std::string nul = nul_in_path(path); !nul.empty()) return std::unexpected(std::move(nul));
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) return std::unexpected(last_os_error_text());
  return std::filesystem::path(resolved.get());
}

bool lies_within(const std::filesystem::path& target, const std::filesystem::path& folder) {
  auto t = target.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++t) {
    if (f->empty()) continue;
    // "/a/bc" against "/a/b" fails at "bc", where a string prefix would match.
    if (t == target.end() || *t != *f) return false;
  }
  return true;
}

}  // namespace marrowby_lib::common
