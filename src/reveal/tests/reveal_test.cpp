/*
 * Checks how folders and files in the library root are revealed and how allowed web addresses are
 * opened. Each fixture test gets its own root, with fake opener scripts placed first on the search
 * path. Some tests pass a launcher that only records the command it is given, so they can compare
 * the exact program and arguments. Others start the fake scripts as real processes and read back
 * the arguments these wrote to a file beside themselves. The last test checks the file address
 * encoding alone.
 */
#include "reveal/reveal.h"

#include <gtest/gtest.h>

#include <thread>

#include "documents/tests/test_tools.h"
#include "paths/paths.h"
#include "testing/fixtures.h"

namespace marrowby_lib::reveal {
namespace {

namespace fs = std::filesystem;
using marrowby_lib::documents::testing::ScopedEnv;
using marrowby_lib::documents::testing::write_script;
using marrowby_lib::testing::read_file;
using marrowby_lib::testing::TempDir;
using marrowby_lib::testing::TempHome;
using marrowby_lib::testing::write_file;

// A library root, fake openers on the search path, and a launcher that records instead of starting.
class Reveal : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = paths::ensure_root_dir().value();
    // The expected commands are built from this path, so links in it are resolved first; otherwise
    // a temporary folder reached through a link would compare unequal to a canonical path.
    root_ = fs::canonical(root_);
    write_file(root_ / "Physics" / "s1" / "export.md", "# x");
    // The script writes its arguments, one per line, to a temporary name and then renames it, so a
    // reader that sees the .args file finds it whole.
    write_script(bin_.path() / "xdg-open",
                 "printf '%s\\n' \"$@\" > \"$0.args.tmp\"; mv \"$0.args.tmp\" \"$0.args\"\n");
    write_script(bin_.path() / "dbus-send",
                 "printf '%s\\n' \"$@\" > \"$0.args.tmp\"; mv \"$0.args.tmp\" \"$0.args\"\n");
  }
  // The launcher captures the fixture, so each use within a test appends to the same launched_
  // list; it reports success without starting anything.
  Launcher recorder() {
    return [this](const OpenCommand& c) -> std::expected<void, std::string> {
      launched_.push_back(c);
      return {};
    };
  }
  static std::string wait_for(const fs::path& p) {
    // The opener is a separate process, so its output may appear after the call returns; a file
    // that never appears fails the test here, with its path in the message.
    EXPECT_TRUE(marrowby_lib::testing::eventually([&] { return fs::exists(p); })) << p;
    return read_file(p);
  }

  TempHome home_;
  TempDir bin_;
  // Must stay below bin_, whose path it uses while the members are initialized in order. The
  // fakes' folder comes first so they win over installed openers; the system folders remain
  // because the scripts need mv and sleep.
  ScopedEnv path_{"PATH", bin_.path().string() + ":/usr/bin:/bin"};
  fs::path root_;
  std::vector<OpenCommand> launched_;
};

TEST_F(Reveal, FoldersOpenAndFilesAreShownSelected) {
  ASSERT_TRUE(reveal_in_folder(root_.string(), recorder()).has_value());
  // The path goes through "..", and the second recorded command must hold the resolved form,
  // Physics/s1.
  ASSERT_TRUE(reveal_in_folder((root_ / "Physics" / ".." / "Physics" / "s1").string(), recorder())
                  .has_value());
  ASSERT_TRUE(
      reveal_in_folder((root_ / "Physics" / "s1" / "export.md").string(), recorder()).has_value());
  ASSERT_EQ(launched_.size(), 3u);
  EXPECT_EQ(launched_[0], (OpenCommand{bin_.path() / "xdg-open", {root_.string()}}));
  EXPECT_EQ(launched_[1],
            (OpenCommand{bin_.path() / "xdg-open", {(root_ / "Physics" / "s1").string()}}));
  // A file goes to the file manager's ShowItems call as a one-element array of file addresses,
  // followed by an empty string argument; a folder is simply handed to xdg-open.
  EXPECT_EQ(launched_[2],
            (OpenCommand{
                bin_.path() / "dbus-send",
                {"--session", "--type=method_call", "--dest=org.freedesktop.FileManager1",
                 "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1.ShowItems",
                 "array:string:" + file_uri(root_ / "Physics" / "s1" / "export.md"), "string:"}}));
}

