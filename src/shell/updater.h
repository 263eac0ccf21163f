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

// Verifies the package against the key, and that the signature's trusted comment names
// `file_name` (the last part of the package's address) and that this file name names `version`,
// the version the feed offers: a genuine signature of another package, an older one replayed by a
// feed under the offered version (whatever address it is given), is refused.
std::expected<void, std::string> verify_package(const std::string& bytes,
                                                const std::string& signature,
                                                const std::string& pubkey_base64,
                                                const std::string& file_name,
                                                const std::string& version);

// Whether the package file name `file_name` names `version` ("Marrowby_0.9.0_amd64.AppImage",
// "Marrowby-0.9.0-x86_64.AppImage" and "marrowby-v0.9.0.AppImage" name 0.9.0): the version stands
// in it whole, with neither a digit nor a "." before it, and after it neither a digit nor a "."
// followed by a digit (so 10.9.0, 0.9.0.1 and 0.9.01 are other versions).
bool file_names_version(std::string_view file_name, std::string_view version);

// The words of a package refused by the check above: the version, and why.
std::string refusal(const std::string& version, const std::string& why);

}  // namespace marrowby_lib::shell::updater
