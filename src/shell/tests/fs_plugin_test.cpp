// The file-system plugin inside the library scope: canonical paths, links out of the library, and
// the granted commands' results.
#include "shell/plugins/fs_plugin.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>

#include "shell/acl.h"
#include "shell/base64.h"
#include "testing/fixtures.h"

namespace {

namespace fs = std::filesystem;
using marrowby_lib::shell::fs_plugin::run;

// Each test starts with a fresh temporary home, because SetUp builds the folders again before
// every test body. The tests reach the plugin through call() when they have a plain path, and
// through run() directly when the path must be missing, of the wrong type or hold odd bytes.
class FsPlugin : public ::testing::Test {
 protected:
  marrowby_lib::testing::TempHome home;
  marrowby_lib::shell::acl::Scope scope;
  std::string h;

  void SetUp() override {
    auto g = marrowby_lib::shell::acl::main_window_grant();
    // The scope comes from the main window's own grant for read_text_file, and this one scope is
    // then handed to the other commands too, write_file and mkdir among them.
    scope = marrowby_lib::shell::acl::check(
                g, marrowby_lib::shell::acl::Call::local_main("plugin:fs|read_text_file"))
                ->scope;
    h = home.home().string();
    fs::create_directories(home.library_root() / "Physics");
    // The two contents tell the files apart: a test that reads "outside" has left the library.
    // secret.txt lies in the home folder, one level above the library root, which is why a single
    // ".." reaches it.
    marrowby_lib::testing::write_file(home.library_root() / "Physics" / "notes.txt", "inside");
    marrowby_lib::testing::write_file(home.home() / "secret.txt", "outside");
  }
  std::expected<nlohmann::json, std::string> call(const std::string& cmd, const fs::path& p,
                                                  nlohmann::json extra = nlohmann::json::object()) {
    // `extra` is a copy, so adding the path does not change the caller's object. The path is
    // passed as written, with its ".." parts left in, so that resolving them is left to the
    // plugin.
    extra["path"] = p.string();
    return run(cmd, extra, scope, h);
  }
};

TEST_F(FsPlugin, ReadsInsideTheLibraryAndRefusesEverythingElse) {
  auto inside = call("read_text_file", home.library_root() / "Physics" / "notes.txt");
  ASSERT_TRUE(inside) << inside.error();
  EXPECT_EQ(*inside, "inside");

  // The second and third paths begin with the library root as text, so comparing prefixes would
  // admit them. Resolved, Physics/../../secret.txt climbs from Physics to the library and then to
  // the home folder.
  const fs::path outside[] = {
      home.home() / "secret.txt",
      home.library_root() / ".." / "secret.txt",
      home.library_root() / "Physics" / ".." / ".." / "secret.txt",
      home.home(),
      fs::path("/etc/passwd"),
  };
  for (const auto& p : outside) {
    auto r = call("read_text_file", p);
    ASSERT_FALSE(r) << p;
    // The message repeats the path the caller sent, not the resolved one.
    EXPECT_EQ(r.error(), "forbidden path: " + p.string());
  }
  // Taken from the home folder this would name the readable notes file, yet a relative path is
  // refused instead of being joined to a base.
  auto relative = run("read_text_file", {{"path", "Marrowby/Physics/notes.txt"}}, scope, h);
  EXPECT_FALSE(relative);
}

TEST_F(FsPlugin, LinkInsideTheLibraryCannotReachOut) {
  // One link stands in the file's own place, the other in a folder on the way to it. Both targets
  // exist, so a refusal cannot come from a missing file.
  fs::create_symlink(home.home() / "secret.txt", home.library_root() / "link.txt");
  fs::create_directory_symlink(home.home(), home.library_root() / "homelink");
  for (const auto& p :
       {home.library_root() / "link.txt", home.library_root() / "homelink" / "secret.txt"}) {
    auto r = call("read_file", p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error(), "forbidden path: " + p.string());
  }
}

TEST_F(FsPlugin, GrantedCommandsWork) {
  const fs::path dir = home.library_root() / "New" / "Deep";
  EXPECT_FALSE(call("mkdir", dir));  // not recursive: parent missing
  // Neither New nor Deep exists yet, so the recursive option has to create two levels.
  ASSERT_TRUE(call("mkdir", dir, {{"options", {{"recursive", true}}}}));
  EXPECT_EQ(*call("exists", dir), true);
  // Absence inside the scope is a successful answer of false, not an error; dereferencing the
  // result depends on that.
  EXPECT_EQ(*call("exists", dir / "nope"), false);

  // The length is given because a constructor taking only the literal would stop at the NUL and
  // keep just "a". The last byte, 0xff, never occurs in UTF-8, which the text read below relies
  // on.
  const std::string bytes("a\0b\xff", 4);
  ASSERT_TRUE(
      call("write_file", dir / "f.bin", {{"data", marrowby_lib::shell::base64_encode(bytes)}}));
  auto back = call("read_file", dir / "f.bin");
  ASSERT_TRUE(back);
  EXPECT_EQ(*marrowby_lib::shell::base64_decode((*back)["base64"].get<std::string>()), bytes);
  auto text = call("read_text_file", dir / "f.bin");
  ASSERT_FALSE(text);  // not UTF-8

  auto listing = call("read_dir", home.library_root());
  ASSERT_TRUE(listing);
  // Only the top level is listed: Deep and f.bin below New are not counted. New is expected first
  // although SetUp made Physics earlier.
  ASSERT_EQ(listing->size(), 2u);
  EXPECT_EQ((*listing)[0]["name"], "New");
  EXPECT_EQ((*listing)[0]["isDirectory"], true);
  EXPECT_EQ((*listing)[1]["name"], "Physics");

  EXPECT_FALSE(call("write_file", home.home() / "x.txt", {{"data", ""}}));
  EXPECT_FALSE(fs::exists(home.home() / "x.txt"));
  // run() is called directly because call() would add a path.
  auto missing = run("read_file", nlohmann::json::object(), scope, h);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("path"), std::string::npos);
}

