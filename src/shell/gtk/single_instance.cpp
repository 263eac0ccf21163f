#include "shell/gtk/single_instance.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <glib-unix.h>
#include <kestrow_common/logging.h>
#include <sys/file.h>
#include <sys/inotify.h>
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
#include "paths/paths.h"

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

// The library folder, made when missing, as its real path (links, "." and ".." resolved and
// repeated or trailing separators gone), so that every spelling of one HOME names one library.
// Empty when it cannot be made or resolved: the set-up then reports the library as it does.
std::string real_library_path() {
  auto root = marrowby_lib::paths::ensure_root_dir();
  if (!root) return {};
  char* real = ::realpath(root->c_str(), nullptr);
  if (real == nullptr) return {};
  std::string text(real);
  std::free(real);
  return text;
}

// The socket's name in the runtime folder carries a digest of the library's real path.
std::string instance_name(const std::string& library) {
  const size_t h = std::hash<std::string>{}(library);
  char buf[64];
  std::snprintf(buf, sizeof buf, "com.marrowby.app-%016zx", h);
  return buf;
}

// The socket path the running instance wrote into the lock file; empty while it has written none.
std::string socket_path_from(int lock_fd) {
  char buf[4096];
  const ssize_t n = ::pread(lock_fd, buf, sizeof buf, 0);
  if (n <= 0) return {};
  std::string path(buf, static_cast<size_t>(n));
  if (const size_t lf = path.find('\n'); lf != std::string::npos) path.resize(lf);
  // Only a socket of this user is ever written to.
  struct stat st {};
  if (path.empty() || path.front() != '/' || ::lstat(path.c_str(), &st) != 0 ||
      !S_ISSOCK(st.st_mode) || st.st_uid != ::getuid()) {
    return {};
  }
  return path;
}

// What a lock file that is not a regular file is, in words.
std::string kind_of(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return "is a folder, not a file";
  if (S_ISLNK(st.st_mode)) return "is a symbolic link";
  if (S_ISFIFO(st.st_mode)) return "is a named pipe (FIFO), not a file";
  if (S_ISSOCK(st.st_mode)) return "is a socket, not a file";
  return "is a device, not a file";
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

// Whether a running program answers at `path` (a socket of this user's).
bool answers_at(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) ||
      st.st_uid != ::getuid())
    return false;
  const int fd = connect_to(path);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// The library's path as the program spells it (HOME/Marrowby); empty without a home.
std::string spelled_library_path() {
  auto root = marrowby_lib::paths::root_dir_path();
  return root ? root->string() : std::string();
}

}  // namespace

