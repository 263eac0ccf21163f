#pragma once
// How much of the program's log reaches the terminal: warnings and errors, unless the environment
// variable MARROWBY_LOG asks for more ("info", "debug") or for less ("error", "off"). The search
// engine's progress lines (segments saved, files collected) are info: a start says nothing of them.
#include <spdlog/common.h>

#include <string_view>

namespace marrowby_lib::startup {

inline constexpr const char* kLogLevelVariable = "MARROWBY_LOG";

// The level a value of MARROWBY_LOG asks for (case ignored; "warning" for "warn"); none, empty or
// a value it does not know: warnings.
spdlog::level::level_enum log_level_of(const char* value);

// Sets the log's level from the environment, once at start-up.
void set_log_level_from_environment();

}  // namespace marrowby_lib::startup
