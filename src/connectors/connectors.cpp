#include "connectors/connectors.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <marrowby_json/json.h>
#include <marrowby_json/utf8.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "common/atomic_file.h"
#include "common/file_read.h"
#include "common/open_below.h"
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

// `bytes`, when given, receives what was written.
std::expected<void, std::string> write_document(const fs::path& path, const json& document,
                                                std::string* bytes = nullptr) {
  std::string text;
  try {
    text = marrowby_json::dump_pretty(document);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  auto written = marrowby_lib::common::write_file_atomic(write_target(path), text);
  if (written && bytes) *bytes = std::move(text);
  return written;
}

bool connector_present(const fs::path& path) {
  auto text = read_text_file(path);
  if (!text) return false;
  auto parsed = marrowby_json::parse(*text);
  if (!parsed || !parsed->is_object()) return false;
  auto servers = parsed->find(kServersKey);
  return servers != parsed->end() && servers->is_object() && servers->contains(kServerName);
}

// What connecting made where nothing stood, kept in the library's record ".marrowby-connectors.json"
// under the configuration file's path: the folders it had to create (outermost first) and, when it
// created the file, the bytes it last wrote there. Removing the entry takes away only what this
// record proves made here and untouched since: the file while it still holds exactly those bytes,
// then each of those folders while it is the same folder and empty. Without the record (none
// written, unreadable, another library) everything stays as it is.
constexpr std::string_view kMadeRecordName = ".marrowby-connectors.json";

struct MadeFolder {
  std::string path;
  uint64_t device = 0;
  uint64_t inode = 0;
};

struct Made {
  std::vector<MadeFolder> folders;
  std::optional<std::string> written;  // the file's bytes, when connecting created the file
};

std::optional<std::pair<uint64_t, uint64_t>> folder_identity(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return std::pair{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

json read_made_record() {
  const auto root = paths::root_dir_path();
  if (!root) return json::object();
  auto base = marrowby_lib::common::open_base_folder(*root);
  if (!base) return json::object();
  const std::string_view names[] = {kMadeRecordName};
  auto bytes = marrowby_lib::common::read_file_below(base->get(), names, size_t{1} << 20);
  if (!bytes) return json::object();
  auto parsed = marrowby_json::parse(*bytes);
  if (!parsed || !parsed->is_object()) return json::object();
  return std::move(*parsed);
}

// Best effort: a record that cannot be written only means that a later removal proves nothing.
void write_made_record(const json& record) {
  const auto root = paths::root_dir_path();
  if (!root) return;
  auto base = marrowby_lib::common::open_base_folder(*root);
  if (!base) return;
  std::string bytes;
  try {
    bytes = marrowby_json::dump_pretty(record);
  } catch (const std::exception&) {
    return;
  }
  (void)marrowby_lib::common::write_file_atomic_at(base->get(), kMadeRecordName, bytes);
}

std::optional<Made> made_at(const json& record, const std::string& key) {
  const auto it = record.find(key);
  if (it == record.end() || !it->is_object()) return std::nullopt;
  Made made;
  if (const auto w = it->find("written"); w != it->end() && w->is_string())
    made.written = w->get<std::string>();
  if (const auto f = it->find("folders"); f != it->end() && f->is_array()) {
    for (const json& folder : *f) {
      if (!folder.is_object() || !folder.contains("path") || !folder["path"].is_string() ||
          !folder.contains("device") || !folder["device"].is_number_unsigned() ||
          !folder.contains("inode") || !folder["inode"].is_number_unsigned())
        return std::nullopt;
      made.folders.push_back({folder["path"].get<std::string>(), folder["device"].get<uint64_t>(),
                              folder["inode"].get<uint64_t>()});
    }
  }
  return made;
}

json made_json(const Made& made) {
  json folders = json::array();
  for (const MadeFolder& f : made.folders)
    folders.push_back({{"path", f.path}, {"device", f.device}, {"inode", f.inode}});
  json out = {{"folders", folders}};
  if (made.written) out["written"] = *made.written;
  return out;
}

// Keeps (or drops, with none) what connecting made for the configuration file `key`.
void record_made(const std::string& key, const std::optional<Made>& made) {
  json record = read_made_record();
  if (made && (!made->folders.empty() || made->written)) {
    record[key] = made_json(*made);
  } else if (record.contains(key)) {
    record.erase(key);
  } else {
    return;
  }
  write_made_record(record);
}

// The folders above `file` (its own folder first and outwards) that do not exist yet.
std::vector<fs::path> missing_folders(const fs::path& file) {
  std::vector<fs::path> missing;
  for (fs::path dir = file.parent_path(); !dir.empty() && dir != dir.parent_path();
       dir = dir.parent_path()) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(dir, ec))) break;
    missing.push_back(dir);
  }
  return missing;
}

