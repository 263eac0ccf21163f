// Running this test program again as a helper process: tests whose other side must be another
// process (locks, commits) start /proc/self/exe with one extra environment variable, which the
// program checks before main to play that side.
#pragma once

#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

extern char** environ;

namespace kestrow::testing {

// This process's environment plus "name=value", in the form posix_spawn takes.
class EnvironmentWith {
 public:
  EnvironmentWith(const std::string& name, const std::string& value) : entry_(name + "=" + value) {
    for (char** e = environ; *e; ++e) env_.push_back(*e);
    env_.push_back(entry_.data());
    env_.push_back(nullptr);
  }
  char** data() { return env_.data(); }

 private:
  std::string entry_;
  std::vector<char*> env_;
};

// Starts this program with the extra variable and the file actions (may be null); 0 when it could
// not start.
inline pid_t spawn_self_with(const std::string& name, const std::string& value,
                             const posix_spawn_file_actions_t* actions) {
  EnvironmentWith env(name, value);
  char program[] = "/proc/self/exe";
  char* argv[] = {program, nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, "/proc/self/exe", actions, nullptr, argv, env.data()) != 0) return 0;
  return pid;
}

// Waits for the process; its exit status, or -1 when it did not exit normally.
inline int wait_for_exit(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace kestrow::testing
