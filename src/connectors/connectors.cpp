#include "connectors/connectors.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <marrowby_json/json.h>
#include <marrowby_json/utf8.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "common/atomic_file.h"
#include "common/file_read.h"
#include "common/os_error.h"
#include "paths/paths.h"

namespace marrowby_lib::connectors {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kServerName = "marrowby";
constexpr const char* kServersKey = "mcpServers";

struct Host {
  std::string_view id;
  std::string_view name;
  std::string_view config_file;  // empty: no writable configuration
};

constexpr std::array<Host, 4> kHosts = {{
    {"claude_desktop", "Claude Desktop", "claude_desktop_config.json"},
    {"cursor", "Cursor", "mcp.json"},
    {"chatgpt_desktop", "ChatGPT Desktop", ""},
    {"perplexity", "Perplexity", ""},
}};

constexpr std::array<std::string_view, 5> kPerplexitySteps = {
    "Use the Mac App Store version of Perplexity.",
    "In Perplexity, open Settings \u2192 Connectors.",
    "If asked, install the PerplexityXPC helper (one-time \u2014 it lets Perplexity run local "
    "connectors).",
    "Click Add Connector, stay on the Simple tab, and enter Marrowby as the Server Name.",
    "Paste the command below into Command, save, then enable the connector.",
};

const Host* find_host(std::string_view id) {
  for (const Host& h : kHosts) {
    if (h.id == id) return &h;
  }
  return nullptr;
}

bool is_editable(std::string_view id) { return id == "claude_desktop" || id == "cursor"; }

// An absolute application path, below the places' system root when they have one.
fs::path system_path(std::string_view absolute, const Places& places) {
  if (!places.system_root) return fs::path(absolute);
  return *places.system_root / fs::path(absolute).relative_path();
}

// The folder where desktop applications keep their per-user configuration: "Library/Application
// Support" on macOS; elsewhere $XDG_CONFIG_HOME, or "~/.config" when that is unset, empty or relative
// (the base-directory rules treat a relative value as invalid).
fs::path user_config_dir(const fs::path& home) {
#ifdef __APPLE__
  return home / "Library" / "Application Support";
#else
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return fs::path(xdg);
  return home / ".config";
#endif
}

bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Whether the host folder `dir` shows that the assistant is on the machine. For the two hosts
// whose configuration file this program writes, installing makes the folder when it is missing,
// so what the connector itself made is no sign of the assistant: their folder counts only when
// it holds an entry besides the configuration file and the temporary files of its replacement.
// For the others, any entry at the folder's path counts.
bool host_present(const Host& host, const fs::path& dir) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(dir, ec);
  if (ec || !fs::exists(status)) return false;
  if (host.config_file.empty() || !fs::is_directory(status)) return true;
  const std::string temporary = "." + std::string(host.config_file) + ".tmp-";
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name != host.config_file && !name.starts_with(temporary)) return true;
  }
  return false;
}

bool has_white_space(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    auto cp = marrowby_json::utf8::decode(text, pos);
    if (!cp) {
      ++pos;
      continue;
    }
    if (marrowby_json::utf8::is_white_space(*cp)) return true;
  }
  return false;
}

std::expected<std::string, std::string> read_text_file(const fs::path& path) {
  auto read = marrowby_lib::common::read_whole_file(path);
  if (!read) return std::unexpected(std::move(read.error().message));
  std::string bytes = std::move(*read);
  if (!marrowby_json::utf8::is_valid_utf8(bytes)) {
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  }
  return bytes;
}

// The document held by an existing configuration file: empty or white-space text is an empty
// object.
std::expected<json, std::string> read_document(const fs::path& path) {
  auto text = read_text_file(path);
  if (!text) return std::unexpected(text.error());
  if (marrowby_json::utf8::trim(*text).empty()) return json::object();
  auto parsed = marrowby_json::parse(*text);
  if (!parsed) return std::unexpected(parsed.error().to_string());
  return std::move(*parsed);
}

// The file that the new content replaces: a configuration file kept as a link (dotfile managers do
// that) is written through to the file it points at, so the link stays.
fs::path write_target(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_symlink(path, ec)) return path;
  fs::path resolved = fs::weakly_canonical(path, ec);
  return ec ? path : resolved;
}

std::expected<void, std::string> write_document(const fs::path& path, const json& document) {
  std::string bytes;
  try {
    bytes = marrowby_json::dump_pretty(document);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return marrowby_lib::common::write_file_atomic(write_target(path), bytes);
}

bool connector_present(const fs::path& path) {
  auto text = read_text_file(path);
  if (!text) return false;
  auto parsed = marrowby_json::parse(*text);
  if (!parsed || !parsed->is_object()) return false;
  auto servers = parsed->find(kServersKey);
  return servers != parsed->end() && servers->is_object() && servers->contains(kServerName);
}

std::string not_writable_message(std::string_view id) {
  const Host* host = find_host(id);
  return fmt::format("{} doesn't expose a writable MCP config; see docs for manual setup.",
                     host ? host->name : std::string_view("(unknown)"));
}

}  // namespace

