#pragma once
// Child programs, started from an argument vector by absolute path (never through a shell).
//
// - `run_captured` runs a program to its end with standard input empty (or a given file) and
//   standard output and error captured; both pipes are drained together, so a chatty child never
//   blocks on a full pipe. With a time limit the child is killed when it runs longer, with an output
//   limit when it writes more. The child is always reaped. On request it runs bounded: in a process
//   group of its own (killed whole, so the programs it started go with it), ended by the system
//   when the thread that started it goes away, and with a cap on its address space.
// - `Child` is a started program sharing this process's standard streams: ask without blocking
//   whether it has ended, kill it. A `Child` that is destroyed while still running is killed and
//   reaped, so no zombie is ever left behind.
// - `spawn_detached` starts a program that is not waited for at all (it is re-parented to init,
//   which reaps it); only a failure to start it is reported.
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace marrowby_lib::process {

// How a child ended: its exit code, or the signal that ended it.
struct ExitStatus {
  bool signaled = false;
  int code = 0;    // exit code when !signaled
  int signal = 0;  // signal number when signaled
  bool core_dumped = false;

  bool success() const { return !signaled && code == 0; }
  // "exit status: 1", or "signal: 9 (SIGKILL)" (with " (core dumped)" when it dumped core).
  std::string to_string() const;

  static ExitStatus from_wait_status(int status);
};

struct Captured {
  ExitStatus status;
  std::string out;  // standard output bytes
  std::string err;  // standard error bytes
};

enum class RunFailure { Start, Wait, TimedOut, TooMuchOutput };

struct RunError {
  RunFailure kind;
  std::string message;  // the system's error text ("No such file or directory (os error 2)")
};

struct RunOptions {
  // None waits however long it takes; past it the child is killed (RunFailure::TimedOut).
  std::optional<std::chrono::milliseconds> time_limit;
  // The child's standard input: this open file (it stays open here); -1: empty.
  int stdin_fd = -1;
  // More standard output than this kills the child (RunFailure::TooMuchOutput).
  std::optional<size_t> max_output_bytes;
  // The child leads a process group of its own, which a time limit, an output limit and
  // end_running_groups kill whole; the system kills the child when the starting thread ends.
  bool own_group = false;
  // The child's address-space limit in bytes (RLIMIT_AS).
  std::optional<size_t> address_space_bytes;
};

// Runs `program` (an absolute or relative path, not looked up on PATH) with `args` after argv[0].
// `time_limit`: none waits however long it takes.
std::expected<Captured, RunError> run_captured(
    const std::filesystem::path& program, const std::vector<std::string>& args,
    std::optional<std::chrono::milliseconds> time_limit = std::nullopt);
std::expected<Captured, RunError> run_captured(const std::filesystem::path& program,
                                               const std::vector<std::string>& args,
                                               const RunOptions& options);

// Kills every process group that a run with `own_group` started and that is still running: called
// when the program ends, so that no outside program outlives it.
void end_running_groups();

class Child {
 public:
  // Starts `program` with `args`, inheriting stdin, stdout and stderr. Error: the system's text.
  static std::expected<Child, std::string> spawn(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();  // kills and reaps a child that has not been reaped yet

  pid_t pid() const { return pid_; }

  // None while it still runs; its status once it has ended (the child is then reaped).
  std::expected<std::optional<ExitStatus>, std::string> try_wait();
  // Blocks until it ends.
  std::expected<ExitStatus, std::string> wait();
  // Sends SIGKILL and reaps the child. Error: the system's text (the child is still reaped).
  std::expected<void, std::string> kill();

 private:
  explicit Child(pid_t pid) : pid_(pid) {}
  void reap_now();

  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
};

// Starts `program` with `args` and returns as soon as it runs; nobody waits for it. Its standard
// input is empty; output and error are inherited. Error: the system's text when it cannot be
// started.
std::expected<void, std::string> spawn_detached(const std::filesystem::path& program,
                                                const std::vector<std::string>& args);

// The first absolute entry of PATH holding an existing regular file `name` (links followed). Empty
// and relative entries are skipped: they would name a program in whatever the current folder is.
std::optional<std::filesystem::path> find_in_search_path(const std::string& name);

}  // namespace marrowby_lib::process
