#pragma once
// The application configuration fixed at build time: identity, the one main window, the content
// security policy, the asset-protocol scope, the page source and the deep-link and updater
// settings. Host names are build settings (CMake cache variables, see CMakeLists.txt); everything
// else is fixed.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "shell/build_settings.h"

namespace marrowby_lib::shell {

// The concrete outside hosts named by role. Defaults come from the build settings.
struct Hosts {
  std::string signin_image_host_1;  // e.g. "https://img.example"
  std::string signin_image_host_2;
  std::string signin_accounts_domain;  // sub-domains admitted: "https://*." + domain
  std::string signin_main_host;        // "https://" + host
  std::string signin_main_domain;      // sub-domains admitted
  std::string cdn_host_1;
  std::string cdn_host_2;
  std::string ocr_language_host;
  std::string service_hosting_domain;  // sub-domains admitted
  std::string service_url;             // the maker's hosted service, https
  static Hosts from_build();
};

// The shell's own local origins.
inline constexpr const char* kPageScheme = "mbapp";
inline constexpr const char* kPageOrigin = "mbapp://localhost";
inline constexpr const char* kIpcOrigin = "http://ipc.localhost";
inline constexpr const char* kAssetScheme = "asset";
inline constexpr const char* kAssetOrigins[] = {"asset://localhost", "http://asset.localhost",
                                                "https://asset.localhost"};

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title = "Marrowby";
  int width = 1280, height = 800;
  int min_width = 900, min_height = 600;
  std::optional<int> max_width, max_height, x, y;
  bool center = false;
  // Options kept at the shell's defaults, recorded as the record holds them.
  bool create = true, drag_drop_enabled = true, resizable = true, maximizable = true,
       minimizable = true, closable = true, focus = true, focusable = true, visible = true,
       decorations = true, shadow = true, allow_link_preview = true,
       general_autofill_enabled = true;
  bool fullscreen = false, transparent = false, maximized = false, always_on_bottom = false,
       always_on_top = false, visible_on_all_workspaces = false, content_protected = false,
       skip_taskbar = false, hidden_title = false, accept_first_mouse = false, incognito = false,
       zoom_hotkeys_enabled = false, browser_extensions_enabled = false, use_https_scheme = false,
       javascript_disabled = false, disable_input_accessory_view = false;
  std::string title_bar_style = "Visible";
  std::string scroll_bar_style = "default";
};

struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
};

struct AppConfig {
  std::string product_name = "Marrowby";
  std::string version = MARROWBY_VERSION;
  std::string identifier = "com.marrowby.app";
  std::vector<WindowConfig> windows;
  std::vector<CspDirective> csp;
  bool dev_csp = false;
  bool disable_csp_modification = false;
  bool freeze_prototype = false;
  std::string pattern = "brownfield";
  std::vector<std::string> asset_scope = {"$HOME/Marrowby/**"};
  bool asset_protocol_enabled = true;
  bool tray_icon = false;
  bool macos_private_api = false;
  bool with_global_script_interface = false;
  std::string dev_url = "http://localhost:1420/";
  std::string frontend_dist = "../dist";
  std::vector<std::string> bundle_icons = {"icons/32x32.png", "icons/128x128.png",
                                           "icons/128x128@2x.png", "icons/icon.icns",
                                           "icons/icon.ico"};
  nlohmann::ordered_json plugins;  // "deep-link" and "updater" sections
  Hosts hosts;

  const WindowConfig& main_window() const { return windows.front(); }
  std::string update_endpoint() const;  // with the placeholders unfilled
  std::string update_pubkey() const;    // the Base64 text of the minisign public key
};

// Builds the record. Fails (with a message) only when the development address does not parse.
AppConfig build_app_config(const Hosts& hosts);

// The policy as one string, directives joined by "; ", with extra sources (script digests) appended
// to "script-src".
std::string csp_string(const std::vector<CspDirective>& csp,
                       const std::vector<std::string>& extra_script_sources);

}  // namespace marrowby_lib::shell
