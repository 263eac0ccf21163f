// The sign-in state without a reachable secret service: kept in a file only the user can read,
// outside the library folder that the page can reach.
#include "shell/gtk/secret_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "testing/fixtures.h"

namespace {

using marrowby_lib::testing::ScopedEnv;

TEST(SecretStore, FallsBackToAPrivateFileOutsideTheLibrary) {
  marrowby_lib::testing::TempHome home;
  ScopedEnv data("XDG_DATA_HOME", (home.home() / "data").string());
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.home() / "no-bus").string());

  marrowby_lib::shell::gtk::SecretStore store("test-store");
  ASSERT_TRUE(store.set("client-authorization", "Bearer s3cret"));
  auto back = store.get("client-authorization");
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, "Bearer s3cret");

  const auto file = home.home() / "data" / "com.marrowby.app" / "test-store.secrets.json";
  ASSERT_TRUE(std::filesystem::exists(file));
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
  EXPECT_FALSE(std::filesystem::exists(home.library_root()));

  // A new store of the same name (a later run) reads it back; removal forgets it.
  marrowby_lib::shell::gtk::SecretStore later("test-store");
  auto again = later.get("client-authorization");
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, "Bearer s3cret");
  ASSERT_TRUE(later.remove("client-authorization"));
  marrowby_lib::shell::gtk::SecretStore last("test-store");
  auto gone = last.get("client-authorization");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
}

}  // namespace
