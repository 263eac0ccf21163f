#pragma once
// Runs the built marrowby-mcp as a child process with real pipes, as an assistant does. Input of
// any size is fed from a thread of its own while standard output and standard error are drained,
// and a child still running at the deadline (a last guard against a hang) is killed; the child is
// always reaped before the call returns.
#include <sys/resource.h>

#include <chrono>
#include <optional>
#include <string>

namespace marrowby_mcp::testing {

struct ProgramRun {
  std::string input;
  bool close_stdout = false;                           // hang up first, as an assistant may
  std::optional<rlim_t> address_space = std::nullopt;  // RLIMIT_AS of the child, in bytes
  std::chrono::seconds deadline{300};
};

struct ProgramResult {
  int status = -1;      // exit status, or 128 + the signal that ended the child
  bool killed = false;  // still running at the deadline
  std::string out;
  std::string err;
  size_t peak_rss_bytes = 0;  // the most memory the child held in RAM at once
};

ProgramResult run_program(const ProgramRun& run);

}  // namespace marrowby_mcp::testing
