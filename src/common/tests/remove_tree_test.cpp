// Removing a folder with all it holds: links inside are removed as links (what they point at,
// inside or outside, stays), special files go unopened, and nothing beside the folder is touched.
#include "common/remove_tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/open_below.h"
#include "testing/fixtures.h"

namespace marrowby_lib::common {
namespace {

namespace fs = std::filesystem;
using marrowby_lib::testing::snapshot;
using marrowby_lib::testing::TempDir;
using marrowby_lib::testing::write_file;

// A socket file at `path` (the socket itself is closed again).
void make_socket_file(const fs::path& path) {
  // bind() creates the socket file, and closing the descriptor does not remove it. A failed ASSERT
  // here returns from this helper only, but gtest records it and skips the test body after SetUp.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less, which leaves room for the terminating NUL that strcpy writes.
  ASSERT_LT(path.string().size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

// "base" holds the folder "tree" (files, folders three deep, links to everything around it,
// special files) and, beside it, what the links point at; "outside" lies beside "base".
class RemoveTree : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(outside() / "precious.txt", "data");
    write_file(base() / "beside" / "kept.txt", "kept");
    write_file(tree() / "a.txt", "a");
    write_file(tree() / "one" / "two" / "three" / "deep.txt", "deep");
    fs::create_symlink(outside() / "precious.txt", tree() / "to-file");
    fs::create_directory_symlink(outside(), tree() / "one" / "to-outside");
    // This link and "up" lead back to folders above them, so a removal that followed links would
    // run in circles or reach "beside".
    fs::create_directory_symlink(base(), tree() / "one" / "two" / "to-base");
    fs::create_directory_symlink(base() / "beside", tree() / "to-beside");
    fs::create_directory_symlink("..", tree() / "one" / "two" / "three" / "up");
    fs::create_symlink(outside() / "nothing", tree() / "dangling");
    ASSERT_EQ(::mkfifo((tree() / "pipe").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((tree() / "one" / "pipe").c_str(), 0600), 0);
    make_socket_file(tree() / "one" / "two" / "sock");
    fs::create_directories(tree() / "empty");
    base_fd_ = open_base_folder(base()).value();
  }
  fs::path base() const { return dir_.path() / "base"; }
  fs::path tree() const { return base() / "tree"; }
  fs::path outside() const { return dir_.path() / "outside"; }

  TempDir dir_;
  // Declared after dir_, so it is destroyed first and the descriptor is closed before the
  // temporary folder's object goes.
  UniqueFd base_fd_;
};

TEST_F(RemoveTree, RemovesEverythingInsideAndNothingALinkPointsAt) {
  const auto outside_before = snapshot(outside());
  const auto beside_before = snapshot(base() / "beside");
  ASSERT_TRUE(remove_tree(base_fd_.get(), "tree").has_value());
  // symlink_status looks at the name itself, so even a dangling link left at "tree" would count as
  // existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree())));
  EXPECT_EQ(snapshot(outside()), outside_before);
  EXPECT_EQ(snapshot(base() / "beside"), beside_before);
  // The one entry more is "beside" itself.
  EXPECT_EQ(snapshot(base()).size(), beside_before.size() + 1) << "base holds \"beside\" alone";
  EXPECT_FALSE(fs::exists(fs::symlink_status(outside() / "nothing")));

  // Opening the folder now fails with ENOENT, which remove_folder_at returns as 0.
  EXPECT_TRUE(remove_tree(base_fd_.get(), "tree").has_value()) << "a missing folder is no error";
}

TEST_F(RemoveTree, ANameThatIsNoFolderIsRefusedAndLeft) {
  const std::string not_a_folder = "Not a directory (os error 20)";
  fs::create_directory_symlink(tree(), base() / "link-to-tree");
  ASSERT_EQ(::mkfifo((base() / "fifo").c_str(), 0600), 0);
  // Taken after the link and the FIFO are made, so the comparison at the end covers both of them
  // along with "tree" and "beside".
  const auto before = snapshot(base());
  // Both fail when opened as a folder, since O_NOFOLLOW stops at the link and O_DIRECTORY refuses
  // the FIFO without waiting for a writer. remove_tree turns ELOOP into ENOTDIR, so one text fits
  // both.
  for (const char* name : {"link-to-tree", "fifo"}) {
    auto removed = remove_tree(base_fd_.get(), name);
    ASSERT_FALSE(removed.has_value()) << name;
    EXPECT_EQ(removed.error(), not_a_folder) << name;
  }
  // is_single_name refuses these before any system call, hence EINVAL instead of ENOTDIR.
  for (const char* name : {"beside/kept.txt", "..", ".", ""}) {
    auto removed = remove_tree(base_fd_.get(), name);
    ASSERT_FALSE(removed.has_value()) << name;
    EXPECT_EQ(removed.error(), "Invalid argument (os error 22)") << name;
  }
  const UniqueFd tree_fd = open_base_folder(tree()).value();
  EXPECT_FALSE(remove_entries(tree_fd.get(), std::vector<std::string>{"../beside"}).has_value());
  EXPECT_EQ(snapshot(base()), before);
}

TEST_F(RemoveTree, EntriesGoAllOrAsNamedAndTheFolderStays) {
  const UniqueFd tree_fd = open_base_folder(tree()).value();
  // "no-such-entry" stands before "a.txt" on purpose: the missing name must count as removed and
  // the loop must go on, or "a.txt" would stay. "one" is a full folder, "to-beside" a link and
  // "pipe" a FIFO, so each kind is removed by name.
  const std::vector<std::string> named = {"one", "to-beside", "pipe", "no-such-entry", "a.txt"};
  ASSERT_TRUE(remove_entries(tree_fd.get(), named).has_value());
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(tree())) left.push_back(entry.path().filename());
  std::sort(left.begin(), left.end());
  // Seven entries less the four named that exist leaves three; they are sorted because a directory
  // listing has no fixed order.
  EXPECT_EQ(left, (std::vector<std::string>{"dangling", "empty", "to-file"}));
  EXPECT_EQ(marrowby_lib::testing::read_file(base() / "beside" / "kept.txt"), "kept");
  EXPECT_EQ(marrowby_lib::testing::read_file(outside() / "precious.txt"), "data");

  // Without a list, everything left goes, including "to-file" and "dangling", whose targets are
  // outside.
  ASSERT_TRUE(remove_entries(tree_fd.get()).has_value());
  EXPECT_TRUE(fs::is_empty(tree()));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(tree())));
  EXPECT_EQ(marrowby_lib::testing::read_file(outside() / "precious.txt"), "data");
}

}  // namespace
}  // namespace marrowby_lib::common
