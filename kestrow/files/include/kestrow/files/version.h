// The engine version written into the footer of every segment file.
#pragma once

#include <cstdint>
#include <string>

namespace kestrow {

struct Version {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;
  uint32_t index_format_version = 0;
  friend bool operator==(const Version&, const Version&) = default;
  // Version { major: 0, minor: 22, patch: 1, index_format_version: 6 }
  std::string debug_string() const;
};

// Index format versions this build reads.
inline constexpr uint32_t INDEX_FORMAT_OLDEST_SUPPORTED_VERSION = 4;
inline constexpr uint32_t INDEX_FORMAT_VERSION = 6;

// This build: 0.22.1, index format 6.
const Version& version();

}  // namespace kestrow
