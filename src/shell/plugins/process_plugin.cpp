#include "shell/plugins/process_plugin.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace marrowby_lib::shell::plugins {

PluginReply ProcessPlugin::handle(const std::string& cmd, const nlohmann::json& args) {
  if (cmd == "exit") {
    const int code =
        args.contains("code") && args["code"].is_number_integer() ? args["code"].get<int>() : 0;
    app_.exit(code);
  }
  if (cmd == "restart") {
    std::vector<char*> argv;
    for (auto& a : args_) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(stdout);
    std::fflush(stderr);
    ::execv("/proc/self/exe", argv.data());
    return std::unexpected(fmt::format("failed to restart: {}", std::strerror(errno)));
  }
  return unsupported("process", cmd);
}

}  // namespace marrowby_lib::shell::plugins
