/*
 * Runs the built server as a child process with its three standard streams on pipes, in two ways.
 * run_program hands over a whole input from a second thread, collects both outputs until they end
 * and then reaps the child. LiveProgram keeps the child running: call sends one request and waits
 * for the reply with its id, while a thread gathers the error stream for err and err_says. finish
 * ends and reaps that child once and keeps its status for later calls, and the destructor calls it
 * if nobody has.
 */
#include "program_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "testing/fixtures.h"

namespace marrowby_mcp::testing {

namespace {

// Writes everything unless the child stops reading; never raises SIGPIPE in the test process.
void feed(int fd, const std::string& input) {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  // With the signal blocked on this thread, writing to a child that has gone returns an error and
  // the loop ends.
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  size_t done = 0;
  while (done < input.size()) {
    // A pipe may take only part of the data, so the rest is sent from where the last write
    // stopped.
    ssize_t n = ::write(fd, input.data() + done, input.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  // A SIGPIPE left pending on this thread goes away with it.
  timespec none{};
  while (sigtimedwait(&pipe_signal, nullptr, &none) > 0) {
  }
}

}  // namespace

ProgramResult run_program(const ProgramRun& run) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps the child from inheriting the parent's ends. Holding the write end of its
  // own input, it would never see that input end. The copies dup2 makes do not carry the flag, so
  // streams 0 to 2 survive.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // Set after the fork, so the limit binds the child and not the test. Status 126 means the
    // limit could not be set, 127 that the program could not be started.
    if (run.address_space) {
      rlimit limit{*run.address_space, *run.address_space};
      if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(126);
    }
    ::execl(MARROWBY_MCP_BINARY, MARROWBY_MCP_BINARY, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (run.close_stdout) {
    ::close(out[0]);
    // poll skips negative descriptors, and the loop below counts this stream as ended.
    out[0] = -1;
  }
  // Writing needs its own thread: with a large input the child could block on a full output pipe
  // while the parent blocked on a full input pipe. The input is passed by reference, which holds
  // because the thread is joined before returning.
  std::thread writer(feed, in[1], std::cref(run.input));

  ProgramResult r;
  const auto deadline = std::chrono::steady_clock::now() + run.deadline;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  for (;;) {
    if (fds[0].fd < 0 && fds[1].fd < 0) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The kill happens once, and the loop then goes on, so output written before it is still
    // collected.
    if (left.count() <= 0 && !r.killed) {
      ::kill(pid, SIGKILL);
      r.killed = true;
    }
    // After a kill the time left is zero or negative, and a negative timeout would make poll wait
    // without limit; hence the fixed second.
    int ready =
        ::poll(fds, 2, r.killed ? 1000 : static_cast<int>(std::min<long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      char buf[65536];
      ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[k]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[k].fd);
        fds[k].fd = -1;
      }
    }
  }
  int wstatus = 0;
  struct rusage usage {};
  // wait4 reports the resource usage of this one child, so other runs in the same test process do
  // not mix in.
  while (::wait4(pid, &wstatus, 0, &usage) < 0 && errno == EINTR) {
  }
  r.peak_rss_bytes = static_cast<size_t>(usage.ru_maxrss) * 1024;  // the system counts KiB
  // The child has ended by now, so a writer still blocked on the pipe gets an error and finishes.
  writer.join();
  // Follows the shell's convention: exit 3 gives 3, and death by SIGKILL (9) gives 128 + 9 = 137.
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return r;
}

// Shared by the drain thread and the callers; the mutex guards the text. It lives on the heap, so
// the pointer the thread holds stays valid until the destructor has joined it.
struct LiveProgram::Errors {
  int fd = -1;
  mutable std::mutex mutex;
  std::condition_variable grew;
  std::string text;
  std::thread drain;
};

LiveProgram::LiveProgram() : errors_(std::make_unique<Errors>()) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execl(MARROWBY_MCP_BINARY, MARROWBY_MCP_BINARY, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  out_ = out[0];
  errors_->fd = err[0];
  // Reads all the time, so the child cannot block on a full error pipe while a caller waits for a
  // reply.
  errors_->drain = std::thread([e = errors_.get()] {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(e->fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lock(e->mutex);
      e->text.append(buf, static_cast<size_t>(n));
      e->grew.notify_all();
    }
    std::lock_guard lock(e->mutex);
    e->grew.notify_all();
  });
}

// The order matters: ending the child closes its error stream, which lets the drain thread finish,
// and only after the join is the descriptor it reads closed.
LiveProgram::~LiveProgram() {
  if (pid_ > 0 && !status_) finish();
  if (errors_->drain.joinable()) errors_->drain.join();
  if (errors_->fd >= 0) ::close(errors_->fd);
  if (out_ >= 0) ::close(out_);
  if (in_ >= 0) ::close(in_);
}

// Gives the "result" of the reply, or an empty object if the request cannot be written, the output
// ends or the guard time runs out.
nlohmann::json LiveProgram::call(const std::string& tool, const nlohmann::json& arguments) {
  const std::string line = nlohmann::json{{"jsonrpc", "2.0"},
                                          {"id", ++next_id_},
                                          {"method", "tools/call"},
                                          {"params", {{"name", tool}, {"arguments", arguments}}}}
                               .dump() +
                           "\n";
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(in_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return nlohmann::json::object();
    done += static_cast<size_t>(n);
  }
  const auto deadline = std::chrono::steady_clock::now() + marrowby_lib::testing::kLastGuard;
  for (;;) {
    if (const size_t lf = pending_.find('\n'); lf != std::string::npos) {
      // Parsed without exceptions: a line that is not JSON becomes a discarded value, which is no
      // object and so is passed over.
      const nlohmann::json reply = nlohmann::json::parse(pending_.substr(0, lf), nullptr, false);
      pending_.erase(0, lf + 1);
      // A late reply to an earlier call that ran out of time carries a lower id and is dropped
      // here.
      if (reply.is_object() && reply.value("id", -1) == next_id_)
        return reply.value("result", nlohmann::json::object());
      continue;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return nlohmann::json::object();
    pollfd fd{out_, POLLIN, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(std::min<long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) return nlohmann::json::object();
    if (ready <= 0) continue;
    char buf[65536];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return nlohmann::json::object();
    // A read may end in the middle of a line; the remainder waits here for the next read or the
    // next call.
    pending_.append(buf, static_cast<size_t>(n));
  }
}

std::string LiveProgram::err() const {
  std::lock_guard lock(errors_->mutex);
  return errors_->text;
}

bool LiveProgram::err_says(const std::string& text, std::chrono::milliseconds guard) {
  std::unique_lock lock(errors_->mutex);
  // The text is checked before any waiting, so a message that has already arrived counts at once.
  return errors_->grew.wait_for(lock, guard,
                                [&] { return errors_->text.find(text) != std::string::npos; });
}

// With signal 0 the server is asked to end by closing its input. Returns -1 if no child was
// started. A repeated call returns the stored status and leaves "killed" unwritten.
int LiveProgram::finish(int signal, bool* killed) {
  if (status_) return *status_;
  if (pid_ <= 0) return -1;
  // A signal is left to end the server by itself: its input stays open, so that the end of the
  // input does not race the signal to say how the server ended.
  if (signal != 0) {
    ::kill(pid_, signal);
  } else if (in_ >= 0) {
    ::close(in_);
    in_ = -1;
  }
  bool was_killed = false;
  int wstatus = 0;
  // The child's end is waited for on its process descriptor, up to the guard.
  const int ended = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (ended >= 0) {
    // A process descriptor becomes readable when its process ends, which allows a wait with a time
    // limit that waitpid itself does not offer.
    pollfd fd{ended, POLLIN, 0};
    const auto guard =
        std::chrono::duration_cast<std::chrono::milliseconds>(marrowby_lib::testing::kLastGuard);
    int ready;
    while ((ready = ::poll(&fd, 1, static_cast<int>(guard.count()))) < 0 && errno == EINTR) {
    }
    if (ready == 0) {
      ::kill(pid_, SIGKILL);
      was_killed = true;
    }
    ::close(ended);
  }
  // Reaps the child after a normal end as well as after the kill, so no zombie remains.
  while (::waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (killed) *killed = was_killed;
  status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return *status_;
}

}  // namespace marrowby_mcp::testing
