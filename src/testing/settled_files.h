#pragma once
// Waits until every entry below a folder was last changed (its modification and status-change
// times) more than `margin` ago by the wall clock: what a library left alone for a moment is like,
// for tests of what a program does when nothing changed. Returns at once for a missing folder.
#include <chrono>
#include <filesystem>

namespace marrowby_lib::testing {

void let_files_settle(const std::filesystem::path& folder, std::chrono::nanoseconds margin);

}  // namespace marrowby_lib::testing