std::optional<fs::path> host_config_dir(std::string_view host_id, const Places& places) {
  const auto home = paths::home_dir();
  if (!home) return std::nullopt;
  if (host_id == "claude_desktop") return user_config_dir(*home) / "Claude";
  if (host_id == "cursor") return *home / ".cursor";
  if (host_id == "chatgpt_desktop") return system_path("/Applications/ChatGPT.app", places);
  if (host_id == "perplexity") {
    const fs::path app = system_path("/Applications/Perplexity.app", places);
    const fs::path container = *home / "Library" / "Containers" / "ai.perplexity.mac";
    if (entry_exists(app)) return app;
    if (entry_exists(container)) return container;
    return app;
  }
  return std::nullopt;
}

std::optional<fs::path> host_config_path(std::string_view host_id, const Places& places) {
  const Host* host = find_host(host_id);
  if (host == nullptr || host->config_file.empty()) return std::nullopt;
  auto dir = host_config_dir(host_id, places);
  if (!dir) return std::nullopt;
  return *dir / host->config_file;
}

std::vector<std::string> host_setup_steps(std::string_view host_id) {
  if (host_id != "perplexity") return {};
  return {kPerplexitySteps.begin(), kPerplexitySteps.end()};
}

std::expected<fs::path, std::string> mcp_binary_path(const Places& places) {
  fs::path exe;
  if (places.executable) exe = *places.executable;
  if (exe.empty()) {
    std::error_code ec;
    exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(marrowby_lib::common::os_error_text(ec.value()));
  }
  if (!exe.has_parent_path() || exe.parent_path() == exe) {
    return std::unexpected(std::string("no exe parent"));
  }
  return exe.parent_path() / "marrowby-mcp";
}

std::vector<HostInfo> detect_mcp_hosts(const Places& places) {
  std::vector<HostInfo> hosts;
  for (const Host& h : kHosts) {
    HostInfo info;
    info.id = std::string(h.id);
    info.name = std::string(h.name);
    if (auto dir = host_config_dir(h.id, places)) info.installed = host_present(h, *dir);
    if (auto file = host_config_path(h.id, places)) {
      info.config_path = paths::path_text(*file);
      info.connector_installed = connector_present(*file);
    }
    info.auto_install_supported = is_editable(h.id);
    info.setup_steps = host_setup_steps(h.id);
    if (!info.setup_steps.empty()) {
      if (auto server = mcp_binary_path(places)) {
        std::string text = paths::path_text(*server);
        info.setup_command = has_white_space(text) ? "\"" + text + "\"" : text;
      }
    }
    hosts.push_back(std::move(info));
  }
  return hosts;
}

std::expected<std::string, std::string> install_mcp_connector(std::string_view host_id,
                                                              const Places& places) {
  if (!is_editable(host_id)) return std::unexpected(not_writable_message(host_id));
  const auto path = host_config_path(host_id, places);
  if (!path) return std::unexpected(fmt::format("unknown host: {}", host_id));
  const auto server = mcp_binary_path(places);
  if (!server) return std::unexpected(server.error());
  const std::string command = paths::path_text(*server);

  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return std::unexpected(marrowby_lib::common::os_error_text(ec.value()));

  json document = json::object();
  if (entry_exists(*path)) {
    auto read = read_document(*path);
    if (!read) return std::unexpected(read.error());
    document = std::move(*read);
  }
  if (!document.is_object())
    return std::unexpected(std::string("config root is not a JSON object"));
  if (!document.contains(kServersKey)) document[kServersKey] = json::object();
  json& servers = document[kServersKey];
  if (!servers.is_object()) return std::unexpected(std::string("mcpServers is not an object"));
  servers[kServerName] = json{{"args", json::array()}, {"command", command}};

  if (auto written = write_document(*path, document); !written) {
    return std::unexpected(written.error());
  }
  return paths::path_text(*path);
}

std::expected<void, std::string> uninstall_mcp_connector(std::string_view host_id,
                                                         const Places& places) {
  if (!is_editable(host_id)) return {};
  const auto path = host_config_path(host_id, places);
  if (!path) return std::unexpected(fmt::format("unknown host: {}", host_id));
  if (!entry_exists(*path)) return {};

  auto document = read_document(*path);
  if (!document) return std::unexpected(document.error());
  if (document->is_object()) {
    auto servers = document->find(kServersKey);
    if (servers != document->end() && servers->is_object()) servers->erase(kServerName);
  }
  return write_document(*path, *document);
}

nlohmann::ordered_json to_json(const HostInfo& host) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  auto optional = [](const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  out["id"] = host.id;
  out["name"] = host.name;
  out["config_path"] = optional(host.config_path);
  out["installed"] = host.installed;
  out["connector_installed"] = host.connector_installed;
  out["auto_install_supported"] = host.auto_install_supported;
  out["setup_steps"] = host.setup_steps;
  out["setup_command"] = optional(host.setup_command);
  return out;
}

nlohmann::ordered_json to_json(const std::vector<HostInfo>& hosts) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const HostInfo& h : hosts) out.push_back(to_json(h));
  return out;
}

}  // namespace marrowby_lib::connectors
