#pragma once
// Opening a file that the asset protocol serves from the library folder: only a regular file below
// "<home>/Marrowby", reached one level at a time from the library root without following any link
// (a link inside the library counts as absent), never blocking on a FIFO or a device.
#include <expected>
#include <string>

#include "common/unique_fd.h"

namespace marrowby_lib::shell {

enum class AssetOpenError {
  not_found,     // outside the library, missing, a link on the way, or not a regular file
  not_readable,  // there, but the system refuses to open it
};

// `path` is the request's absolute path (already percent-decoded).
std::expected<marrowby_lib::common::UniqueFd, AssetOpenError> open_library_asset(
    const std::string& path, const std::string& home);

}  // namespace marrowby_lib::shell
