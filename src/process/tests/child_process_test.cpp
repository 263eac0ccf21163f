/*
 * Runs the process functions against real system programs: captured runs, polled and killed
 * children, detached starts and the PATH search. Status and error texts are compared in full, so
 * their exact wording is held fixed here. Several tests finish by asking the kernel whether this
 * process has any child left, which gives a meaningful answer only while nothing else in the
 * process has started one. The PATH test changes state of the whole process, its environment and
 * current folder, and puts both back.
 */
#include "process/child_process.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <thread>

#include "testing/fixtures.h"

namespace marrowby_lib::process {
namespace {

using namespace std::chrono_literals;
using marrowby_lib::testing::TempDir;

// True when this process has no child left, running or unreaped.
bool no_children_left() {
  // With WNOHANG, waitpid returns 0 while a child still runs and the pid of one that has ended,
  // which it also reaps; only -1 with ECHILD means none exist. A failing check can therefore
  // consume the zombie it found.
  int status = 0;
  return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

std::filesystem::path write_script(const std::filesystem::path& p, const std::string& body) {
  marrowby_lib::testing::write_file(p, "#!/bin/sh\n" + body);
  // The execute bit is what matters: without it the start fails with "Permission denied", as the
  // "plain" case further down shows.
  std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  return p;
}

class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    // The old value is copied into a string because the pointer from getenv may no longer hold it
    // after setenv.
    if (const char* v = ::getenv("PATH")) saved_ = v;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() {
    if (saved_)
      ::setenv("PATH", saved_->c_str(), 1);
    else
      ::unsetenv("PATH");
  }

 private:
  // Empty when PATH was not set at all, which is different from an empty PATH; the destructor then
  // removes the variable.
  std::optional<std::string> saved_;
};

TEST(RunCaptured, SeparatesStreamsAndReportsExitCode) {
  // A program that ran and ended with a failure code is still a value, not a RunError; the code 3
  // is found in its status.
  auto r = run_captured("/bin/sh", {"-c", "printf out; printf err >&2; exit 3"});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->out, "out");
  EXPECT_EQ(r->err, "err");
  EXPECT_FALSE(r->status.success());
  EXPECT_EQ(r->status.to_string(), "exit status: 3");
  EXPECT_TRUE(no_children_left());
}

TEST(RunCaptured, ArgumentsReachTheProgramUnchangedWithoutAShell) {
  // printf reuses its format for each remaining argument, so every argument comes back followed by
  // "|". The closing "||" proves that the empty last argument arrived too; a shell would have
  // expanded "$(echo no)" and "*".
  auto r = run_captured("/bin/printf", {"%s|", "a b", "$(echo no)", "*", ""});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "a b|$(echo no)|*||");
  EXPECT_TRUE(r->status.success());
}

TEST(RunCaptured, StandardInputIsEmpty) {
  // cat without arguments copies its standard input until end of file, so it would hang here if it
  // inherited a terminal.
  auto r = run_captured("/bin/cat", {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "");
  EXPECT_TRUE(r->status.success());
}

TEST(RunCaptured, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // Far more than a pipe buffer on each stream, written alternately.
  auto r = run_captured("/bin/sh", {"-c",
                                    "i=0; while [ $i -lt 200 ]; do head -c 8192 /dev/zero; "
                                    "head -c 8192 /dev/zero >&2; i=$((i+1)); done"});
  ASSERT_TRUE(r.has_value());
  // 200 rounds of 8192 bytes make 1,638,400 bytes on each stream, and none may be lost.
  EXPECT_EQ(r->out.size(), 200u * 8192u);
  EXPECT_EQ(r->err.size(), 200u * 8192u);
}

TEST(RunCaptured, SignalEndIsNamed) {
  // "$$" is the shell's own pid, so the direct child dies by the signal rather than a program it
  // started.
  auto r = run_captured("/bin/sh", {"-c", "kill -9 $$"});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->status.signaled);
  EXPECT_EQ(r->status.to_string(), "signal: 9 (SIGKILL)");
}

