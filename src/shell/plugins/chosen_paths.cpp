#include "shell/plugins/chosen_paths.h"

#include <stdlib.h>

#include <memory>

namespace marrowby_lib::shell::plugins {

std::filesystem::path real_path(const std::string& path) {
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) return {};
  return std::filesystem::path(resolved.get());
}

void ChosenPaths::add(const std::string& path) {
  auto real = real_path(path);
  if (real.empty()) return;
  std::lock_guard lock(mutex_);
  chosen_.insert(std::move(real));
}

bool ChosenPaths::contains(const std::filesystem::path& real) const {
  std::lock_guard lock(mutex_);
  return chosen_.contains(real);
}

}  // namespace marrowby_lib::shell::plugins
