#pragma once
// Taking one command argument from the call's JSON object. Every failure is the page-facing text
// "invalid args `KEY` for command `NAME`: REASON", with the JSON reader's reason ("invalid type: null,
// expected a string") or, for a missing required key, "command NAME missing required key KEY".
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "marrowby_json/json.h"
#include "marrowby_json/record.h"

namespace marrowby_lib::commands {

inline std::string arg_error(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// The member's value, or nullptr when the key is missing (or the arguments are not an object).
inline const nlohmann::json* find_arg(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

template <class T>
std::expected<T, std::string> take(const nlohmann::json& args, std::string_view command,
                                   std::string_view key) {
  const nlohmann::json* v = find_arg(args, key);
  if (v == nullptr) {
    return std::unexpected(
        arg_error(command, key, fmt::format("command {} missing required key {}", command, key)));
  }
  T out{};
  if (auto f = marrowby_json::read(marrowby_json::to_node(*v), out)) {
    return std::unexpected(arg_error(command, key, f->message));
  }
  return out;
}

// Absent when the key is missing or its value is null.
template <class T>
std::expected<std::optional<T>, std::string> take_optional(const nlohmann::json& args,
                                                           std::string_view command,
                                                           std::string_view key) {
  const nlohmann::json* v = find_arg(args, key);
  if (v == nullptr || v->is_null()) return std::optional<T>{};
  T out{};
  if (auto f = marrowby_json::read(marrowby_json::to_node(*v), out)) {
    return std::unexpected(arg_error(command, key, f->message));
  }
  return std::optional<T>(std::move(out));
}

// A choice among unit variants: "name" or {"name": null}. Returns the index into `variants`.
inline std::expected<size_t, std::string> take_choice(const nlohmann::json& args,
                                                      std::string_view command, std::string_view key,
                                                      std::span<const std::string_view> variants) {
  const nlohmann::json* v = find_arg(args, key);
  if (v == nullptr) {
    return std::unexpected(
        arg_error(command, key, fmt::format("command {} missing required key {}", command, key)));
  }
  size_t index = 0;
  if (auto f = marrowby_json::read_choice(marrowby_json::to_node(*v), variants, index)) {
    return std::unexpected(arg_error(command, key, f->message));
  }
  return index;
}

}  // namespace marrowby_lib::commands