TEST(ExitStatusText, SignalsByTheirNames) {
  // SIGSTKFLT and SIGPWR are Linux signals, so the table compiles only where the system headers
  // define them.
  const std::pair<int, const char*> cases[] = {
      {SIGHUP, "SIGHUP"},       {SIGINT, "SIGINT"},       {SIGQUIT, "SIGQUIT"},
      {SIGILL, "SIGILL"},       {SIGTRAP, "SIGTRAP"},     {SIGABRT, "SIGABRT"},
      {SIGBUS, "SIGBUS"},       {SIGFPE, "SIGFPE"},       {SIGKILL, "SIGKILL"},
      {SIGUSR1, "SIGUSR1"},     {SIGSEGV, "SIGSEGV"},     {SIGUSR2, "SIGUSR2"},
      {SIGPIPE, "SIGPIPE"},     {SIGALRM, "SIGALRM"},     {SIGTERM, "SIGTERM"},
      {SIGSTKFLT, "SIGSTKFLT"}, {SIGCHLD, "SIGCHLD"},     {SIGCONT, "SIGCONT"},
      {SIGSTOP, "SIGSTOP"},     {SIGTSTP, "SIGTSTP"},     {SIGTTIN, "SIGTTIN"},
      {SIGTTOU, "SIGTTOU"},     {SIGURG, "SIGURG"},       {SIGXCPU, "SIGXCPU"},
      {SIGXFSZ, "SIGXFSZ"},     {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"},
      {SIGWINCH, "SIGWINCH"},   {SIGIO, "SIGIO"},         {SIGPWR, "SIGPWR"},
      {SIGSYS, "SIGSYS"},
  };
  for (const auto& [number, name] : cases) {
    EXPECT_EQ((ExitStatus{.signaled = true, .signal = number}.to_string()),
              "signal: " + std::to_string(number) + " (" + name + ")");
  }
  // Numbers without a name: the number alone.
  for (int number : {0, SIGRTMIN, SIGRTMAX, 200}) {
    EXPECT_EQ((ExitStatus{.signaled = true, .signal = number}.to_string()),
              "signal: " + std::to_string(number));
  }
  EXPECT_EQ((ExitStatus{.signaled = true, .signal = SIGSEGV, .core_dumped = true}.to_string()),
            "signal: 11 (SIGSEGV) (core dumped)");
}

TEST(RunCaptured, TimeLimitKillsAndReaps) {
  const auto start = std::chrono::steady_clock::now();
  auto r = run_captured("/bin/sleep", {"20"}, 300ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, RunFailure::TimedOut);
  // The bound lies far below the 20 seconds of the sleep, so meeting it shows the child was
  // killed, and far above 300 ms, so a slow machine still passes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(no_children_left());
}

TEST(RunCaptured, ExitedChildWhoseGrandchildHoldsThePipeStillReturns) {
  // The background sleep inherits both pipes and keeps them open after the shell has exited, so
  // end of file does not come with the child's end. The output written before that must still be
  // returned.
  auto r = run_captured("/bin/sh", {"-c", "sleep 5 & echo done"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "done\n");
}

TEST(RunCaptured, StartFailuresCarryTheSystemText) {
  TempDir dir;
  marrowby_lib::testing::write_file(dir.path() / "plain", "not a program");
  struct Case {
    std::filesystem::path program;
    std::string message;
  } cases[] = {
      {dir.path() / "missing", "No such file or directory (os error 2)"},
      {dir.path() / "plain", "Permission denied (os error 13)"},
  };
  // Both programs fail before any of their code runs, so the kind is Start and the message is the
  // text of ENOENT (2) or EACCES (13).
  for (const auto& c : cases) {
    auto r = run_captured(c.program, {});
    ASSERT_FALSE(r.has_value()) << c.program;
    EXPECT_EQ(r.error().kind, RunFailure::Start);
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(ChildProcess, PollsUntilItEnds) {
  auto child = Child::spawn("/bin/sh", {"-c", "sleep 0.2; exit 4"});
  ASSERT_TRUE(child.has_value()) << child.error();
  // Polled well within the 0.2 seconds the shell sleeps, so a successful answer without a status
  // is expected: still running is not an error.
  auto first = child->try_wait();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->has_value());
  std::optional<ExitStatus> status;
  ASSERT_TRUE(marrowby_lib::testing::eventually([&] {
    auto s = child->try_wait();
    if (!s) return true;  // an error ends the wait; the next check reports it
    status = *s;
    return status.has_value();
  }));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->to_string(), "exit status: 4");
  EXPECT_TRUE(no_children_left());
}

TEST(ChildProcess, KillReapsAndDestructorReapsARunningChild) {
  {
    auto child = Child::spawn("/bin/sleep", {"20"});
    ASSERT_TRUE(child.has_value());
    EXPECT_TRUE(child->kill().has_value());
    // The child was already reaped by kill, yet asking again must give its status instead of a
    // wait error.
    auto s = child->try_wait();
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE(s->has_value());
    EXPECT_EQ((*s)->to_string(), "signal: 9 (SIGKILL)");
  }
  EXPECT_TRUE(no_children_left());
  {
    // Never killed or waited for here: leaving the block runs the destructor, which has to end the
    // 20-second sleep itself.
    auto child = Child::spawn("/bin/sleep", {"20"});
    ASSERT_TRUE(child.has_value());
  }
  EXPECT_TRUE(no_children_left());
}

TEST(ChildProcess, MissingProgramFailsToSpawn) {
  auto child = Child::spawn("/nonexistent/program", {});
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error(), "No such file or directory (os error 2)");
}

TEST(SpawnDetached, StartsTheProgramWithItsArgumentsAndLeavesNoChild) {
  TempDir dir;
  const auto out = dir.path() / "args.txt";
  // The script writes to a temporary name and then renames it within the same folder, so once the
  // polled file exists it already holds both lines. Otherwise the test could read it half written.
  auto script =
      write_script(dir.path() / "record",
                   "printf '%s\\n' \"$@\" > \"$0.tmp\"; mv \"$0.tmp\" '" + out.string() + "'\n");
  ASSERT_TRUE(spawn_detached(script, {"-R", "a b"}).has_value());
  // A detached start returns once the program runs, not when it has finished, so its result has to
  // be polled for.
  EXPECT_TRUE(marrowby_lib::testing::eventually([&] { return std::filesystem::exists(out); }));
  EXPECT_EQ(marrowby_lib::testing::read_file(out), "-R\na b\n");
  EXPECT_TRUE(no_children_left());
}

TEST(SpawnDetached, StartFailureIsReported) {
  auto r = spawn_detached("/nonexistent/opener", {"x"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
  EXPECT_TRUE(no_children_left());
}

TEST(SearchPath, OnlyAbsoluteEntriesAreSearched) {
  TempDir dir;
  // Three things are named "tool": a file in bin, a file in the current folder, and a directory
  // under dironly, which must not count as a program.
  marrowby_lib::testing::write_file(dir.path() / "bin" / "tool", "x");
  marrowby_lib::testing::write_file(dir.path() / "tool", "x");
  std::filesystem::create_directories(dir.path() / "dironly" / "tool");
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  {
    // Empty and relative entries would find ./tool and bin/tool in the current folder.
    ScopedPath path(":bin:.:" + (dir.path() / "dironly").string());
    // The value splits into an empty entry, "bin", "." and the absolute dironly, whose "tool" is a
    // directory, so nothing is left to find.
    EXPECT_EQ(find_in_search_path("tool"), std::nullopt);
  }
  {
    ScopedPath path("::" + (dir.path() / "dironly").string() + ":" + (dir.path() / "bin").string());
    // The directory in dironly does not end the search: the next absolute entry, bin, supplies the
    // file.
    EXPECT_EQ(find_in_search_path("tool"), dir.path() / "bin" / "tool");
  }
  // Done before `dir` is destroyed, so that later tests do not run in a removed folder.
  std::filesystem::current_path(cwd);
}

}  // namespace
}  // namespace marrowby_lib::process