TEST_F(Reveal, RefusesEverythingOutsideTheRoot) {
  TempDir outside;
  // This sibling's text begins with the whole root path, so a check by plain string prefix would
  // wrongly accept it; the comparison has to respect path components.
  fs::create_directories(root_.string() + "-old");
  // The link lies inside the root but leads out of it, so the path must be judged after links are
  // resolved.
  fs::create_directory_symlink(outside.path(), root_ / "Physics" / "escape");
  struct Case {
    std::string path, message;
  } cases[] = {
      {(root_ / "Physics" / ".." / "..").string(), "path is outside Marrowby root"},
      {root_.string() + "-old", "path is outside Marrowby root"},
      {(root_ / "Physics" / "escape").string(), "path is outside Marrowby root"},
      {"/", "path is outside Marrowby root"},
      {(root_ / "nope").string(),
       "canonicalize " + (root_ / "nope").string() + ": No such file or directory (os error 2)"},
      {"", "canonicalize : No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto r = reveal_in_folder(c.path, recorder());
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error(), c.message);
  }
  EXPECT_TRUE(launched_.empty());
  // With the root gone, the error names the root although the path asked for exists.
  fs::remove_all(root_);
  EXPECT_EQ(reveal_in_folder(outside.path().string(), recorder()).error(),
            "canonicalize root: No such file or directory (os error 2)");
}

TEST_F(Reveal, StartFailuresAreReported) {
  // Stands for a start that fails; each entry point must put its own prefix, "reveal: " or "open:
  // ", before the launcher's text.
  auto failing = [](const OpenCommand&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("Permission denied (os error 13)"));
  };
  EXPECT_EQ(reveal_in_folder(root_.string(), failing).error(),
            "reveal: Permission denied (os error 13)");
  EXPECT_EQ(open_external_url(kAllowedUrls[0], failing).error(),
            "open: Permission denied (os error 13)");
}

TEST_F(Reveal, TheRealOpenerIsStartedWithTheTarget) {
  // No launcher is passed from here on, so the default one starts the fake scripts.
  ASSERT_TRUE(reveal_in_folder((root_ / "Physics").string()).has_value());
  EXPECT_EQ(wait_for(bin_.path() / "xdg-open.args"), (root_ / "Physics").string() + "\n");
  ASSERT_TRUE(reveal_in_folder((root_ / "Physics" / "s1" / "export.md").string()).has_value());
  EXPECT_TRUE(wait_for(bin_.path() / "dbus-send.args")
                  .ends_with("array:string:" + file_uri(root_ / "Physics" / "s1" / "export.md") +
                             "\nstring:\n"));
  // The first reveal already left this file; unless it is removed, wait_for would return at once
  // with the old arguments.
  fs::remove(bin_.path() / "xdg-open.args");
  ASSERT_TRUE(open_external_url("https://www.libreoffice.org/download/").has_value());
  EXPECT_EQ(wait_for(bin_.path() / "xdg-open.args"), "https://www.libreoffice.org/download/\n");
  EXPECT_TRUE(marrowby_lib::documents::testing::no_children_left());
}

