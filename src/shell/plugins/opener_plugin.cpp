/*
 * Checks what the page asks to open and hands it to the desktop through the launcher given at
 * construction. An address is judged by the call's scope, a file by its real path against the
 * library folder and the chosen paths. For files it is the parent folder that is opened.
 */
#include "shell/plugins/opener_plugin.h"

#include <fmt/format.h>

#include <filesystem>
#include <vector>

#include "common/open_below.h"
#include "common/real_path.h"
#include "paths/paths.h"

namespace marrowby_lib::shell::plugins {

namespace reveal = marrowby_lib::reveal;

PluginReply OpenerPlugin::handle(const std::string& cmd, const nlohmann::json& args,
                                 const acl::CallScope& scope) {
  // Building the command and starting it can each fail; either error text becomes the reply.
  auto open = [&](reveal::OpenKind kind, const std::string& target) -> PluginReply {
    auto command = reveal::opener_command(kind, target);
    if (!command) return std::unexpected(command.error());
    if (auto started = launch_(*command); !started) return std::unexpected(started.error());
    return nullptr;
  };
  if (cmd == "open_url") {
    MB_PLUGIN_ARG(url, "opener", cmd, str_arg(args, "url"));
    const std::string with =
        args.contains("with") && args["with"].is_string() ? args["with"].get<std::string>() : "";
    // The scope is judged first, so a refused address gets this answer even when a program is
    // named.
    if (!acl::url_allowed(scope.scope, url))
      return std::unexpected(
          fmt::format("Not allowed to open url {}{}", url, with.empty() ? "" : " with " + with));
    if (!with.empty())
      return std::unexpected(
          std::string("opening with a named program is not supported by this shell"));
    return open(reveal::OpenKind::Url, url);
  }
  if (cmd == "reveal_item_in_dir") {
    std::vector<std::string> paths;
    // The page may send a list as `paths` or a single `path`; both end up in one list.
    if (args.contains("paths") && args["paths"].is_array()) {
      MB_PLUGIN_ARG(many, "opener", cmd, str_list_arg(args, "paths"));
      paths = std::move(many);
    } else {
      MB_PLUGIN_ARG(one, "opener", cmd, str_arg(args, "path"));
      paths.push_back(std::move(one));
    }
    // The library's real path: what lies below it, whole components compared, may be shown.
    const auto root = marrowby_lib::paths::root_dir_path();
    // If the library folder is unknown or does not resolve, this stays empty and only chosen paths
    // can pass below.
    const std::filesystem::path library =
        root ? common::real_path(root->string()).value_or(std::filesystem::path())
             : std::filesystem::path();
    // Every path is judged before anything is opened.
    std::vector<std::filesystem::path> folders;
    for (const auto& p : paths) {
      if (std::string nul = common::nul_in_path(p); !nul.empty())
        return std::unexpected(std::move(nul));
      // A relative path is not resolved against the working directory; it turns empty and is
      // answered as not found, like one that does not resolve.
      const std::filesystem::path real =
          std::filesystem::path(p).is_absolute()
              ? common::real_path(p).value_or(std::filesystem::path())
              : std::filesystem::path();
      if (real.empty()) return std::unexpected(fmt::format("path not found: {}", p));
      if ((library.empty() || !common::lies_within(real, library)) && !chosen_.contains(real))
        return std::unexpected(fmt::format("Not allowed to reveal path {}", p));
      // For "/home/u/Marrowby/a/b.pdf" this keeps "/home/u/Marrowby/a". Two files in one folder
      // add it twice, and it is then opened twice.
      folders.push_back(real.parent_path());
    }
    for (const auto& folder : folders) {
      // The first failure ends the loop and is the reply; folders opened before it stay open.
      if (auto opened = open(reveal::OpenKind::Folder, folder.string()); !opened) return opened;
    }
    return nullptr;
  }
  return unsupported("opener", cmd);
}

}  // namespace marrowby_lib::shell::plugins
