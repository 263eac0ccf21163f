#pragma once
// The files and folders the user chose in the page's file dialogs during this run. The grant never
// changes at run time, so what a dialog handed the page is kept here: the opener may show such a
// path although it lies outside the library. Kept as real paths (links, "." and ".." resolved), and
// matched whole: a folder chosen admits itself, not what lies in it. Safe to use from any thread.
#include <filesystem>
#include <mutex>
#include <set>
#include <string>

namespace marrowby_lib::shell::plugins {

class ChosenPaths {
 public:
  // Records a path the user chose; one that does not resolve (gone since) is not recorded.
  void add(const std::string& path);
  // Whether `real` (a real path) was chosen.
  bool contains(const std::filesystem::path& real) const;

 private:
  mutable std::mutex mutex_;  // guards chosen_
  std::set<std::filesystem::path> chosen_;
};

}  // namespace marrowby_lib::shell::plugins
