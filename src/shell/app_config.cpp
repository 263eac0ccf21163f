/*
 * Turns the build-time host names into one configuration record. Hosts::from_build copies the
 * build macros, build_app_config passes such a set through build_csp and adds the window,
 * deep-link and updater parts, and csp_string later flattens the directive list into policy text.
 * The policy stays a list until then, so script digests can still be added to it.
 */
#include "shell/app_config.h"

#include <stdexcept>

#include "shell/build_settings.h"

namespace marrowby_lib::shell {

Hosts Hosts::from_build() {
  return Hosts{
      .signin_image_host_1 = MARROWBY_SIGNIN_IMAGE_HOST_1,
      .signin_image_host_2 = MARROWBY_SIGNIN_IMAGE_HOST_2,
      .signin_accounts_domain = MARROWBY_SIGNIN_ACCOUNTS_DOMAIN,
      .signin_main_host = MARROWBY_SIGNIN_MAIN_HOST,
      .signin_main_domain = MARROWBY_SIGNIN_MAIN_DOMAIN,
      .cdn_host_1 = MARROWBY_CDN_HOST_1,
      .cdn_host_2 = MARROWBY_CDN_HOST_2,
      .ocr_language_host = MARROWBY_OCR_LANGUAGE_HOST,
      .service_hosting_domain = MARROWBY_SERVICE_HOSTING_DOMAIN,
      .service_url = MARROWBY_SERVICE_URL,
  };
}

namespace {

std::string https(const std::string& host) { return "https://" + host; }
std::string https_subdomains(const std::string& domain) { return "https://*." + domain; }

// The order of directives and sources here is the order csp_string prints. A fetch directive that
// is not listed falls back to "default-src", so leaving one out narrows it to the page and the IPC
// origin.
std::vector<CspDirective> build_csp(const Hosts& h) {
  std::vector<std::string> assets(std::begin(kAssetOrigins) + 1, std::end(kAssetOrigins));
  auto with = [](std::vector<std::string> base, const std::vector<std::string>& more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
  };
  const std::string accounts = https_subdomains(h.signin_accounts_domain);
  const std::string signin = https(h.signin_main_host);
  const std::string signin_sub = https_subdomains(h.signin_main_domain);
  const std::string cdn1 = https(h.cdn_host_1), cdn2 = https(h.cdn_host_2);
  return {
      {"default-src", {"'self'", "ipc:", kIpcOrigin}},
      {"img-src",
       with(with({"'self'", "asset:"}, assets),
            {"data:", "blob:", https(h.signin_image_host_1), https(h.signin_image_host_2)})},
      {"media-src", with(with({"'self'", "asset:"}, assets), {"blob:"})},
      {"style-src", {"'self'", "'unsafe-inline'", accounts, signin}},
      {"script-src",
       {"'self'", "'wasm-unsafe-eval'", "blob:", cdn1, cdn2, accounts, signin, signin_sub}},
      {"worker-src", {"'self'", "blob:", cdn1, cdn2}},
      {"connect-src", with(with({"'self'", "ipc:", kIpcOrigin, "asset:"}, assets),
                           {"data:", "blob:", https(h.ocr_language_host), cdn1, cdn2, accounts,
                            signin, signin_sub, https_subdomains(h.service_hosting_domain)})},
      {"font-src", with(with({"'self'", "asset:"}, assets), {"data:", accounts})},
      {"frame-src", {"'self'", accounts, signin, signin_sub}},
      {"object-src", {"'none'"}},
      {"base-uri", {"'self'"}},
  };
}

// The loopback development address must be an absolute http URL with a host and a port.
bool parses_as_url(const std::string& url) {
  const std::string prefix = "http://";
  if (url.rfind(prefix, 0) != 0) return false;
  std::string rest = url.substr(prefix.size());
  auto slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  auto colon = authority.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string port = authority.substr(colon + 1);
  // At most five characters, so the stoi below cannot overflow; the digit loop in between keeps it
  // from throwing on other text.
  if (port.empty() || port.size() > 5) return false;
  for (char c : port)
    if (c < '0' || c > '9') return false;
  return std::stoi(port) <= 65535;
}

}  // namespace

// Needs the "updater" section that build_app_config writes. The const operator[] neither adds nor
// checks a missing key, so this must not be called on a default-made AppConfig.
std::string AppConfig::update_endpoint() const {
  return plugins["updater"]["endpoints"][0].get<std::string>();
}
std::string AppConfig::update_pubkey() const {
  return plugins["updater"]["pubkey"].get<std::string>();
}

AppConfig build_app_config(const Hosts& hosts) {
  AppConfig c;
  c.hosts = hosts;
  // main_window() returns windows.front(), so the list must hold at least one entry.
  c.windows.push_back(WindowConfig{});
  c.csp = build_csp(hosts);
  if (!parses_as_url(c.dev_url)) throw std::runtime_error("invalid development URL " + c.dev_url);
  c.plugins = nlohmann::ordered_json::object();
  c.plugins["deep-link"] = {{"desktop", {{"schemes", {"marrowby"}}}}};
  // Braces around a single value make a one-element array, which is why update_endpoint reads
  // element 0. The doubled braces in the address are plain text and stay in it as placeholders.
  c.plugins["updater"] = {
      {"endpoints", {hosts.service_url + "/update/{{target}}/{{arch}}/{{current_version}}"}},
      {"pubkey", MARROWBY_UPDATER_PUBKEY}};
  return c;
}

std::string csp_string(const std::vector<CspDirective>& csp,
                       const std::vector<std::string>& extra_script_sources) {
  std::string out;
  for (const auto& d : csp) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) out += " " + s;
    // Extra sources are appended as given, so digests must arrive with the single quotes that the
    // policy syntax wants. Without a "script-src" directive they would be dropped.
    if (d.name == "script-src")
      for (const auto& s : extra_script_sources) out += " " + s;
  }
  return out;
}

}  // namespace marrowby_lib::shell
