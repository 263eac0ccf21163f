#pragma once
// The opener plugin ("plugin:opener|…"): open_url hands an address that the call's scope admits to
// the desktop's default handler; reveal_item_in_dir opens the folder holding each given file. The
// desktop is reached through the program's own opener (reveal/reveal.h); a test gives its own
// launcher.
#include <nlohmann/json.hpp>
#include <string>

#include "reveal/reveal.h"
#include "shell/acl.h"
#include "shell/plugins/plugin_args.h"

namespace marrowby_lib::shell::plugins {

class OpenerPlugin {
 public:
  explicit OpenerPlugin(
      marrowby_lib::reveal::Launcher launch = &marrowby_lib::reveal::launch_detached)
      : launch_(std::move(launch)) {}

  PluginReply handle(const std::string& cmd, const nlohmann::json& args,
                     const acl::CallScope& scope);

 private:
  marrowby_lib::reveal::Launcher launch_;
};

}  // namespace marrowby_lib::shell::plugins
