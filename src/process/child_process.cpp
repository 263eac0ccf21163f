#include "process/child_process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "common/os_error.h"
#include "common/unique_fd.h"

extern char** environ;

namespace marrowby_lib::process {
namespace {

using marrowby_lib::common::os_error_text;
using Clock = std::chrono::steady_clock;

// The signal's name as the system spells it ("SIGKILL"); empty for a number it has no name for
// (a real-time signal, say). SIGIO and SIGPOLL are one number, which the system names SIGPOLL:
// it reads SIGIO here, as it always has.
std::string signal_name(int sig) {
  if (sig == SIGIO) return "SIGIO";
  const char* abbreviation = ::sigabbrev_np(sig);
  return abbreviation != nullptr ? fmt::format("SIG{}", abbreviation) : std::string();
}

// argv for exec: the program path, then the arguments; pointers into the given strings.
std::vector<char*> make_argv(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Attributes every spawn uses: default signal dispositions and an empty signal mask in the child,
// so that whatever this process blocks or ignores does not leak into the program.
class SpawnAttr {
 public:
  SpawnAttr() {
    ::posix_spawnattr_init(&attr_);
    sigset_t all;
    sigset_t none;
    ::sigfillset(&all);
    ::sigemptyset(&none);
    ::posix_spawnattr_setsigdefault(&attr_, &all);
    ::posix_spawnattr_setsigmask(&attr_, &none);
    ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnAttr() { ::posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&fa_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

using Fd = marrowby_lib::common::UniqueFd;

std::expected<std::pair<Fd, Fd>, std::string> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return std::unexpected(marrowby_lib::common::last_os_error_text());
  return std::pair<Fd, Fd>(Fd(fds[0]), Fd(fds[1]));
}

// Waits for `pid` (blocking or not); EINTR is retried. Returns 0 while it still runs.
pid_t wait_pid(pid_t pid, int& status, int flags) {
  for (;;) {
    pid_t r = ::waitpid(pid, &status, flags);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  wait_pid(pid, status, 0);
}

// In a forked child before exec: an empty signal mask and default dispositions, so that whatever
// this process blocks or ignores does not leak into the program. Async-signal-safe.
void reset_signals() {
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
}

// The process groups of bounded runs that are still running.
std::mutex g_groups_mutex;
std::set<pid_t>& running_groups() {
  static std::set<pid_t> groups;
  return groups;
}

// Kills the child (its whole group when it leads one) and reaps it; the group is forgotten.
void end_child(pid_t pid, bool group) {
  if (group) {
    ::kill(-pid, SIGKILL);
    std::lock_guard lock(g_groups_mutex);
    running_groups().erase(pid);
  }
  kill_and_reap(pid);
}

// Starts a bounded child with fork and exec: only async-signal-safe calls between the two. Its
// standard streams are `in` (or /dev/null), `out` and `err`. Answers the child or the errno of a
// failed start.
std::expected<pid_t, int> start_bounded(const std::string& prog, std::vector<char*>& argv, int in,
                                        int out, int err, const RunOptions& options) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno);
  const pid_t parent = ::getpid();
  // Under the lock, so that end_running_groups never misses a group that has just been made.
  std::unique_lock lock(g_groups_mutex);
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(e);
  }
  if (pid == 0) {
    auto fail = [&] {
      const int e = errno;
      (void)!::write(report[1], &e, sizeof e);
      ::_exit(127);
    };
    if (options.own_group && ::setpgid(0, 0) != 0) fail();
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail();
    if (::getppid() != parent) ::_exit(127);  // the starter is already gone
    if (options.address_space_bytes) {
      const rlimit limit{*options.address_space_bytes, *options.address_space_bytes};
      if (::setrlimit(RLIMIT_AS, &limit) != 0) fail();
    }
    reset_signals();
    const int stdin_fd = in >= 0 ? in : ::open("/dev/null", O_RDONLY);
    if (stdin_fd < 0 || ::dup2(stdin_fd, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
        ::dup2(err, STDERR_FILENO) < 0) {
      fail();
    }
    ::execve(prog.c_str(), argv.data(), environ);
    fail();
  }
  // Both sides set the group, so that it exists before either goes on.
  if (options.own_group) {
    ::setpgid(pid, pid);
    running_groups().insert(pid);
  }
  lock.unlock();
  ::close(report[1]);
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int status = 0;
    wait_pid(pid, status, 0);
    if (options.own_group) {
      std::lock_guard relock(g_groups_mutex);
      running_groups().erase(pid);
    }
    return std::unexpected(child_errno);
  }
  return pid;
}

// Reads what is available without blocking; false once the pipe reached its end (or failed).
bool drain(Fd& fd, std::string& into) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    fd.reset();  // end of file or a read error: nothing more will come
    return false;
  }
}

}  // namespace