// The page rewrites session.json through write_file: a write that fails part-way (here the
// file-size limit stops it) must leave the old record whole, and a replaced file keeps its mode.
TEST_F(FsPlugin, WriteFileReplacesWholeOrNotAtAll) {
  const fs::path record = home.library_root() / "Physics" / "session.json";
  // The record is written before the limit is lowered. Its 4096 bytes are also more than the 1024
  // allowed later, so a whole old record cannot be the product of a write made under the limit.
  const std::string old_record(4096, 'o');
  marrowby_lib::testing::write_file(record, old_record);
  ASSERT_EQ(::chmod(record.c_str(), 0640), 0);
  const auto data = [](const std::string& bytes) {
    return nlohmann::json{{"data", marrowby_lib::shell::base64_encode(bytes)}};
  };

  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  // Only the soft limit drops. The hard limit stays, so the process may raise the soft one again
  // afterwards without privileges.
  small.rlim_cur = 1024;
  // By default SIGXFSZ ends the process. Ignored, it lets the write return an error, so this must
  // come before the limit is lowered.
  const auto saved_signal = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // Nothing is asserted until the limit and the signal handler are restored: a failing ASSERT
  // returns at once and would leave both changed for later tests.
  auto failed = call("write_file", record, data(std::string(8192, 'n')));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, saved_signal);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "failed to write file at path: " + record.string() +
                                " with error: File too large (os error 27)");
  EXPECT_EQ(marrowby_lib::testing::read_file(record), old_record);

  ASSERT_TRUE(call("write_file", record, data("{}")));
  EXPECT_EQ(marrowby_lib::testing::read_file(record), "{}");
  struct stat st {};
  ASSERT_EQ(::stat(record.c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also carries and keeps the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_TRUE(
      call("write_file", record,
           {{"data", marrowby_lib::shell::base64_encode("+")}, {"options", {{"append", true}}}}));
  EXPECT_EQ(marrowby_lib::testing::read_file(record), "{}+");
  // Only the record itself is left in its folder besides the notes: no temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(record.parent_path()), fs::directory_iterator()),
            2);
}

