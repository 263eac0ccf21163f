// Single instance: a second acquirer hands its launch to the first over the local socket.
#include "shell/gtk/single_instance.h"

#include <glib.h>
#include <gtest/gtest.h>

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

}  // namespace
