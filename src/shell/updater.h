#pragma once
// Self-update: the endpoint with its placeholders filled, the feed's answer, and the signature
// check of a downloaded package against the build's minisign key. Verification fails closed: a key
// or signature that does not decode, or a signature that does not verify, refuses the package.
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "shell/context.h"

namespace marrowby_lib::shell::updater {

// This build's target and architecture as the feed names them ("linux", "x86_64", ...).
std::string current_target();
std::string current_arch();

std::string fill_endpoint(const std::string& endpoint, const std::string& target,
                          const std::string& arch, const std::string& current_version);

struct Update {
  std::string version;
  std::string date;
  std::string body;
  std::string url;
  std::string signature;
  nlohmann::json raw;
};

// The feed's answer: 204 means no update; otherwise a JSON object with "version" and either "url"
// and "signature" or "platforms" keyed "TARGET-ARCH". An offer not newer than `current` is no
// update. The package address must be one the HTTP client accepts (https; http only to this
// computer).
std::expected<std::optional<Update>, std::string> parse_feed(long status, const std::string& body,
                                                             const SemVer& current,
                                                             const std::string& target,
                                                             const std::string& arch);

// The file name of the package at `url`: its last path component, percent-decoded, without the
// query or fragment.
std::string package_file_name(const std::string& url);

// The file name of the package of `version` for this build: the AppImage the program is shipped
// as, "Marrowby_<version>_<arch>.AppImage", the architecture as packages name it (amd64 on x86_64,
// aarch64 on 64-bit ARM).
std::string package_arch();
std::string package_name(std::string_view version, std::string_view arch = package_arch());

// Verifies the package against the key, and that what the key signed is the package of `version`,
// the version the feed offers: the signature's trusted comment must name exactly package_name of
// that version, and so must `file_name` (the last part of the package's address). A genuine
// signature of another package (an older one replayed by a feed under the offered version, a
// pre-release or a nightly of it, a build named after it) is refused, whatever address it is given.
std::expected<void, std::string> verify_package(const std::string& bytes,
                                                const std::string& signature,
                                                const std::string& pubkey_base64,
                                                const std::string& file_name,
                                                const std::string& version);

// The words of a package refused by the check above: the version, and why.
std::string refusal(const std::string& version, const std::string& why);

}  // namespace marrowby_lib::shell::updater