// Takes away the folders connecting made, innermost first, each only while it is the very folder
// made then and is empty (rmdir refuses one that holds anything).
void remove_made_folders(const Made& made) {
  for (auto it = made.folders.rbegin(); it != made.folders.rend(); ++it) {
    const auto id = folder_identity(it->path);
    if (!id || id->first != it->device || id->second != it->inode) return;
    if (::rmdir(it->path.c_str()) != 0) return;
  }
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

  const std::string key = paths::path_text(*path);
  const json record = read_made_record();
  std::optional<Made> made = made_at(record, key);
  const std::vector<fs::path> missing = missing_folders(*path);
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return std::unexpected(marrowby_lib::common::os_error_text(ec.value()));
  if (!missing.empty()) {
    // Folders made now: whatever the record said of this place no longer holds.
    made = Made{};
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      const auto id = folder_identity(*it);
      if (!id) break;
      made->folders.push_back({paths::path_text(*it), id->first, id->second});
    }
  }

  json document = json::object();
  const bool file_there = entry_exists(*path);
  if (file_there) {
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

  // The file is this program's alone while it was made here and holds what was last written.
  bool ours = !file_there;
  if (file_there && made && made->written) {
    auto before = marrowby_lib::common::read_whole_file(*path);
    ours = before && *before == *made->written;
  }
  std::string bytes;
  if (auto written = write_document(*path, document, &bytes); !written) {
    return std::unexpected(written.error());
  }
  if (!made && ours) made = Made{};
  if (made) made->written = ours ? std::optional(bytes) : std::nullopt;
  record_made(key, made);
  return paths::path_text(*path);
}

std::expected<void, std::string> uninstall_mcp_connector(std::string_view host_id,
                                                         const Places& places) {
  if (!is_editable(host_id)) return {};
  const auto path = host_config_path(host_id, places);
  if (!path) return std::unexpected(fmt::format("unknown host: {}", host_id));
  const std::string key = paths::path_text(*path);
  const std::optional<Made> made = made_at(read_made_record(), key);
  if (!entry_exists(*path)) {
    if (made) {
      remove_made_folders(*made);
      record_made(key, std::nullopt);
    }
    return {};
  }

  auto document = read_document(*path);
  if (!document) return std::unexpected(document.error());
  if (document->is_object()) {
    auto servers = document->find(kServersKey);
    if (servers != document->end() && servers->is_object()) servers->erase(kServerName);
  }
  // A file connecting made, untouched since, held nothing but the entry: it goes, and so do the
  // folders made for it.
  if (made && made->written) {
    auto now = marrowby_lib::common::read_whole_file(*path);
    if (now && *now == *made->written && *document == json{{kServersKey, json::object()}} &&
        ::unlink(path->c_str()) == 0) {
      remove_made_folders(*made);
      record_made(key, std::nullopt);
      return {};
    }
  }
  if (auto written = write_document(*path, *document); !written) return written;
  if (made) record_made(key, std::nullopt);
  return {};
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
