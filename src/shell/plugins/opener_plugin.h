#pragma once
// The opener plugin ("plugin:opener|…"): open_url hands an address that the call's scope admits to
// the desktop's default handler; reveal_item_in_dir opens the folder holding each given file, when
// the file lies in the library folder or is one the user chose in a file dialog of the page (any
// other is refused, links and ".." judged by where they lead). The desktop is reached through the
// program's own opener (reveal/reveal.h); a test gives its own launcher.
#include <nlohmann/json.hpp>
#include <string>

#include "reveal/reveal.h"
#include "shell/acl.h"
#include "shell/plugins/chosen_paths.h"
#include "shell/plugins/plugin_args.h"

namespace marrowby_lib::shell::plugins {

class OpenerPlugin {
 public:
  // `chosen`: what the page's file dialogs handed it; it must outlive the plugin.
  explicit OpenerPlugin(const ChosenPaths& chosen, marrowby_lib::reveal::Launcher launch =
                                                       &marrowby_lib::reveal::launch_detached)
      : chosen_(chosen), launch_(std::move(launch)) {}

  PluginReply handle(const std::string& cmd, const nlohmann::json& args,
                     const acl::CallScope& scope);

 private:
  const ChosenPaths& chosen_;
  marrowby_lib::reveal::Launcher launch_;
};

}  // namespace marrowby_lib::shell::plugins