ExitStatus ExitStatus::from_wait_status(int status) {
  ExitStatus s;
  if (WIFSIGNALED(status)) {
    s.signaled = true;
    s.signal = WTERMSIG(status);
#ifdef WCOREDUMP
    s.core_dumped = WCOREDUMP(status);
#endif
  } else if (WIFEXITED(status)) {
    s.code = WEXITSTATUS(status);
  }
  return s;
}

std::string ExitStatus::to_string() const {
  if (!signaled) return fmt::format("exit status: {}", code);
  std::string text = fmt::format("signal: {}", signal);
  if (auto name = signal_name(signal); !name.empty()) text += fmt::format(" ({})", name);
  if (core_dumped) text += " (core dumped)";
  return text;
}

std::expected<Captured, RunError> run_captured(
    const std::filesystem::path& program, const std::vector<std::string>& args,
    std::optional<std::chrono::milliseconds> time_limit) {
  RunOptions options;
  options.time_limit = time_limit;
  return run_captured(program, args, options);
}

std::expected<Captured, RunError> run_captured(const std::filesystem::path& program,
                                               const std::vector<std::string>& args,
                                               const RunOptions& options) {
  auto out_pipe = make_pipe();
  if (!out_pipe) return std::unexpected(RunError{RunFailure::Start, out_pipe.error()});
  auto err_pipe = make_pipe();
  if (!err_pipe) return std::unexpected(RunError{RunFailure::Start, err_pipe.error()});
  Fd out_r = std::move(out_pipe->first), out_w = std::move(out_pipe->second);
  Fd err_r = std::move(err_pipe->first), err_w = std::move(err_pipe->second);

  const std::string prog = program.native();
  auto argv = make_argv(prog, args);
  pid_t pid = -1;
  const bool bounded = options.own_group || options.address_space_bytes.has_value();
  if (bounded) {
    auto started = start_bounded(prog, argv, options.stdin_fd, out_w.get(), err_w.get(), options);
    if (!started)
      return std::unexpected(RunError{RunFailure::Start, os_error_text(started.error())});
    pid = *started;
  } else {
    FileActions fa;
    if (options.stdin_fd >= 0) {
      ::posix_spawn_file_actions_adddup2(fa.get(), options.stdin_fd, STDIN_FILENO);
    } else {
      ::posix_spawn_file_actions_addopen(fa.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    ::posix_spawn_file_actions_adddup2(fa.get(), out_w.get(), STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(fa.get(), err_w.get(), STDERR_FILENO);
    SpawnAttr attr;
    const int rc = ::posix_spawn(&pid, prog.c_str(), fa.get(), attr.get(), argv.data(), environ);
    if (rc != 0) return std::unexpected(RunError{RunFailure::Start, os_error_text(rc)});
  }
  const auto started = Clock::now();
  out_w.reset();
  err_w.reset();
  ::fcntl(out_r.get(), F_SETFL, ::fcntl(out_r.get(), F_GETFL) | O_NONBLOCK);
  ::fcntl(err_r.get(), F_SETFL, ::fcntl(err_r.get(), F_GETFL) | O_NONBLOCK);

  Captured result;
  const auto& time_limit = options.time_limit;
  auto past_deadline = [&] { return time_limit && Clock::now() - started > *time_limit; };
  auto fail = [&](RunFailure kind, std::string message) {
    end_child(pid, options.own_group);
    return std::unexpected(RunError{kind, std::move(message)});
  };
  int status = 0;
  for (;;) {
    std::array<pollfd, 2> fds{};
    nfds_t n = 0;
    if (out_r) fds[n++] = pollfd{out_r.get(), POLLIN, 0};
    if (err_r) fds[n++] = pollfd{err_r.get(), POLLIN, 0};
    // Wake up now and then to notice an exited child whose pipes a grandchild still holds open.
    if (n > 0) {
      if (::poll(fds.data(), n, 100) < 0 && errno != EINTR)
        return fail(RunFailure::Wait, marrowby_lib::common::last_os_error_text());
      if (out_r) drain(out_r, result.out);
      if (err_r) drain(err_r, result.err);
    }
    if (options.max_output_bytes && result.out.size() > *options.max_output_bytes) {
      return fail(RunFailure::TooMuchOutput,
                  fmt::format("more than {} bytes of output", *options.max_output_bytes));
    }
    const bool pipes_done = !out_r && !err_r;
    const int flags = (pipes_done && !time_limit) ? 0 : WNOHANG;
    if (options.own_group) {
      // Its group is killed while the child is still unreaped, so that its number cannot have
      // gone to another process meanwhile; what it started there does not outlive it.
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | flags) != 0) {
        if (errno == EINTR) continue;
        return fail(RunFailure::Wait, marrowby_lib::common::last_os_error_text());
      }
      if (info.si_pid == pid) {
        ::kill(-pid, SIGKILL);
        {
          std::lock_guard lock(g_groups_mutex);
          running_groups().erase(pid);
        }
        wait_pid(pid, status, 0);
        break;
      }
    } else {
      const pid_t r = wait_pid(pid, status, flags);
      if (r < 0) return fail(RunFailure::Wait, marrowby_lib::common::last_os_error_text());
      if (r == pid) break;
    }
    if (past_deadline()) return fail(RunFailure::TimedOut, "timed out");
    if (pipes_done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (out_r) drain(out_r, result.out);
  if (err_r) drain(err_r, result.err);
  result.status = ExitStatus::from_wait_status(status);
  return result;
}

void end_running_groups() {
  std::lock_guard lock(g_groups_mutex);
  for (const pid_t group : running_groups()) ::kill(-group, SIGKILL);
}

std::expected<Child, std::string> Child::spawn(const std::filesystem::path& program,
                                               const std::vector<std::string>& args) {
  SpawnAttr attr;
  const std::string prog = program.native();
  auto argv = make_argv(prog, args);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, prog.c_str(), nullptr, attr.get(), argv.data(), environ);
  if (rc != 0) return std::unexpected(os_error_text(rc));
  return Child(pid);
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(std::exchange(other.status_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    reap_now();
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

Child::~Child() { reap_now(); }

void Child::reap_now() {
  if (pid_ > 0 && !status_) kill_and_reap(pid_);
  pid_ = -1;
}

std::expected<std::optional<ExitStatus>, std::string> Child::try_wait() {
  if (status_) return status_;
  int status = 0;
  const pid_t r = wait_pid(pid_, status, WNOHANG);
  if (r < 0) return std::unexpected(marrowby_lib::common::last_os_error_text());
  if (r == 0) return std::optional<ExitStatus>();
  status_ = ExitStatus::from_wait_status(status);
  return status_;
}

std::expected<ExitStatus, std::string> Child::wait() {
  if (status_) return *status_;
  int status = 0;
  if (wait_pid(pid_, status, 0) < 0)
    return std::unexpected(marrowby_lib::common::last_os_error_text());
  status_ = ExitStatus::from_wait_status(status);
  return *status_;
}

std::expected<void, std::string> Child::kill() {
  if (status_) return {};
  std::string failure;
  if (::kill(pid_, SIGKILL) != 0) failure = marrowby_lib::common::last_os_error_text();
  int status = 0;
  if (wait_pid(pid_, status, 0) == pid_) status_ = ExitStatus::from_wait_status(status);
  if (!failure.empty()) return std::unexpected(std::move(failure));
  return {};
}

std::expected<void, std::string> spawn_detached(const std::filesystem::path& program,
                                                const std::vector<std::string>& args) {
  // Two forks: the intermediate child exits at once (and is reaped here), the grandchild runs the
  // program and is adopted by init. A close-on-exec pipe carries the errno of a failed start back.
  auto report = make_pipe();
  if (!report) return std::unexpected(report.error());
  const std::string prog = program.native();
  auto argv = make_argv(prog, args);

  const pid_t first = ::fork();
  if (first < 0) return std::unexpected(marrowby_lib::common::last_os_error_text());
  if (first == 0) {
    // Only async-signal-safe calls from here on.
    const int wfd = report->second.get();
    const pid_t second = ::fork();
    if (second < 0) {
      const int e = errno;
      (void)!::write(wfd, &e, sizeof e);
      ::_exit(1);
    }
    if (second > 0) ::_exit(0);
    reset_signals();
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0 && null_fd != STDIN_FILENO) {
      ::dup2(null_fd, STDIN_FILENO);
      ::close(null_fd);
    }
    ::execve(prog.c_str(), argv.data(), environ);
    const int e = errno;
    (void)!::write(wfd, &e, sizeof e);
    ::_exit(127);
  }
  report->second.reset();
  int status = 0;
  wait_pid(first, status, 0);
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report->first.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof child_errno))
    return std::unexpected(os_error_text(child_errno));
  return {};
}

std::optional<std::filesystem::path> find_in_search_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    const size_t colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    if (!entry.empty() && entry.front() == '/') {
      std::filesystem::path candidate = std::filesystem::path(entry) / name;
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace marrowby_lib::process
