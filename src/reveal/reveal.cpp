/*
 * Turns a library path or a web address into a command for the desktop's opener and starts it. A
 * request is checked first, then opener_command chooses program and arguments, and a Launcher runs
 * them. The launcher is a parameter, so the checks and the choice of command can be exercised
 * without opening anything; the one-argument forms pass launch_watched. Openers that outlast their
 * watch go into a list shared by all watched launches.
 */
#include "reveal/reveal.h"

#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/os_error.h"
#include "common/real_path.h"
#include "paths/paths.h"
#include "process/child_process.h"

namespace marrowby_lib::reveal {
namespace {

namespace fs = std::filesystem;

#ifndef __APPLE__
// A program from the absolute PATH entries, else the usual system place.
std::expected<fs::path, std::string> system_program(const std::string& name) {
  if (auto found = process::find_in_search_path(name)) return *found;
  const fs::path fallback = fs::path("/usr/bin") / name;
  struct stat st {};
  // stat follows links, so a link to a regular file is accepted as well.
  if (::stat(fallback.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return fallback;
  return std::unexpected(marrowby_lib::common::os_error_text(ENOENT));
}
#endif

}  // namespace

std::string file_uri(const fs::path& absolute) {
  std::string out = "file://";
  // Read as unsigned char so that bytes from 0x80 up format as two hex digits and not as negative
  // numbers: "é" in UTF-8 becomes "%C3%A9", a space "%20".
  for (unsigned char c : absolute.native()) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::expected<OpenCommand, std::string> opener_command(OpenKind kind, const std::string& target) {
#ifdef __APPLE__
  OpenCommand cmd{"/usr/bin/open", {}};
  if (kind == OpenKind::FileInFolder) cmd.args.push_back("-R");
  cmd.args.push_back(target);
  return cmd;
#else
  if (kind == OpenKind::FileInFolder) {
    // dbus-send splits an array argument at commas; file_uri turns a comma in the path into "%2C",
    // so one file stays one element.
    if (auto dbus = system_program("dbus-send")) {
      return OpenCommand{*dbus,
                         {"--session", "--type=method_call", "--dest=org.freedesktop.FileManager1",
                          "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1.ShowItems",
                          "array:string:" + file_uri(target), "string:"}};
    }
    auto xdg = system_program("xdg-open");
    if (!xdg) return std::unexpected(xdg.error());
    // xdg-open would open the file itself, so it is given the containing folder; the file is then
    // not selected.
    return OpenCommand{*xdg, {fs::path(target).parent_path().native()}};
  }
  auto xdg = system_program("xdg-open");
  if (!xdg) return std::unexpected(xdg.error());
  return OpenCommand{*xdg, {target}};
#endif
}

std::expected<void, std::string> launch_detached(const OpenCommand& command) {
  return process::spawn_detached(command.program, command.args);
}

std::expected<void, std::string> launch_watched(const OpenCommand& command,
                                                std::chrono::milliseconds watch) {
  // Openers still running when their watch ended; each later launch reaps those that have ended
  // since (a child dropped here unreaped would stay a zombie).
  static std::mutex openers_mutex;
  // Destroying a Child kills it while it runs, so an opener must be kept here to go on working.
  // The mutex is held only while the list is touched, never during a watch, so launches do not
  // wait for one another.
  static std::vector<process::Child> openers;
  {
    std::lock_guard lock(openers_mutex);
    std::erase_if(openers, [](process::Child& c) {
      auto ended = c.try_wait();
      // An entry goes when its child has ended, which try_wait has then reaped, or when its state
      // cannot be read.
      return !ended || ended->has_value();
    });
  }
  auto child = process::Child::spawn(command.program, command.args);
  if (!child) return std::unexpected(child.error());
  const auto deadline = std::chrono::steady_clock::now() + watch;
  // Polls every 20 ms and blocks the calling thread for up to `watch`. The child is asked before
  // the deadline is checked, so even a watch of zero asks once.
  for (;;) {
    auto ended = child->try_wait();
    if (!ended) return {};  // it was started; what became of it cannot be told
    if (*ended) {
      if ((*ended)->success()) return {};
      // Gives, for example, "xdg-open ended with exit status: 3".
      return std::unexpected(fmt::format("{} ended with {}", command.program.filename().string(),
                                         (*ended)->to_string()));
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::lock_guard lock(openers_mutex);
  openers.push_back(std::move(*child));
  return {};
}

std::expected<void, std::string> reveal_in_folder(std::string_view path) {
  return reveal_in_folder(path, [](const OpenCommand& c) { return launch_watched(c); });
}

std::expected<void, std::string> reveal_in_folder(std::string_view path, const Launcher& launch) {
  const std::string given(path);
  auto target = common::real_path(given);
  if (!target) return std::unexpected(fmt::format("canonicalize {}: {}", given, target.error()));
  auto root = paths::root_dir_path();
  if (!root) return std::unexpected(root.error());
  // The root is resolved like the target: if it were reached through a link, its unresolved form
  // would not be a prefix of resolved paths inside it.
  auto root_canon = common::real_path(root->native());
  if (!root_canon) return std::unexpected(fmt::format("canonicalize root: {}", root_canon.error()));
  if (!common::lies_within(*target, *root_canon))
    return std::unexpected(std::string("path is outside Marrowby root"));

  std::error_code ec;
  // With `ec` a failed query gives false instead of throwing, so such a target is handled as a
  // file.
  const OpenKind kind = fs::is_directory(*target, ec) ? OpenKind::Folder : OpenKind::FileInFolder;
  auto command = opener_command(kind, target->native());
  if (!command) return std::unexpected(fmt::format("reveal: {}", command.error()));
  auto started = launch(*command);
  if (!started && kind == OpenKind::FileInFolder) {
    // No file manager took the file: its folder is opened instead, when something opens folders.
    if (auto folder = opener_command(OpenKind::Folder, target->parent_path().native())) {
      // The same program means a second try is pointless: without dbus-send the first command was
      // already xdg-open on this very folder. On macOS both kinds use "open", so this fallback
      // does not run there.
      if (folder->program != command->program) {
        auto opened = launch(*folder);
        if (opened) return {};
        // Both reasons are kept, joined as "first; second", since either may explain why nothing
        // opened.
        started = std::unexpected(fmt::format("{}; {}", started.error(), opened.error()));
      }
    }
  }
  if (!started) return std::unexpected(fmt::format("reveal: {}", started.error()));
  return {};
}

std::expected<void, std::string> open_external_url(std::string_view url) {
  return open_external_url(url, [](const OpenCommand& c) { return launch_watched(c); });
}

std::expected<void, std::string> open_external_url(std::string_view url, const Launcher& launch) {
  bool allowed = false;
  // The whole string has to equal an entry, so an allowed address with anything appended is
  // refused before a command is built.
  for (auto entry : kAllowedUrls) allowed = allowed || entry == url;
  if (!allowed) return std::unexpected(fmt::format("URL not in allow-list: {}", url));
  auto command = opener_command(OpenKind::Url, std::string(url));
  if (!command) return std::unexpected(fmt::format("open: {}", command.error()));
  if (auto started = launch(*command); !started) {
    return std::unexpected(fmt::format("open: {}", started.error()));
  }
  return {};
}

}  // namespace marrowby_lib::reveal
