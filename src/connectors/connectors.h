#pragma once
// The desktop program's side of the assistant binding: which of four known desktop AI assistants
// are on the machine, whether their MCP configuration names "marrowby", and writing or removing
// that entry in the two configuration files we may edit (Claude Desktop, Cursor). The files belong
// to the assistants: they are rewritten whole through an atomic replacement, a failure before the
// write leaves them byte-identical, and every other entry in them keeps its value.
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marrowby_lib::connectors {

struct HostInfo {
  std::string id;
  std::string name;
  std::optional<std::string>
      config_path;                   // the writable configuration file, whether or not it exists
  bool installed = false;            // the host folder shows the assistant (see detect_mcp_hosts)
  bool connector_installed = false;  // its file's "mcpServers" object has the key "marrowby"
  bool auto_install_supported = false;
  std::vector<std::string> setup_steps;
  std::optional<std::string>
      setup_command;  // hosts with setup steps: the server path, quoted if spaced
};

// Where the assistants and this program are looked for; the defaults are the machine's own.
struct Places {
  // The assistants' absolute application paths ("/Applications/…") are looked up below it.
  std::optional<std::filesystem::path> system_root;
  // Stands in for the running executable's path.
  std::optional<std::filesystem::path> executable;
};

// Keys in declaration order, absent optionals as null.
nlohmann::ordered_json to_json(const HostInfo& host);
nlohmann::ordered_json to_json(const std::vector<HostInfo>& hosts);

// The four hosts in fixed order: "claude_desktop", "cursor", "chatgpt_desktop", "perplexity". Never
// fails. A host is installed when its folder is there; for Claude Desktop and Cursor, whose folder
// installing makes when it is missing, only when it holds something besides their configuration
// file (and that file's temporary files), so what the connector made is never taken for the
// assistant.
std::vector<HostInfo> detect_mcp_hosts(const Places& places = {});

// Writes the entry {"args": [], "command": <server path>} as "mcpServers"."marrowby" and returns
// the configuration file's path as text.
std::expected<std::string, std::string> install_mcp_connector(std::string_view host_id,
                                                              const Places& places = {});

// Removes "mcpServers"."marrowby"; hosts without a writable file and a missing file are left alone.
std::expected<void, std::string> uninstall_mcp_connector(std::string_view host_id,
                                                         const Places& places = {});

// The folder whose presence means the host is installed. Claude Desktop's lies in the platform's
// per-user configuration folder: $XDG_CONFIG_HOME/Claude (default ~/.config/Claude) on Linux,
// ~/Library/Application Support/Claude on macOS. Cursor's is ~/.cursor everywhere; ChatGPT Desktop
// and Perplexity are looked for at their macOS application paths. Nothing without a home folder.
std::optional<std::filesystem::path> host_config_dir(std::string_view host_id,
                                                     const Places& places = {});
std::optional<std::filesystem::path> host_config_path(std::string_view host_id,
                                                      const Places& places = {});
std::vector<std::string> host_setup_steps(std::string_view host_id);

// The folder of the running executable joined with "marrowby-mcp". Errors: the operating system's
// text when the executable cannot be found, "no exe parent" when its path has no folder.
std::expected<std::filesystem::path, std::string> mcp_binary_path(const Places& places = {});

}  // namespace marrowby_lib::connectors
