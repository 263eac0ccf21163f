#pragma once
// The file-system plugin's granted commands, inside the scope that the grant gives them (the
// library folder). Paths are absolute; the check and the operation both use the canonical path, so
// a link in the library that points elsewhere is refused. File bytes travel as Base64 text.
#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "shell/acl.h"

namespace marrowby_lib::shell::fs_plugin {

// "forbidden path: {}" for a path outside the scope; arguments that do not read answer "invalid args
// for command plugin:fs|COMMAND: …"; other failures carry the system's message.
std::expected<nlohmann::json, std::string> run(const std::string& command,
                                               const nlohmann::json& args, const acl::Scope& scope,
                                               const std::string& home);

}  // namespace marrowby_lib::shell::fs_plugin
