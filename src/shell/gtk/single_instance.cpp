#include "shell/gtk/single_instance.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <kestrow_common/logging.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/write_all.h"

namespace marrowby_lib::shell::gtk {
namespace {

// A per-user folder that nobody else may enter; empty when it cannot be made safe.
std::string runtime_dir() {
  std::string base;
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x != nullptr && *x == '/') {
    base = std::string(x) + "/marrowby";
  } else {
    base = "/tmp/marrowby-" + std::to_string(::getuid());
  }
  ::mkdir(base.c_str(), 0700);
  struct stat st;
  if (::lstat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & 077) != 0) {
    return {};
  }
  return base;
}

// One instance per library: the name carries a digest of the home folder.
std::string instance_name() {
  const char* home = std::getenv("HOME");
  size_t h = std::hash<std::string>{}(home ? home : "");
  char buf[64];
  std::snprintf(buf, sizeof buf, "com.marrowby.app-%016zx", h);
  return buf;
}

int connect_to(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool SingleInstance::acquire(const std::vector<std::string>& args) {
  dir_ = runtime_dir();
  if (dir_.empty()) {
    KESTROW_LOG_WARN("shell", "no private runtime folder; single-instance handling is off");
    return true;
  }
  const std::string name = instance_name();
  lock_path_ = dir_ + "/" + name + ".lock";
  socket_path_ = dir_ + "/" + name + ".sock";
  lock_fd_ = ::open(lock_path_.c_str(), O_CREAT | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd_ >= 0 && ::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0) return true;
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;

  // Another instance runs: hand it this launch. It may still be starting, so try for a while.
  std::error_code ec;
  nlohmann::json msg = {{"args", args}, {"cwd", std::filesystem::current_path(ec).string()}};
  std::string text = msg.dump() + "\n";
  for (int attempt = 0; attempt < 50; ++attempt) {
    int fd = connect_to(socket_path_);
    if (fd >= 0) {
      (void)marrowby_lib::common::write_all(fd, text);
      ::close(fd);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  KESTROW_LOG_WARN("shell", "Marrowby is already running but did not answer");
  return false;
}

void SingleInstance::listen(OnLaunch on_launch) {
  if (lock_fd_ < 0) return;
  on_launch_ = std::move(on_launch);
  ::unlink(socket_path_.c_str());  // a stale socket of an earlier run; we hold the lock
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path_.c_str(), sizeof addr.sun_path - 1);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 8) != 0) {
    KESTROW_LOG_WARN("shell", "cannot listen for later launches: {}", std::strerror(errno));
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
    return;
  }
  ::chmod(socket_path_.c_str(), 0600);
  source_ =
      g_unix_fd_add(listen_fd_, G_IO_IN, reinterpret_cast<GUnixFDSourceFunc>(&on_accept), this);
}

int SingleInstance::on_accept(int fd, unsigned, void* data) {
  auto* self = static_cast<SingleInstance*>(data);
  int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return G_SOURCE_CONTINUE;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
    ::close(client);
    return G_SOURCE_CONTINUE;
  }
  timeval tv{.tv_sec = 1, .tv_usec = 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string text;
  char buf[4096];
  while (text.size() < 65536) {
    ssize_t n = ::read(client, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.find('\n') != std::string::npos) break;
  }
  ::close(client);
  std::vector<std::string> args;
  std::string cwd;
  try {
    auto msg = nlohmann::json::parse(text.substr(0, text.find('\n')));
    args = msg.at("args").get<std::vector<std::string>>();
    cwd = msg.at("cwd").get<std::string>();
  } catch (const std::exception&) {
    // A malformed message still counts as a later launch.
  }
  if (self->on_launch_) self->on_launch_(args, cwd);
  return G_SOURCE_CONTINUE;
}

SingleInstance::~SingleInstance() {
  if (source_ != 0) g_source_remove(source_);
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace marrowby_lib::shell::gtk
