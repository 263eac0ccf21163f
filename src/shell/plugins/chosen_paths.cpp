/*
 * Resolves a chosen path before taking the lock, then keeps it in a set that lookups compare with
 * whole paths under that lock.
 */
#include "shell/plugins/chosen_paths.h"

#include "common/real_path.h"

namespace marrowby_lib::shell::plugins {

void ChosenPaths::add(const std::string& path) {
  auto real = common::real_path(path);
  if (!real) return;
  std::lock_guard lock(mutex_);
  chosen_.insert(std::move(*real));
}

bool ChosenPaths::contains(const std::filesystem::path& real) const {
  std::lock_guard lock(mutex_);
  return chosen_.contains(real);
}

}  // namespace marrowby_lib::shell::plugins