TEST_F(Reveal, OnlyTheExactAllowListedAddressesOpen) {
  for (auto url : kAllowedUrls) {
    ASSERT_TRUE(open_external_url(url, recorder()).has_value()) << url;
    EXPECT_EQ(launched_.back(), (OpenCommand{bin_.path() / "xdg-open", {std::string(url)}}));
  }
  // Each address differs from an allowed form by a little, such as a fragment, a missing slash, a
  // query or another scheme, so matching by prefix or after normalizing would let one through.
  for (std::string url : {std::string("https://www.adobe.com/acrobat/online/Sign-pdf.html"),
                          std::string("https://www.libreoffice.org/download/#"),
                          std::string("https://www.libreoffice.org/download"),
                          std::string("https://www.libreoffice.org/download/?x=1"),
                          std::string("http://www.libreoffice.org/download/"), std::string("")}) {
    auto r = open_external_url(url, recorder());
    ASSERT_FALSE(r.has_value()) << url;
    EXPECT_EQ(r.error(), "URL not in allow-list: " + url);
  }
  // The count still equals the allowed addresses, so no refused one reached the launcher.
  EXPECT_EQ(launched_.size(), kAllowedUrls.size());
}

TEST_F(Reveal, AnOpenerThatEndsInFailureOpenedNothingAndSaysSo) {
  // These replace the fixture's scripts, so the openers now start properly but end with a failing
  // status, which must be reported unlike a failure to start.
  write_script(bin_.path() / "xdg-open", "exit 3\n");
  write_script(bin_.path() / "dbus-send", "exit 1\n");
  EXPECT_EQ(reveal_in_folder(root_.string()).error(), "reveal: xdg-open ended with exit status: 3");
  // A file: the file manager's call failed, then opening its folder failed too.
  EXPECT_EQ(reveal_in_folder((root_ / "Physics" / "s1" / "export.md").string()).error(),
            "reveal: dbus-send ended with exit status: 1; xdg-open ended with exit status: 3");
  EXPECT_EQ(open_external_url(kAllowedUrls[1]).error(), "open: xdg-open ended with exit status: 3");
  // When only the file manager's call fails, the folder opens in its place.
  write_script(bin_.path() / "xdg-open", "printf '%s\\n' \"$@\" > \"$0.args\"\n");
  ASSERT_TRUE(reveal_in_folder((root_ / "Physics" / "s1" / "export.md").string()).has_value());
  // Read without waiting: the test relies on the opener having ended by the time the call returns.
  EXPECT_EQ(read_file(bin_.path() / "xdg-open.args"), (root_ / "Physics" / "s1").string() + "\n");
  EXPECT_TRUE(marrowby_lib::documents::testing::no_children_left());
}

TEST_F(Reveal, AnOpenerStillRunningAfterItsWatchIsLeftToItAndReapedLater) {
  // The script loops until this file exists, so the test decides when the opener ends and does not
  // depend on its timing.
  const fs::path go = bin_.path() / "go";
  write_script(bin_.path() / "slow-opener",
               "while [ ! -e '" + go.string() + "' ]; do sleep 0.02; done\n");
  const OpenCommand slow{bin_.path() / "slow-opener", {}};
  // The opener cannot end within the 100 milliseconds, and running past the watch counts as
  // success.
  ASSERT_TRUE(launch_watched(slow, std::chrono::milliseconds(100)).has_value());
  EXPECT_FALSE(marrowby_lib::documents::testing::no_children_left()) << "it runs on";
  write_file(go, "");
  // The next launch reaps the one that has ended since.
  EXPECT_TRUE(marrowby_lib::testing::eventually([&] {
    (void)launch_watched(OpenCommand{bin_.path() / "xdg-open", {"x"}});
    return marrowby_lib::documents::testing::no_children_left();
  }));
}

TEST(FileUri, EncodesEverythingButPlainCharacters) {
  // The space becomes %20, the comma %2C and the percent sign %25; the two UTF-8 bytes of the
  // accented letter are encoded one by one as %C3%A9, while slashes and ~ _ - . stay as they are.
  EXPECT_EQ(file_uri("/a b/c,d%\xC3\xA9~_-.x"), "file:///a%20b/c%2Cd%25%C3%A9~_-.x");
}

}  // namespace
}  // namespace marrowby_lib::reveal
