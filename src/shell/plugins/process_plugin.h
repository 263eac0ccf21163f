#pragma once
// The process plugin ("plugin:process|…"): exit ends the program through the shell with the given
// status, as closing the window does (what is under way is finished or dropped first); restart
// ends it so and then starts it again with the same arguments. Both answer at once.
#include <nlohmann/json.hpp>
#include <string>

#include "shell/plugins/plugin_args.h"
#include "shell/shell.h"

namespace marrowby_lib::shell::plugins {

class ProcessPlugin {
 public:
  explicit ProcessPlugin(App& app) : app_(app) {}

  PluginReply handle(const std::string& cmd, const nlohmann::json& args);

 private:
  App& app_;
};

}  // namespace marrowby_lib::shell::plugins
