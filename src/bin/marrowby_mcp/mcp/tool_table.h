#pragma once
// The result of "tools/list": the nine tools with their descriptions and input schemas, in the
// order assistants show them. The server never checks arguments against these schemas; each tool
// applies its own rules to what it receives.
#include <nlohmann/json.hpp>

namespace marrowby_mcp {

// {"tools": [...]}; the same value on every call.
nlohmann::json handle_list_tools();

}  // namespace marrowby_mcp
