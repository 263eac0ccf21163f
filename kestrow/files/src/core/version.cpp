/*
 * Hands out one constant version value, made on the first call and shared by all callers, and
 * renders a version's fields as debug text.
 */
#include "kestrow/files/version.h"

#include "kestrow_common/debug_fmt.h"

namespace kestrow {

std::string Version::debug_string() const {
  return kestrow_common::DebugStruct("Version")
      .field("major", major)
      .field("minor", minor)
      .field("patch", patch)
      .field("index_format_version", index_format_version)
      .finish();
}

const Version& version() {
  static const Version v{0, 22, 1, INDEX_FORMAT_VERSION};
  return v;
}

}  // namespace kestrow
