// Single instance: a second acquirer hands its launch to the first over the local socket.
#include "shell/gtk/single_instance.h"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "testing/fixtures.h"

namespace {

using marrowby_lib::shell::gtk::SingleInstance;

class RuntimeDir {
 public:
  RuntimeDir() {
    ::chmod(dir_.path().c_str(), 0700);
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    if (old) saved_ = old;
    ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
  }
  ~RuntimeDir() {
    if (saved_) {
      ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }

 private:
  marrowby_lib::testing::TempDir dir_;
  std::optional<std::string> saved_;
};

TEST(SingleInstance, LaterLaunchIsHandedToTheRunningOneWithItsArguments) {
  marrowby_lib::testing::TempHome home;
  RuntimeDir runtime;
  SingleInstance first;
  ASSERT_TRUE(first.acquire({"marrowby"}));
  std::optional<std::vector<std::string>> got;
  std::string cwd;
  first.listen([&](const std::vector<std::string>& args, const std::string& c) {
    got = args;
    cwd = c;
  });

  bool second_runs = true;
  std::thread later([&] {
    SingleInstance second;
    second_runs = second.acquire({"marrowby", "marrowby://open/x"});
  });
  while (!got) g_main_context_iteration(nullptr, TRUE);
  later.join();
  EXPECT_FALSE(second_runs);
  EXPECT_EQ(*got, (std::vector<std::string>{"marrowby", "marrowby://open/x"}));
  EXPECT_FALSE(cwd.empty());
}

TEST(SingleInstance, ALibraryOfAnotherHomeRunsOnItsOwn) {
  RuntimeDir runtime;
  std::optional<marrowby_lib::testing::TempHome> a(std::in_place);
  SingleInstance first;
  ASSERT_TRUE(first.acquire({"marrowby"}));
  a.reset();
  marrowby_lib::testing::TempHome b;
  SingleInstance other;
  EXPECT_TRUE(other.acquire({"marrowby"}));
}

TEST(SingleInstance, TheLockIsFreedWhenTheRunningOneEnds) {
  marrowby_lib::testing::TempHome home;
  RuntimeDir runtime;
  {
    SingleInstance first;
    ASSERT_TRUE(first.acquire({"marrowby"}));
    first.listen([](const std::vector<std::string>&, const std::string&) {});
  }
  SingleInstance next;
  EXPECT_TRUE(next.acquire({"marrowby"}));
}

// A later launch tried on its own thread while the main loop serves the running one: whether it
// went on to run, and how many launches the running one received meanwhile.
struct LaterLaunch {
  bool runs = true;
  int received = 0;
};
LaterLaunch launch_beside(const int& launches) {
  const int before = launches;
  LaterLaunch out;
  std::atomic<bool> answered = false;
  std::thread later([&] {
    SingleInstance second;
    out.runs = second.acquire({"marrowby", "second"});
    answered = true;
  });
  // Until the launch arrives, or the second one has answered without handing it over.
  while (launches == before && !answered) {
    if (!g_main_context_iteration(nullptr, FALSE))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  later.join();
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  out.received = launches - before;
  return out;
}

// Every way of spelling one HOME reaches the one library folder, and with it the running instance.
TEST(SingleInstance, EverySpellingOfTheHomeFolderMeetsTheRunningOne) {
  marrowby_lib::testing::TempHome home;
  RuntimeDir runtime;
  const std::filesystem::path link =
      home.home().parent_path() / (home.home().filename().string() + "-link");
  std::filesystem::create_directory_symlink(home.home(), link);
  SingleInstance first;
  ASSERT_TRUE(first.acquire({"marrowby"}));
  int launches = 0;
  first.listen([&](const std::vector<std::string>&, const std::string&) { ++launches; });

  const std::string spelled = home.home().string();
  const std::vector<std::string> spellings = {
      spelled + "/",  spelled + "/./",
      spelled + "//", spelled + "/../" + home.home().filename().string(),
      link.string(),  link.string() + "/"};
  for (const auto& spelling : spellings) {
    SCOPED_TRACE(spelling);
    marrowby_lib::testing::ScopedEnv env("HOME", spelling);
    const LaterLaunch got = launch_beside(launches);
    EXPECT_FALSE(got.runs);
    EXPECT_EQ(got.received, 1);
  }
  std::filesystem::remove(link);
}

// The lock sits in the library folder: a program with a runtime folder of its own still defers to
// the running one, and a program that was killed leaves no lock behind.
TEST(SingleInstance, TheLibraryLockHoldsAcrossRuntimeFoldersAndDiesWithItsHolder) {
  marrowby_lib::testing::TempHome home;
  RuntimeDir runtime;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    SingleInstance first;
    if (!first.acquire({"marrowby"})) ::_exit(1);
    first.listen([](const std::vector<std::string>&, const std::string&) {});
    (void)!::write(ready[1], "x", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  EXPECT_TRUE(std::filesystem::is_regular_file(
      home.library_root() / std::string(marrowby_lib::shell::gtk::kLockFileName)));

  {
    RuntimeDir other_runtime;
    SingleInstance second;
    EXPECT_FALSE(second.acquire({"marrowby"}));
  }
  ::kill(holder, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  SingleInstance next;
  EXPECT_TRUE(next.acquire({"marrowby"}));
}

// Whatever becomes of the lock file's entry while a program runs (a sync tool or a restore from a
// backup replacing it by rename, a clean-up removing it or renaming it away), no second program
// runs on the library: each later launch is handed to the running one.
TEST(SingleInstance, NoSecondProgramRunsWhateverBecomesOfTheLockFilesEntry) {
  namespace fs = std::filesystem;
  RuntimeDir runtime;
  const struct {
    const char* what;
    std::function<void(const fs::path& lock)> change;
  } cases[] = {
      {"replaced by rename with a new file",
       [](const fs::path& lock) {
         marrowby_lib::testing::write_file(lock.string() + ".sync", "");
         fs::rename(lock.string() + ".sync", lock);
       }},
      {"replaced by rename with a backup's copy naming an old socket",
       [](const fs::path& lock) {
         marrowby_lib::testing::write_file(lock.string() + ".restore", "/tmp/gone/old.sock\n");
         fs::rename(lock.string() + ".restore", lock);
       }},
      {"removed", [](const fs::path& lock) { fs::remove(lock); }},
      {"renamed away", [](const fs::path& lock) { fs::rename(lock, lock.string() + ".bak"); }},
      {"replaced by a folder",
       [](const fs::path& lock) {
         fs::remove(lock);
         fs::create_directory(lock);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    marrowby_lib::testing::TempHome home;
    const fs::path lock =
        home.library_root() / std::string(marrowby_lib::shell::gtk::kLockFileName);
    int launches = 0;
    {
      SingleInstance first;
      ASSERT_TRUE(first.acquire({"marrowby"}));
      first.listen([&](const std::vector<std::string>&, const std::string&) { ++launches; });
      c.change(lock);
      for (int later = 0; later < 2; ++later) {
        const LaterLaunch got = launch_beside(launches);
        EXPECT_FALSE(got.runs) << "launch " << later;
        EXPECT_EQ(got.received, 1) << "launch " << later;
      }
    }
    // Once the running one has ended, a launch runs (where a lock file can be had).
    if (!fs::is_directory(lock)) {
      SingleInstance next;
      EXPECT_TRUE(next.acquire({"marrowby"}));
    }
  }
}

// A launch while the running program is ending (it no longer listens, and still holds the library)
// waits for it to end, and then runs.
TEST(SingleInstance, ALaunchWhileTheRunningOneEndsRunsOnceItHasEnded) {
  marrowby_lib::testing::TempHome home;
  RuntimeDir runtime;
  std::optional<SingleInstance> first(std::in_place);
  ASSERT_TRUE(first->acquire({"marrowby"}));
  first->listen([](const std::vector<std::string>&, const std::string&) {});
  first->stop_listening();
  std::atomic<bool> ended = false;
  std::atomic<bool> answered = false;
  bool runs = false;
  bool ended_when_answered = false;
  std::thread later([&] {
    SingleInstance second;
    runs = second.acquire({"marrowby"});
    ended_when_answered = ended;
    answered = true;
  });
  // The later launch is still waiting while the running one has not ended (the wait is bounded
  // by SingleInstance::kWaitForHolderMs, far longer than this).
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(answered);
  ended = true;
  first.reset();
  later.join();
  EXPECT_TRUE(runs);
  EXPECT_TRUE(ended_when_answered);
}

// A lock file that is not a regular file: the program does not run on that library (never two
// windows at once), says why in words, and leaves what stands there as it is.
TEST(SingleInstance, ALockThatIsNoFileKeepsEveryLaunchFromRunningInWords) {
  namespace fs = std::filesystem;
  RuntimeDir runtime;
  const struct {
    const char* kind;
    std::function<void(const fs::path& lock, const fs::path& beside)> make;
    const char* words;
    fs::file_type type;
  } cases[] = {
      {"folder",
       [](const fs::path& lock, const fs::path&) {
         fs::create_directory(lock);
         marrowby_lib::testing::write_file(lock / "kept.txt", "kept");
       },
       "is a folder, not a file", fs::file_type::directory},
      {"link to a file",
       [](const fs::path& lock, const fs::path& beside) {
         marrowby_lib::testing::write_file(beside / "mine.txt", "mine");
         fs::create_symlink(beside / "mine.txt", lock);
       },
       "is a symbolic link", fs::file_type::symlink},
      {"dangling link",
       [](const fs::path& lock, const fs::path& beside) {
         fs::create_symlink(beside / "nothing", lock);
       },
       "is a symbolic link", fs::file_type::symlink},
      {"FIFO",
       [](const fs::path& lock, const fs::path&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); },
       "is a named pipe (FIFO), not a file", fs::file_type::fifo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    marrowby_lib::testing::TempHome home;
    const fs::path lock =
        home.library_root() / std::string(marrowby_lib::shell::gtk::kLockFileName);
    fs::create_directories(home.library_root());
    c.make(lock, home.home());
    const std::string real = fs::canonical(home.library_root()).string();
    for (int launch = 0; launch < 2; ++launch) {
      SingleInstance instance;
      EXPECT_FALSE(instance.acquire({"marrowby"}));
      EXPECT_EQ(instance.refusal(), "Marrowby cannot start on the library " + real +
                                        ": its lock file " + real + "/.marrowby.lock " + c.words +
                                        ". Move it away, then start Marrowby again.");
    }
    EXPECT_EQ(fs::symlink_status(lock).type(), c.type);
    if (c.type == fs::file_type::directory) {
      EXPECT_EQ(marrowby_lib::testing::read_file(lock / "kept.txt"), "kept");
    }
    if (std::string(c.kind) == "link to a file") {
      EXPECT_EQ(marrowby_lib::testing::read_file(home.home() / "mine.txt"), "mine");
    }
    EXPECT_FALSE(fs::exists(home.home() / "nothing"));
  }
}

}  // namespace

namespace {

namespace fs = std::filesystem;
using Follow = SingleInstance::Follow;

// Whether some program holds the lock of the folder at `path` (a lock of this test's own cannot
// be had beside it).
bool folder_locked(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

// A copy of the library's files as a restore from a backup makes it: a new folder, the same
// files (the lock file's bytes, the run record) in it.
void copy_folder(const fs::path& from, const fs::path& to) {
  fs::copy(from, to, fs::copy_options::recursive);
}

// What becomes of the library's folder under a running program, and where the folder it held
// went meanwhile.
struct FolderChange {
  const char* what;
  std::function<void(const fs::path& library)> change;
};
const FolderChange kChanges[] = {
    {"renamed away, a new library made at its path",
     [](const fs::path& library) {
       fs::rename(library, library.string() + "-2025");
       fs::create_directory(library);
     }},
    {"replaced by a copy (a restore from a backup)",
     [](const fs::path& library) {
       copy_folder(library, library.string() + ".restore");
       fs::rename(library, library.string() + ".old");
       fs::rename(library.string() + ".restore", library);
     }},
    {"swapped with another folder",
     [](const fs::path& library) {
       const fs::path other = library.string() + "-other";
       fs::create_directory(other);
       ASSERT_EQ(::renameat2(AT_FDCWD, library.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE),
                 0);
     }},
};

// The running program takes the folder now at the library's path before it works there again:
// the folder there is locked by it, later launches are handed to it, and once it has ended, a
// launch runs on that folder.
TEST(SingleInstanceFollow, TheLockFollowsTheFolderAtTheLibrarysPath) {
  RuntimeDir runtime;
  for (const auto& c : kChanges) {
    SCOPED_TRACE(c.what);
    marrowby_lib::testing::TempHome home;
    const fs::path library = home.library_root();
    int launches = 0;
    {
      SingleInstance first;
      ASSERT_TRUE(first.acquire({"marrowby"}));
      first.listen([&](const std::vector<std::string>&, const std::string&) { ++launches; });
      EXPECT_EQ(first.follow(), Follow::same);
      c.change(library);
      ASSERT_FALSE(folder_locked(library)) << "nothing holds the new folder yet";
      EXPECT_EQ(first.follow(), Follow::moved);
      EXPECT_TRUE(first.lost().empty());
      EXPECT_TRUE(folder_locked(library));
      EXPECT_EQ(first.follow(), Follow::same);
      const LaterLaunch got = launch_beside(launches);
      EXPECT_FALSE(got.runs);
      EXPECT_EQ(got.received, 1);
    }
    EXPECT_FALSE(folder_locked(library));
    SingleInstance next;
    EXPECT_TRUE(next.acquire({"marrowby"}));
  }
}

// A later launch that comes before the running program has looked: it finds the new folder free,
// and the running one answering at the library's path; it lets the folder go and hands its launch
// over, and the running one takes the folder. Never two programs.
TEST(SingleInstanceFollow, ALaunchBeforeTheRunningOneLookedIsHandedToIt) {
  RuntimeDir runtime;
  for (const auto& c : kChanges) {
    SCOPED_TRACE(c.what);
    marrowby_lib::testing::TempHome home;
    const fs::path library = home.library_root();
    int launches = 0;
    SingleInstance first;
    ASSERT_TRUE(first.acquire({"marrowby"}));
    first.listen([&](const std::vector<std::string>&, const std::string&) { ++launches; });
    c.change(library);
    for (int later = 0; later < 2; ++later) {
      const LaterLaunch got = launch_beside(launches);
      EXPECT_FALSE(got.runs) << "launch " << later;
      EXPECT_EQ(got.received, 1) << "launch " << later;
    }
    EXPECT_TRUE(folder_locked(library));
    EXPECT_EQ(first.follow(), Follow::same);
  }
}

// Another program holds the folder now at the path: this one no longer works on the library, and
// says so in words, once; when the other has ended, the folder is taken after all.
TEST(SingleInstanceFollow, AFolderAnotherProgramHoldsIsLostInWordsUntilItIsFree) {
  RuntimeDir runtime;
  marrowby_lib::testing::TempHome home;
  const fs::path library = home.library_root();
  SingleInstance first;
  ASSERT_TRUE(first.acquire({"marrowby"}));
  std::vector<std::pair<Follow, std::string>> said;
  first.watch([&](Follow f, const std::string& words) { said.emplace_back(f, words); });

  fs::rename(library, library.string() + "-2025");
  fs::create_directory(library);
  const int other = ::open(library.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  // The watcher hears of it by itself.
  while (said.empty()) g_main_context_iteration(nullptr, TRUE);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].first, Follow::lost);
  EXPECT_EQ(said[0].second,
            "Another Marrowby window works on the library " + library.string() +
                " now: the folder there was moved or replaced while this window ran. This window "
                "no longer reads or writes the library; close it and use the other one.");
  EXPECT_EQ(first.follow(), Follow::lost);
  EXPECT_EQ(first.lost(), said[0].second);
  // Its own folder, moved away, is still its: nothing else runs on it meanwhile.
  EXPECT_TRUE(folder_locked(library.string() + "-2025"));

  ::close(other);
  while (said.size() < 2) g_main_context_iteration(nullptr, TRUE);
  EXPECT_EQ(said[1].first, Follow::moved);
  EXPECT_TRUE(first.lost().empty());
  EXPECT_TRUE(folder_locked(library));
  EXPECT_FALSE(folder_locked(library.string() + "-2025"));
  first.stop_listening();
}

// Renamed away with nothing at the path yet (a restore under way): the folder held is kept, and
// the one that then comes is taken; the watcher says so, whoever looked first.
TEST(SingleInstanceFollow, NothingAtThePathKeepsTheFolderHeldUntilOneComes) {
  RuntimeDir runtime;
  marrowby_lib::testing::TempHome home;
  const fs::path library = home.library_root();
  SingleInstance first;
  ASSERT_TRUE(first.acquire({"marrowby"}));
  std::vector<Follow> said;
  first.watch([&](Follow f, const std::string&) { said.push_back(f); });
  fs::rename(library, library.string() + ".old");
  EXPECT_EQ(first.follow(), Follow::same);
  EXPECT_TRUE(folder_locked(library.string() + ".old"));
  fs::create_directory(library);
  while (said.empty()) g_main_context_iteration(nullptr, TRUE);
  EXPECT_EQ(said, std::vector<Follow>{Follow::moved});
  EXPECT_TRUE(folder_locked(library));
  // Asked before the watcher has looked (a command about to run): the watcher is told all the
  // same, once.
  fs::rename(library, library.string() + ".older");
  fs::create_directory(library);
  EXPECT_EQ(first.follow(), Follow::moved);
  EXPECT_EQ(said, (std::vector<Follow>{Follow::moved, Follow::moved}));
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(said.size(), 2u);
  EXPECT_TRUE(folder_locked(library));
  first.stop_listening();
}

}  // namespace
