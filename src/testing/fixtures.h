#pragma once
// Test fixtures shared by every library test: a temporary HOME (the real home folder is never
// touched) and time-zone control.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace marrowby_lib::testing {

// A fresh empty folder below the system's temporary folder, removed with everything in it on
// destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable for its lifetime and restores it after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// Points HOME at a fresh temporary folder for its lifetime and restores the previous value after.
// The XDG base folders (XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME, XDG_STATE_HOME) are unset
// for as long, so that their defaults too lie below the temporary HOME, never in the runner's.
class TempHome {
 public:
  TempHome() = default;
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  const std::filesystem::path& home() const { return dir_.path(); }
  std::filesystem::path library_root() const { return dir_.path() / "Marrowby"; }

 private:
  TempDir dir_;
  ScopedEnv home_{"HOME", dir_.path().string()};
  ScopedEnv config_{"XDG_CONFIG_HOME", std::nullopt};
  ScopedEnv data_{"XDG_DATA_HOME", std::nullopt};
  ScopedEnv cache_{"XDG_CACHE_HOME", std::nullopt};
  ScopedEnv state_{"XDG_STATE_HOME", std::nullopt};
};

// Sets TZ (e.g. "UTC", "America/New_York", "Asia/Kolkata") and calls tzset; restores on
// destruction.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const std::string& tz);
  ~ScopedTimeZone();

 private:
  std::optional<std::string> saved_;
};

// How long a test waits at the most for the event or state it expects: a last guard far above the
// normal duration, so that a slow or busy machine never fails a test, only a real hang does.
inline constexpr std::chrono::milliseconds kLastGuard = std::chrono::minutes(5);

// Polls `cond` until it holds; false only when `guard` ran out first.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds guard = kLastGuard);

// Runs `probe` in a forked child and returns the text it returned, or none when the child had not
// finished after `guard` (it blocked). The child is killed and reaped either way, so nothing it
// started outlives the call.
std::optional<std::string> run_in_child(const std::function<std::string()>& probe,
                                        std::chrono::milliseconds guard = kLastGuard);

// Entries that must never be read through or waited on where a library file belongs: links out of
// the library and special files. `plant` puts one at `at` (a link pointing at `outside`, a file
// outside the library); it returns false when this machine does not allow it (making a device
// needs the right to).
struct HostileEntry {
  const char* what;
  bool is_link;
  std::function<bool(const std::filesystem::path& at, const std::filesystem::path& outside)> plant;
};
// A link to a file outside, a link to the zero device, a FIFO and the zero device itself.
const std::vector<HostileEntry>& hostile_entries();

// A folder as it was when this was made, put back on request.
class FolderCopy {
 public:
  explicit FolderCopy(std::filesystem::path folder);
  const std::filesystem::path& folder() const { return folder_; }
  void restore() const;

 private:
  std::filesystem::path folder_;
  TempDir copy_;
};

// For each hostile entry and each file `name` of the folder: the folder is restored, the file is
// moved into `outside` and the entry planted in its place (a link points at the moved file), and
// `body` runs. Entries this machine does not allow are left out.
void for_each_planted_file(
    const FolderCopy& folder, const std::vector<std::string>& names,
    const std::filesystem::path& outside,
    const std::function<void(const HostileEntry& entry, const std::string& name)>& body);

// Writes bytes to a file (creating parent folders); fails the test on error.
void write_file(const std::filesystem::path& p, const std::string& bytes);
// Reads a whole file; fails the test on error.
std::string read_file(const std::filesystem::path& p);

// Everything below a folder, links not followed: relative path -> file content, "<folder>",
// "<special file>" (a FIFO, device or socket, never opened) or "-> <link target>". Two equal
// snapshots mean nothing below the folder changed.
std::map<std::string, std::string> snapshot(const std::filesystem::path& dir);

}  // namespace marrowby_lib::testing
