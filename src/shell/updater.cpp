/*
 * Turns an update service's answer into an offer and decides whether a package's bytes may be
 * accepted as that offer. parse_feed yields an error, an empty optional when there is nothing
 * newer, or an update with its address and signature. package_file_name reduces such an address to
 * the name that verify_package compares, along with the signed name, to the one package_name
 * builds for the version. No state is kept between calls, and failures travel back as text, which
 * refusal can wrap into a full message.
 */
#include "shell/updater.h"

#include <fmt/format.h>

#include "http/http_client.h"
#include "shell/minisign.h"

namespace marrowby_lib::shell::updater {

std::string current_target() { return "linux"; }

// Fixed at compile time: it tells what the build was made for, not what the machine is.
std::string current_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

std::string fill_endpoint(const std::string& endpoint, const std::string& target,
                          const std::string& arch, const std::string& current_version) {
  std::string out = endpoint;
  auto replace = [&](const std::string& from, const std::string& to) {
    // The search resumes behind the inserted text, so a value that contains its own placeholder
    // cannot make the loop run forever.
    for (size_t p = out.find(from); p != std::string::npos; p = out.find(from, p + to.size()))
      out.replace(p, from.size(), to);
  };
  replace("{{target}}", target);
  replace("{{arch}}", arch);
  replace("{{current_version}}", current_version);
  return out;
}

std::expected<std::optional<Update>, std::string> parse_feed(long status, const std::string& body,
                                                             const SemVer& current,
                                                             const std::string& target,
                                                             const std::string& arch) {
  if (status == 204) return std::optional<Update>();
  if (status != 200)
    return std::unexpected(fmt::format("the update service answered with status {}", status));
  // With exceptions turned off, malformed text gives a discarded value, which is not an object and
  // so fails the next check.
  auto json = nlohmann::json::parse(body, nullptr, false);
  if (!json.is_object() || !json.contains("version") || !json["version"].is_string())
    return std::unexpected(std::string("the update feed's answer has no version"));
  std::string version = json["version"].get<std::string>();
  // "v1.0.0" becomes "1.0.0" here, and this stripped form is what the update carries, as package
  // names are built from the version without the prefix.
  if (!version.empty() && version[0] == 'v') version.erase(0, 1);
  auto offered = SemVer::parse(version);
  if (!offered)
    return std::unexpected(fmt::format("the update feed offers an invalid version {}", version));
  // This comes before the address and signature are looked at, so an answer for the same or an
  // older version counts as no update even if those are missing.
  if (*offered <= current) return std::optional<Update>();
  Update u;
  u.version = version;
  u.raw = json;
  if (json.contains("pub_date") && json["pub_date"].is_string()) u.date = json["pub_date"];
  if (json.contains("notes") && json["notes"].is_string()) u.body = json["notes"];
  const nlohmann::json* entry = &json;
  // Once platforms is present, a url at the top level is ignored: a missing "linux-x86_64" entry
  // is an error and there is no fallback.
  if (json.contains("platforms")) {
    const std::string key = target + "-" + arch;
    if (!json["platforms"].is_object() || !json["platforms"].contains(key))
      return std::unexpected(fmt::format("the update feed has no package for {}", key));
    entry = &json["platforms"][key];
  }
  if (!entry->contains("url") || !(*entry)["url"].is_string() || !entry->contains("signature") ||
      !(*entry)["signature"].is_string())
    return std::unexpected(std::string("the update feed's answer has no url or signature"));
  u.url = (*entry)["url"];
  u.signature = (*entry)["signature"];
  if (auto allowed = marrowby_lib::http::check_address(u.url); !allowed)
    return std::unexpected(fmt::format(
        "the update feed offers an address that is not allowed: {} ({})", u.url, allowed.error()));
  return std::optional<Update>(std::move(u));
}

std::string package_file_name(const std::string& url) {
  std::string_view path = url;
  // Cut the query and fragment first, or a slash inside them would be taken for the start of the
  // last component.
  path = path.substr(0, path.find_first_of("?#"));
  if (const size_t scheme = path.find("://"); scheme != std::string_view::npos) {
    path.remove_prefix(scheme + 3);
    const size_t slash = path.find('/');
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  }
  const std::string_view last = path.substr(path.rfind('/') + 1);
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < last.size(); ++i) {
    // Both digits must exist and be hexadecimal, otherwise the percent sign is kept: in "bad%2" it
    // sits at index 3 of 5, and 3 + 2 is out of range. "%2b" gives 2 * 16 + 11 = 43, a plus.
    if (last[i] == '%' && i + 2 < last.size() && hex(last[i + 1]) >= 0 && hex(last[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(last[i + 1]) * 16 + hex(last[i + 2])));
      i += 2;
    } else {
      out.push_back(last[i]);
    }
  }
  return out;
}

// Package names say "amd64" where current_arch says "x86_64", so the two functions are not
// interchangeable.
std::string package_arch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

std::string package_name(std::string_view version, std::string_view arch) {
  return fmt::format("Marrowby_{}_{}.AppImage", version, arch);
}

// The order matters: the trusted comment is read only after the signature over the bytes has
// verified, because the file name in it means nothing before that. Both names must then equal the
// expected one exactly, so a genuine signature of 0.7.0 offered as 0.9.0 is refused.
std::expected<void, std::string> verify_package(const std::string& bytes,
                                                const std::string& signature,
                                                const std::string& pubkey_base64,
                                                const std::string& file_name,
                                                const std::string& version) {
  auto key = minisign::parse_public_key(pubkey_base64);
  if (!key) return std::unexpected(key.error());
  auto trusted = minisign::verify(*key, bytes, signature);
  if (!trusted) return std::unexpected(trusted.error());
  const std::string expected = package_name(version);
  const auto signed_file = minisign::signed_file_name(*trusted);
  if (!signed_file)
    return std::unexpected(fmt::format("its signature names no file, not {}", expected));
  if (*signed_file != expected)
    return std::unexpected(
        fmt::format("its signature is of the file {}, not of {}, the package of version {}",
                    *signed_file, expected, version));
  if (file_name != expected)
    return std::unexpected(
        fmt::format("its address names the file {}, not {}, the package of version {}", file_name,
                    expected, version));
  return {};
}

// The reason is placed in brackets after a colon clause about the package, which is why the name
// errors above begin with "its".
std::string refusal(const std::string& version, const std::string& why) {
  return fmt::format(
      "version {} was not installed: its package cannot be verified with this build's key ({})",
      version, why);
}

}  // namespace marrowby_lib::shell::updater
