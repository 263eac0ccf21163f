#pragma once
// The process plugin ("plugin:process|…"): exit ends the program through the shell with the given
// status; restart replaces the process with a fresh start of the program with the same arguments.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "shell/plugins/plugin_args.h"
#include "shell/shell.h"

namespace marrowby_lib::shell::plugins {

class ProcessPlugin {
 public:
  // `args`: the program's own command line, for the restart.
  ProcessPlugin(App& app, std::vector<std::string> args) : app_(app), args_(std::move(args)) {}

  // Answers only when the command failed or is not offered: exit and a successful restart do not
  // return.
  PluginReply handle(const std::string& cmd, const nlohmann::json& args);

 private:
  App& app_;
  std::vector<std::string> args_;
};

}  // namespace marrowby_lib::shell::plugins
