#pragma once
// The shell context: the configuration, the embedded page, the package information, the default
// window icon and the runtime authority (the resolved grant). Built once at start-up on the context
// thread, read-only afterwards and safe to read from any thread.
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "shell/acl.h"
#include "shell/app_config.h"
#include "shell/assets.h"

namespace marrowby_lib::shell {

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // pre-release, empty when none
  std::string build;  // build metadata, ignored in comparisons
  static std::optional<SemVer> parse(std::string_view text);
  std::string to_string() const;
  std::strong_ordering operator<=>(const SemVer& other) const;
  bool operator==(const SemVer& other) const { return (*this <=> other) == 0; }
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct Context {
  AppConfig config;
  std::unique_ptr<AssetTable> assets;
  PackageInfo package;
  acl::Resolved authority;
  const unsigned char* default_icon = nullptr;  // 32×32 RGBA
  bool has_app_icon = false;
  bool global_interface_scripts = false;
};

// Puts the context together in its fixed order: configuration, embedded page, package information,
// permissions. Throws when the version or the development address does not parse.
std::shared_ptr<Context> generate_context(const EmbeddedPageData& page, const Hosts& hosts);

}  // namespace marrowby_lib::shell
