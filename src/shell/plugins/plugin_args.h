#pragma once
// Reading a plugin command's arguments: a missing or mistyped member throws std::invalid_argument
// with the JSON reader's wording ("missing field `url`"), which the shell turns into the call's
// rejection; and the answer of a command the shell does not offer.
#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace marrowby_shell::plugins {

using PluginReply = std::expected<nlohmann::json, std::string>;

inline std::string str_arg(const nlohmann::json& args, const char* key) {
  if (!args.contains(key) || !args[key].is_string())
    throw std::invalid_argument(fmt::format("missing field `{}`", key));
  return args[key].get<std::string>();
}

inline int64_t int_arg(const nlohmann::json& args, const char* key) {
  if (!args.contains(key) || !args[key].is_number_integer())
    throw std::invalid_argument(fmt::format("missing field `{}`", key));
  return args[key].get<int64_t>();
}

inline PluginReply unsupported(const std::string& group, const std::string& cmd) {
  return std::unexpected(fmt::format("plugin:{}|{} is not supported by this shell", group, cmd));
}

}  // namespace marrowby_shell::plugins
