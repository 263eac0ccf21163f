#include "testing/fixtures.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/write_all.h"

namespace marrowby_lib::testing {
namespace {

std::optional<std::string> get_env(const char* name) {
  const char* v = ::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

void restore_env(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

}  // namespace

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value)
    : name_(name), saved_(get_env(name)) {
  restore_env(name, value);
}

ScopedEnv::~ScopedEnv() { restore_env(name_, saved_); }

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "marrowby-test-XXXXXX").string();
  char* made = ::mkdtemp(templ.data());
  if (made == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = made;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable so removal succeeds.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

ScopedTimeZone::ScopedTimeZone(const std::string& tz) : saved_(get_env("TZ")) {
  ::setenv("TZ", tz.c_str(), 1);
  ::tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  restore_env("TZ", saved_);
  ::tzset();
}

void write_file(const std::filesystem::path& p, const std::string& bytes) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  ASSERT_TRUE(out) << "cannot write " << p;
  out << bytes;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  EXPECT_TRUE(in) << "cannot read " << p;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds guard) {
  const auto until = std::chrono::steady_clock::now() + guard;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= until) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::optional<std::string> run_in_child(const std::function<std::string()>& probe,
                                        std::chrono::milliseconds guard) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    ::close(fds[0]);
    (void)marrowby_lib::common::write_all(fds[1], probe());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  bool finished = false;
  const auto until = std::chrono::steady_clock::now() + guard;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      finished = true;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (!finished) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!finished) return std::nullopt;
  return out;
}

const std::vector<HostileEntry>& hostile_entries() {
  namespace fs = std::filesystem;
  static const std::vector<HostileEntry> entries = {
      {"a link to a file outside the library", true,
       [](const fs::path& at, const fs::path& outside) {
         return ::symlink(outside.c_str(), at.c_str()) == 0;
       }},
      {"a link to the zero device", true,
       [](const fs::path& at, const fs::path&) { return ::symlink("/dev/zero", at.c_str()) == 0; }},
      {"a FIFO", false,
       [](const fs::path& at, const fs::path&) { return ::mkfifo(at.c_str(), 0600) == 0; }},
      {"the zero device", false,
       [](const fs::path& at, const fs::path&) {
         return ::mknod(at.c_str(), S_IFCHR | 0600, ::makedev(1, 5)) == 0;
       }},
  };
  return entries;
}

FolderCopy::FolderCopy(std::filesystem::path folder) : folder_(std::move(folder)) {
  std::filesystem::copy(folder_, copy_.path() / "folder", std::filesystem::copy_options::recursive);
}

void FolderCopy::restore() const {
  std::filesystem::remove_all(folder_);
  std::filesystem::copy(copy_.path() / "folder", folder_, std::filesystem::copy_options::recursive);
}

void for_each_planted_file(
    const FolderCopy& folder, const std::vector<std::string>& names,
    const std::filesystem::path& outside,
    const std::function<void(const HostileEntry& entry, const std::string& name)>& body) {
  for (const auto& entry : hostile_entries()) {
    SCOPED_TRACE(entry.what);
    for (const std::string& name : names) {
      SCOPED_TRACE(name);
      folder.restore();
      const std::filesystem::path at = folder.folder() / name;
      const std::filesystem::path moved = outside / name;
      std::filesystem::remove(moved);
      std::filesystem::rename(at, moved);
      if (!entry.plant(at, moved)) {
        GTEST_LOG_(INFO) << "cannot plant " << entry.what << " here";
        break;
      }
      body(entry, name);
    }
  }
  folder.restore();
}

std::map<std::string, std::string> snapshot(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string rel = std::filesystem::relative(e.path(), dir).string();
    if (e.is_symlink()) {
      out[rel] = "-> " + std::filesystem::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      out[rel] = "<folder>";
    } else if (!e.is_regular_file()) {
      out[rel] = "<special file>";  // never opened: a FIFO would wait, a device never end
    } else {
      out[rel] = read_file(e.path());
    }
  }
  return out;
}

}  // namespace marrowby_lib::testing
