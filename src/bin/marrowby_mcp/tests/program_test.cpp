// The built program itself: exit statuses and standard error, with real pipes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "mcp_test_support.h"

namespace marrowby_mcp {
namespace {

struct ProgramResult {
  int status = -1;
  std::string out;
  std::string err;
};

std::string drain(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

// Runs marrowby-mcp with `input` on standard input. With `close_stdout`, the reading end of its
// standard output is closed before anything is written, as when an assistant hangs up.
ProgramResult run_program(const std::string& input, bool close_stdout = false) {
  int in[2], out[2], err[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(err), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
    ::execl(MARROWBY_MCP_BINARY, MARROWBY_MCP_BINARY, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (close_stdout) ::close(out[0]);
  // Input is small enough for the pipe buffer.
  EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(in[1]);
  ProgramResult r;
  if (!close_stdout) {
    r.out = drain(out[0]);
    ::close(out[0]);
  }
  r.err = drain(err[0]);
  ::close(err[0]);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return r;
}

class Program : public ::testing::Test {
 protected:
  testing::Library library_;  // the child inherits the temporary HOME
};

TEST_F(Program, EndOfInputAndExitNotificationAreStatusZero) {
  auto r = run_program(
      "{\"id\":1,\"method\":\"ping\"}\r\n{\"method\":\"exit\"}\n{\"id\":2,\"method\":\"ping\"}\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(run_program("").status, 0);
}

TEST_F(Program, InvalidUtf8IsStatusOne) {
  auto r = run_program("{\"id\":1,\"method\":\"ping\"}\n\xC0\x80\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  EXPECT_EQ(r.err, "Error: stream did not contain valid UTF-8\n");
}

TEST_F(Program, ClosedOutputIsStatusOne) {
  auto r = run_program("{\"id\":1,\"method\":\"ping\"}\n", /*close_stdout=*/true);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: failed to write to standard output: Broken pipe (os error 32)\n");
}

}  // namespace
}  // namespace marrowby_mcp
