/*
 * Maps an environment variable's text to a spdlog level and sets that as the logging threshold.
 */
#include "startup/log_level.h"

#include <kestrow_common/logging.h>

#include <cctype>
#include <cstdlib>
#include <string>

namespace marrowby_lib::startup {

spdlog::level::level_enum log_level_of(const char* value) {
  // getenv gives null for an unset variable, and std::string cannot be built from null.
  if (value == nullptr) return spdlog::level::warn;
  std::string name(value);
  // tolower is undefined for negative char values, hence the cast.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name == "debug") return spdlog::level::debug;
  if (name == "info") return spdlog::level::info;
  if (name == "error") return spdlog::level::err;
  if (name == "off") return spdlog::level::off;
  return spdlog::level::warn;
}

void set_log_level_from_environment() {
  kestrow_common::logging::set_level(log_level_of(std::getenv(kLogLevelVariable)));
}

}  // namespace marrowby_lib::startup
