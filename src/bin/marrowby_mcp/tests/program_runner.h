#pragma once
// Runs the built marrowby-mcp as a child process with real pipes, as an assistant does. Input of
// any size is fed from a thread of its own while standard output and standard error are drained,
// and a child still running at the deadline (a last guard against a hang) is killed; the child is
// always reaped before the call returns.
#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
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

// The program kept running with its standard input open, as an assistant keeps it between calls:
// one request at a time, its reply read as it comes; standard error gathered meanwhile. Ending
// closes its input and reaps it (killed at the last guard).
class LiveProgram {
 public:
  LiveProgram();
  ~LiveProgram();
  LiveProgram(const LiveProgram&) = delete;
  LiveProgram& operator=(const LiveProgram&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The "result" of a tools/call of `tool` (an empty object when no reply came by the guard).
  nlohmann::json call(const std::string& tool, const nlohmann::json& arguments);
  // What the program wrote on standard error so far.
  std::string err() const;
  // Whether standard error holds `text` by the guard.
  bool err_says(const std::string& text, std::chrono::milliseconds guard);
  // Sends the signal (its input left open) or, with 0, closes the input, and waits for the end:
  // its status as ProgramResult has it; `killed` when the guard ran out first.
  int finish(int signal = 0, bool* killed = nullptr);

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  int next_id_ = 0;
  std::string pending_;  // read from standard output past the last reply
  struct Errors;
  std::unique_ptr<Errors> errors_;
  std::optional<int> status_;
};

}  // namespace marrowby_mcp::testing