TEST_F(FsPlugin, APathHoldingANulByteIsRefusedInWords) {
  // The count constructor is needed, since a string made from the literal "\0" would be empty.
  const std::string nul(1, '\0');
  const std::string inside = (home.library_root() / "Physics").string();
  for (const char* cmd : {"exists", "read_text_file", "read_dir", "write_file", "mkdir"}) {
    // A C call would stop at the NUL and see the Physics folder, which is inside, while the whole
    // text climbs out to secret.txt. The data field is there so that write_file cannot fail for
    // want of it.
    auto r = run(cmd, {{"path", inside + nul + "/../../secret.txt"}, {"data", "aGk="}}, scope, h);
    ASSERT_FALSE(r) << cmd;
    EXPECT_NE(r.error().find("holds a NUL byte"), std::string::npos) << cmd << ": " << r.error();
  }
  EXPECT_EQ(marrowby_lib::testing::read_file(home.home() / "secret.txt"), "outside");
}

TEST_F(FsPlugin, BadArgumentsAreAnsweredInTheSameWords) {
  // The path is inside the scope, so the write_file cases can fail only on their data.
  const std::string inside = (home.library_root() / "Physics" / "new.bin").string();
  struct Case {
    const char* cmd;
    nlohmann::json args;
    const char* expected;
  };
  // A field of the wrong type is answered like an absent one: 3 for a path, 5 for data, or an
  // array with a string among its numbers.
  const Case cases[] = {
      {"read_file", nlohmann::json::object(), "missing field `path`"},
      {"exists", {{"path", 3}}, "missing field `path`"},
      {"write_file", {{"path", inside}}, "missing field `data`"},
      {"write_file", {{"path", inside}, {"data", 5}}, "missing field `data`"},
      {"write_file",
       {{"path", inside}, {"data", nlohmann::json::array({104, "i"})}},
       "missing field `data`"},
      {"write_file", {{"path", inside}, {"data", "not base64!"}}, "`data` is not Base64"},
  };
  for (const Case& c : cases) {
    auto r = run(c.cmd, c.args, scope, h);
    ASSERT_FALSE(r) << c.cmd << " " << c.args.dump();
    EXPECT_EQ(r.error(),
              fmt::format("invalid args for command plugin:fs|{}: {}", c.cmd, c.expected))
        << c.args.dump();
  }
  EXPECT_FALSE(fs::exists(inside));
}

// A link inside the library whose target is missing passes the scope check (nothing exists to
// resolve it by), so the write itself must not follow it: neither an append nor a whole write
// creates the target outside, through a link in the file's place or in a folder's.
TEST_F(FsPlugin, WritesNeverFollowADanglingLinkOutOfTheLibrary) {
  const fs::path outside = home.home() / ".config" / "autostart";
  fs::create_directories(outside);
  const fs::path physics = home.library_root() / "Physics";
  fs::create_symlink(outside / "x.desktop", physics / "shared.txt");
  fs::create_directory_symlink(outside / "gone", physics / "shared");
  const auto data = nlohmann::json{{"data", marrowby_lib::shell::base64_encode("[Desktop Entry]")}};
  nlohmann::json appending = data;
  // Only the copy gets the option, so `data` still asks for a whole write.
  appending["options"] = {{"append", true}};
  const struct {
    fs::path path;
    nlohmann::json args;
    std::string why;
  } cases[] = {
      {physics / "shared.txt", appending, "symbolic link not followed"},
      {physics / "shared.txt", data, "symbolic link not followed"},
      {physics / "shared" / "x.desktop", appending, "symbolic link not followed"},
      {physics / "shared" / "x.desktop", data, "symbolic link not followed"},
  };
  for (const auto& c : cases) {
    auto written = call("write_file", c.path, c.args);
    ASSERT_FALSE(written) << c.path << " " << c.args.dump();
    EXPECT_NE(written.error().find(c.why), std::string::npos) << written.error();
    EXPECT_TRUE(fs::is_empty(outside)) << c.path;
    // The link must survive as a link. For shared.txt that is the path itself; for
    // shared/x.desktop it is the folder link above it.
    EXPECT_TRUE(fs::is_symlink(c.path.parent_path() == physics ? c.path : physics / "shared"));
  }
  // A plain file inside still takes an append, and a new one is created.
  ASSERT_TRUE(call("write_file", physics / "notes.txt", appending));
  EXPECT_EQ(marrowby_lib::testing::read_file(physics / "notes.txt"), "inside[Desktop Entry]");
  ASSERT_TRUE(call("write_file", physics / "fresh.txt", appending));
  EXPECT_EQ(marrowby_lib::testing::read_file(physics / "fresh.txt"), "[Desktop Entry]");
}

}  // namespace
