#pragma once
// The command table: one entry per command with the body that takes its arguments and calls the owning
// operation.
#include <string_view>

#include "commands/commands.h"

namespace marrowby_lib::commands {

struct CommandEntry {
  std::string_view name;
  Reply (*run)(Application& app, const nlohmann::json& args);
};

// nullptr when `name` is not one of the 44 commands.
const CommandEntry* find_command(std::string_view name);

}  // namespace marrowby_lib::commands