bool SingleInstance::acquire(const std::vector<std::string>& args) {
  const std::string library = real_library_path();
  if (library.empty()) return true;
  // The lock is held on the library folder itself, so two programs on one library see the same
  // lock whatever HOME or runtime folder each was given, and nothing done to the lock file's entry
  // (replaced, removed, renamed) frees it. The lock file beside it is locked as well and names the
  // running program's socket. The system lets go of both when their holder ends, however it ends:
  // a crashed program leaves nothing stale behind. Without them this program does not start on the
  // library: whatever stands in the lock file's place is left as it is.
  const std::string lock_path = library + "/" + std::string(kLockFileName);
  std::error_code ec;
  const nlohmann::json msg = {{"args", args}, {"cwd", std::filesystem::current_path(ec).string()}};
  const std::string text = msg.dump() + "\n";
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitForHolderMs);
  for (;;) {
    folder_fd_ = ::open(library.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (folder_fd_ < 0) {
      refusal_ = fmt::format("Marrowby cannot start on the library {}: it cannot be opened ({}).",
                             library, std::strerror(errno));
      KESTROW_LOG_ERROR("shell", "{}", refusal_);
      return false;
    }
    bool ours = ::flock(folder_fd_, LOCK_EX | LOCK_NB) == 0;
    if (!ours && errno != EWOULDBLOCK) {
      // A file system without such locks: the lock file alone keeps a second program out.
      KESTROW_LOG_WARN("shell", "the library folder {} cannot be locked ({}); its lock file is",
                       library, std::strerror(errno));
      ::close(folder_fd_);
      folder_fd_ = -1;
      ours = true;
    }
    if (ours) {
      const FileLock file = lock_the_file(library, lock_path);
      if (file == FileLock::taken) {
        dir_ = runtime_dir();
        if (dir_.empty()) {
          KESTROW_LOG_WARN("shell",
                           "no private runtime folder; later launches cannot be handed over");
        } else {
          socket_path_ = dir_ + "/" + instance_name(library) + ".sock";
        }
        // A program still runs for this path while the folder it holds went elsewhere (renamed
        // away): the launch is its, and it takes the folder now at the path once this one lets go.
        if (!answers_at(socket_path_)) {
          // No socket is named until this instance listens.
          if (lock_fd_ >= 0) (void)::ftruncate(lock_fd_, 0);
          struct stat st {};
          if (::stat(library.c_str(), &st) == 0) {
            held_ = true;
            held_dev_ = st.st_dev;
            held_ino_ = st.st_ino;
            path_ = spelled_library_path();
          }
          return true;
        }
      }
      if (file == FileLock::refused) return false;
      // taken while another answers at the path's socket, or held: a program that locks only the
      // file runs.
    }
    release();
    // Another instance runs: hand it this launch. It may still be starting, or be ending (its
    // socket closed, its lock still held): either way this launch tries again until it is handed
    // over or the lock is free.
    if (hand_over(library, lock_path, text)) return false;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  KESTROW_LOG_WARN("shell", "Marrowby is already running but did not answer");
  return false;
}

SingleInstance::FileLock SingleInstance::lock_the_file(const std::string& library,
                                                       const std::string& lock_path) {
  const auto refuse = [&](const std::string& why) {
    refusal_ = fmt::format(
        "Marrowby cannot start on the library {}: its lock file {} {}. Move it away, then "
        "start Marrowby again.",
        library, lock_path, why);
    KESTROW_LOG_ERROR("shell", "{}", refusal_);
    release();
    return FileLock::refused;
  };
  // What stands there is looked at before it is opened: a device is never opened.
  struct stat st {};
  if (::lstat(lock_path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return refuse(kind_of(st));
  lock_fd_ = ::open(lock_path.c_str(),
                    O_CREAT | O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  // A lock file that cannot be written (a read-only library) still locks; later launches then
  // find no socket named in it and look at the socket's usual place.
  if (lock_fd_ < 0 && (errno == EACCES || errno == EROFS))
    lock_fd_ = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (lock_fd_ < 0) {
    if (errno == ELOOP) return refuse("is a symbolic link");
    return refuse(fmt::format("cannot be opened ({})", std::strerror(errno)));
  }
  if (::fstat(lock_fd_, &st) != 0)
    return refuse(fmt::format("cannot be examined ({})", std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return refuse(kind_of(st));
  if (::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0) return FileLock::taken;
  if (errno == EWOULDBLOCK) return FileLock::held;
  // Without the file's lock the folder's still keeps a second program out.
  if (folder_fd_ >= 0) return FileLock::taken;
  return refuse(fmt::format("cannot be locked ({})", std::strerror(errno)));
}

bool SingleInstance::hand_over(const std::string& library, const std::string& lock_path,
                               const std::string& text) const {
  // The socket the running program named in the lock file (when the file there is a regular one),
  // then the one at its usual place in this launch's runtime folder.
  std::vector<std::string> sockets;
  struct stat st {};
  // Looked at before it is opened: nothing but a regular file is ever opened there.
  if (::lstat(lock_path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    const int named =
        ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (named >= 0) {
      if (::fstat(named, &st) == 0 && S_ISREG(st.st_mode))
        sockets.push_back(socket_path_from(named));
      ::close(named);
    }
  }
  if (const std::string dir = runtime_dir(); !dir.empty())
    sockets.push_back(dir + "/" + instance_name(library) + ".sock");
  for (const auto& path : sockets) {
    const int fd = path.empty() ? -1 : connect_to(path);
    if (fd < 0) continue;
    (void)marrowby_lib::common::write_all(fd, text);
    ::close(fd);
    return true;
  }
  return false;
}

void SingleInstance::release() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;
  if (folder_fd_ >= 0) ::close(folder_fd_);
  folder_fd_ = -1;
}

void SingleInstance::listen(OnLaunch on_launch) {
  if ((lock_fd_ < 0 && folder_fd_ < 0) || socket_path_.empty()) return;
  on_launch_ = std::move(on_launch);
  (void)bind_socket();
}

bool SingleInstance::bind_socket() {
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
    return false;
  }
  ::chmod(socket_path_.c_str(), 0600);
  struct stat st {};
  socket_ino_ = ::lstat(socket_path_.c_str(), &st) == 0 ? st.st_ino : 0;
  name_socket();
  source_ =
      g_unix_fd_add(listen_fd_, G_IO_IN, reinterpret_cast<GUnixFDSourceFunc>(&on_accept), this);
  return true;
}

void SingleInstance::name_socket() const {
  // Later launches find the socket through the lock they fail to take.
  const std::string line = socket_path_ + "\n";
  if (lock_fd_ < 0 || ::ftruncate(lock_fd_, 0) != 0 ||
      ::pwrite(lock_fd_, line.data(), line.size(), 0) != static_cast<ssize_t>(line.size())) {
    KESTROW_LOG_WARN("shell", "cannot name the socket in the lock file: {}", std::strerror(errno));
  }
}

SingleInstance::Follow SingleInstance::take_folder_at_path() {
  if (!held_ || path_.empty()) return Follow::same;
  const auto lose = [&](std::string words) {
    if (words != lost_) KESTROW_LOG_WARN("shell", "{}", words);
    lost_ = std::move(words);
    return Follow::lost;
  };
  const std::string taken_by_another = fmt::format(
      "Another Marrowby window works on the library {} now: the folder there was moved or "
      "replaced while this window ran. This window no longer reads or writes the library; close "
      "it and use the other one.",
      path_);
  // The library's path may be a link: it is followed, as at the start.
  const int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    // Nothing there (renamed away, a restore under way): the folder held is kept until one
    // comes, which is then taken before anything is written there.
    if (errno == ENOENT) return lost_.empty() ? Follow::same : Follow::lost;
    return lose(fmt::format("Marrowby no longer works on the library {}: it cannot be opened ({}).",
                            path_, std::strerror(errno)));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return lose(
        fmt::format("Marrowby no longer works on the library {}: it cannot be examined ({}).",
                    path_, std::strerror(err)));
  }
  if (st.st_dev == held_dev_ && st.st_ino == held_ino_) {
    ::close(fd);
    if (lost_.empty()) return Follow::same;
    lost_.clear();
    return Follow::moved;
  }
  bool folder_locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  if (!folder_locked && errno == EWOULDBLOCK) {
    ::close(fd);
    return lose(taken_by_another);
  }
  // The lock file there, when a regular file stands there (or none): what else stands there is
  // left as it is, and the folder's lock alone then keeps others out.
  int file = -1;
  struct stat fst {};
  const char* name = kLockFileName.data();
  const int present = ::fstatat(fd, name, &fst, AT_SYMLINK_NOFOLLOW);
  if (present != 0 || S_ISREG(fst.st_mode)) {
    constexpr int kFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    file = ::openat(fd, name, O_CREAT | O_RDWR | kFlags, 0600);
    if (file < 0 && (errno == EACCES || errno == EROFS))
      file = ::openat(fd, name, O_RDONLY | kFlags);
    if (file >= 0 && (::fstat(file, &fst) != 0 || !S_ISREG(fst.st_mode))) {
      ::close(file);
      file = -1;
    }
  }
  if (file >= 0 && ::flock(file, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    ::close(file);
    ::close(fd);
    return lose(taken_by_another);
  }
  if (!folder_locked && file < 0) {
    ::close(fd);
    return lose(fmt::format(
        "Marrowby no longer works on the library {}: the folder now there cannot be locked.",
        path_));
  }
  // The folder now at the path is this program's: the one held before is let go.
  release();
  if (folder_locked) {
    folder_fd_ = fd;
  } else {
    ::close(fd);
  }
  lock_fd_ = file;
  held_dev_ = st.st_dev;
  held_ino_ = st.st_ino;
  lost_.clear();
  if (lock_fd_ >= 0) (void)::ftruncate(lock_fd_, 0);
  // Listening again names the socket there; a program that held the folder meanwhile may have
  // taken the socket's place away as it ended.
  if (listen_fd_ >= 0) {
    if (source_ != 0) g_source_remove(source_);
    source_ = 0;
    ::close(listen_fd_);
    listen_fd_ = -1;
    (void)bind_socket();
  }
  KESTROW_LOG_INFO("shell", "the library folder {} was moved or replaced; its lock is taken again",
                   path_);
  return Follow::moved;
}

SingleInstance::Follow SingleInstance::follow() {
  const std::string before = lost_;
  const Follow result = take_folder_at_path();
  if (!on_change_) return result;
  if (result == Follow::moved) {
    on_change_(Follow::moved,
               fmt::format("The library folder {} was moved or replaced while Marrowby ran: this "
                           "window now works on the folder there.",
                           path_));
  } else if (result == Follow::lost && lost_ != before) {
    on_change_(Follow::lost, lost_);
  }
  return result;
}

void SingleInstance::watch(OnChange on_change) {
  on_change_ = std::move(on_change);
  if (!held_ || path_.empty() || inotify_fd_ >= 0) return;
  // The parent folder says at once when the library's entry is renamed, removed or made; a look
  // every second catches what it cannot see (the parent itself replaced, a network file system).
  inotify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  const std::string parent = std::filesystem::path(path_).parent_path().string();
  if (inotify_fd_ >= 0 &&
      ::inotify_add_watch(inotify_fd_, parent.c_str(),
                          IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR) >= 0) {
    inotify_source_ = g_unix_fd_add(
        inotify_fd_, G_IO_IN,
        +[](int fd, GIOCondition, gpointer self) -> gboolean {
          alignas(inotify_event) char buf[4096];
          while (::read(fd, buf, sizeof buf) > 0) {
          }
          (void)static_cast<SingleInstance*>(self)->follow();
          return G_SOURCE_CONTINUE;
        },
        this);
  } else {
    KESTROW_LOG_WARN("shell", "the library's folder {} cannot be watched: {}", parent,
                     std::strerror(errno));
  }
  timer_source_ = g_timeout_add_seconds(
      1,
      +[](gpointer self) -> gboolean {
        (void)static_cast<SingleInstance*>(self)->follow();
        return G_SOURCE_CONTINUE;
      },
      this);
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
  // A later launch may have found a folder at the path that this program does not hold yet.
  (void)self->follow();
  if (self->on_launch_) self->on_launch_(args, cwd);
  return G_SOURCE_CONTINUE;
}

void SingleInstance::stop_listening() {
  if (source_ != 0) g_source_remove(source_);
  source_ = 0;
  if (inotify_source_ != 0) g_source_remove(inotify_source_);
  inotify_source_ = 0;
  if (timer_source_ != 0) g_source_remove(timer_source_);
  timer_source_ = 0;
  if (inotify_fd_ >= 0) ::close(inotify_fd_);
  inotify_fd_ = -1;
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    // Only its own socket: a program that took the library meanwhile listens at the same place.
    struct stat st {};
    if (::lstat(socket_path_.c_str(), &st) == 0 && st.st_ino == socket_ino_)
      ::unlink(socket_path_.c_str());
  }
  listen_fd_ = -1;
}

SingleInstance::~SingleInstance() {
  stop_listening();
  release();
}

}  // namespace marrowby_lib::shell::gtk
