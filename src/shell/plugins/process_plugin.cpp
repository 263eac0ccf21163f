/*
 * Turns the page's exit and restart calls into requests to the App; an exit code that is missing
 * or not an integer becomes 0.
 */
#include "shell/plugins/process_plugin.h"

namespace marrowby_lib::shell::plugins {

PluginReply ProcessPlugin::handle(const std::string& cmd, const nlohmann::json& args) {
  if (cmd == "exit") {
    const int code =
        args.contains("code") && args["code"].is_number_integer() ? args["code"].get<int>() : 0;
    app_.exit(code);
    return nullptr;
  }
  if (cmd == "restart") {
    app_.restart();
    return nullptr;
  }
  return unsupported("process", cmd);
}

}  // namespace marrowby_lib::shell::plugins
