#pragma once
// One running program per library folder: an advisory lock on the library folder itself (found
// through its real path, so every spelling of HOME and every link to it meet at one lock), beside
// the lock file inside it, and a local socket in a folder only the user can enter, whose path the
// running program writes into the lock file. The folder's lock is what keeps a second program out:
// whatever becomes of the lock file's directory entry while a program runs (replaced by rename by a
// sync tool or a restore from a backup, removed, renamed away), no second program runs on the
// library. A later launch that finds the lock taken sends its arguments and working folder to the
// running program over that socket (named in the lock file, else at its usual place) and ends;
// while the running program is ending (its socket closed, its lock still held), the later launch
// waits for the lock and then runs. The running program accepts messages only from processes of
// the same user. The locks go with their holder, however that ends.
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
  // Stops accepting later launches (the program is ending); the locks stay until it has ended, and
  // a later launch waits for them meanwhile.
  void stop_listening();
  ~SingleInstance();

  // How long a later launch waits for a running program that neither answers nor ends.
  static constexpr int kWaitForHolderMs = 20000;

 private:
  enum class FileLock { taken, held, refused };
  // Takes the lock file's lock once the folder's is held: held when another program has it,
  // refused (refusal_ set, nothing held) when it cannot be had.
  FileLock lock_the_file(const std::string& library, const std::string& lock_path);
  // Hands this launch to the running program; false when none answered.
  bool hand_over(const std::string& library, const std::string& lock_path,
                 const std::string& text) const;
  void release();

  std::string dir_, socket_path_, refusal_;
  int folder_fd_ = -1;  // the library folder, locked
  int lock_fd_ = -1;    // the lock file, locked
  int listen_fd_ = -1;
  unsigned source_ = 0;
  OnLaunch on_launch_;
  static int on_accept(int fd, unsigned condition, void* self);
};

}  // namespace marrowby_lib::shell::gtk
