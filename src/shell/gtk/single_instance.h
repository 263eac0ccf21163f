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
//
// The library is found by its path, so the lock follows the path: when the folder there is no
// longer the one this program holds (renamed away, replaced by a copy from a backup, swapped with
// another), the running program takes the lock of the folder now at the path before it works on
// it again (follow()), and when another program holds that one, it no longer works on the library
// and says so in words (lost()). A later launch that takes the lock of a folder at the path while
// a running program still answers at the socket of that path (its own folder was renamed away)
// lets go of the lock again and hands its launch over: the running program then takes the folder.
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "paths/paths.h"

namespace marrowby_lib::shell::gtk {

// The lock file's name in the library folder.
inline constexpr std::string_view kLockFileName = paths::kWindowLockName;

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

  enum class Follow {
    same,   // the folder at the path is the one held (or no library was taken)
    moved,  // the lock moved to the folder now at the path (or was had again)
    lost,   // another program holds the folder at the path, or it cannot be had: lost() says why
  };
  // Takes the lock of the folder now at the library's path when it is not the one held. While
  // nothing stands at the path, the folder held is kept (and `same` answered). What changed is said
  // to the watcher (watch()), whoever asked.
  Follow follow();
  // Why this program no longer works on the library; empty while it does.
  const std::string& lost() const { return lost_; }
  // Follows the library's path on the main loop (its parent folder watched, and looked at every
  // second besides): `on_change` runs on the main thread with what changed and in words.
  using OnChange = std::function<void(Follow, const std::string& words)>;
  void watch(OnChange on_change);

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
  // Binds the listening socket at socket_path_ and names it in the lock file.
  bool bind_socket();
  void name_socket() const;
  // follow() without a word to the watcher.
  Follow take_folder_at_path();

  std::string dir_, socket_path_, refusal_;
  std::string path_;  // the library's path as the program spells it
  std::string lost_;
  dev_t held_dev_ = 0;
  ino_t held_ino_ = 0;
  ino_t socket_ino_ = 0;  // the socket this program bound
  bool held_ = false;     // a library folder was taken
  int inotify_fd_ = -1;
  unsigned inotify_source_ = 0, timer_source_ = 0;
  OnChange on_change_;
  int folder_fd_ = -1;  // the library folder, locked
  int lock_fd_ = -1;    // the lock file, locked
  int listen_fd_ = -1;
  unsigned source_ = 0;
  OnLaunch on_launch_;
  static int on_accept(int fd, unsigned condition, void* self);
};

}  // namespace marrowby_lib::shell::gtk
