#pragma once
// Reading a plugin command's arguments: a missing or mistyped member is an error in the JSON
// reader's wording ("missing field `url`"), which the handler answers as "invalid args for command
// plugin:GROUP|CMD: TEXT"; and the answer of a command the shell does not offer.
#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace marrowby_lib::shell::plugins {

using PluginReply = std::expected<nlohmann::json, std::string>;
template <class T>
using ArgRead = std::expected<T, std::string>;

inline std::string missing_field(std::string_view key) {
  return fmt::format("missing field `{}`", key);
}

inline ArgRead<std::string> str_arg(const nlohmann::json& args, const char* key) {
  if (!args.is_object() || !args.contains(key) || !args[key].is_string())
    return std::unexpected(missing_field(key));
  return args[key].get<std::string>();
}

inline ArgRead<int64_t> int_arg(const nlohmann::json& args, const char* key) {
  if (!args.is_object() || !args.contains(key) || !args[key].is_number_integer())
    return std::unexpected(missing_field(key));
  return args[key].get<int64_t>();
}

// An array of strings; any other value, or any member that is not a string, reads as missing.
inline ArgRead<std::vector<std::string>> str_list_arg(const nlohmann::json& args, const char* key) {
  if (!args.is_object() || !args.contains(key) || !args[key].is_array())
    return std::unexpected(missing_field(key));
  std::vector<std::string> out;
  for (const auto& v : args[key]) {
    if (!v.is_string()) return std::unexpected(missing_field(key));
    out.push_back(v.get<std::string>());
  }
  return out;
}

// The page's answer to a call whose arguments did not read.
inline std::string invalid_args(std::string_view key, std::string_view reason) {
  return fmt::format("invalid args for command {}: {}", key, reason);
}
inline std::string invalid_args(std::string_view group, std::string_view cmd,
                                std::string_view reason) {
  return invalid_args(fmt::format("plugin:{}|{}", group, cmd), reason);
}

inline PluginReply unsupported(const std::string& group, const std::string& cmd) {
  return std::unexpected(fmt::format("plugin:{}|{} is not supported by this shell", group, cmd));
}

}  // namespace marrowby_lib::shell::plugins

// Reads one argument of the call plugin:GROUP|CMD into `var`, or returns the reader's error, in the
// page's wording, as the handler's failure.
#define MB_PLUGIN_ARG(var, group, cmd, expr)                                           \
  auto var##_read = (expr);                                                            \
  if (!var##_read)                                                                     \
    return std::unexpected(                                                            \
        ::marrowby_lib::shell::plugins::invalid_args(group, cmd, var##_read.error())); \
  [[maybe_unused]] auto var = std::move(*var##_read)
