#pragma once
// One running program per library folder: an advisory lock on a file inside the library folder
// (found through its real path, so every spelling of HOME and every link to it meet at one lock),
// plus a local socket in a folder only the user can enter, whose path the running program writes
// into the lock file. A later launch that finds the lock taken sends its arguments and working
// folder to the running program over that socket and ends; the running program accepts messages
// only from processes of the same user. The lock goes with its holder, however that ends.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace marrowby_lib::shell::gtk {

// The lock file's name in the library folder.
inline constexpr std::string_view kLockFileName = ".marrowby.lock";

class SingleInstance {
 public:
  using OnLaunch =
      std::function<void(const std::vector<std::string>& args, const std::string& cwd)>;

  // Takes the lock. Returns false when another instance holds it; the arguments have then been
  // handed to it (or could not be, which is reported on standard error). Also false, with
  // refusal() saying why in words (reported on standard error too), when the lock cannot be had:
  // something that is not a regular file stands at its place (a folder, a link, a FIFO, ...), or
  // it cannot be opened or locked. This program then does not run on the library, so two windows
  // never do; what stands there is left as it is.
  bool acquire(const std::vector<std::string>& args);
  // Why acquire() refused to run on the library; empty when it did not.
  const std::string& refusal() const { return refusal_; }
  // Starts accepting later launches on the main loop; `on_launch` runs on the main thread.
  void listen(OnLaunch on_launch);
  ~SingleInstance();

 private:
  std::string dir_, socket_path_, refusal_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  unsigned source_ = 0;
  OnLaunch on_launch_;
  static int on_accept(int fd, unsigned condition, void* self);
};

}  // namespace marrowby_lib::shell::gtk
