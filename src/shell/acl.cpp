/*
 * Decides whether a call to a named command may run, and which paths or addresses it may touch.
 * main_window_grant builds the table; check looks the call's key up there, filters the grants by
 * origin and label, and pools the scope entries of those that fit. path_allowed and url_allowed
 * then judge one concrete value against such entries, where a deny match overrides an allow match.
 * Labels, origins and paths go through glob_match, while addresses have their own matcher with a
 * wider star.
 */
#include "shell/acl.h"

#include <fmt/format.h>

#include <filesystem>

namespace marrowby_lib::shell::acl {
namespace {

struct Group {
  const char* name;
  std::vector<const char*> commands;
};

// Every granted command, by group (the core groups without their "core:" prefix).
const std::vector<Group>& granted_groups() {
  static const std::vector<Group> groups = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "version", "shell_version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
        "set_title", "set_tooltip", "set_visible"}},
      {"webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
        "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
        "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
        "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
        "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
        "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
        "scale_factor",       "scene_identifier",   "theme",           "title"}},
      {"clerk",
       {"get_client_authorization_header", "initialize", "set_client_authorization_header"}},
      {"deep-link", {"get_current"}},
      {"dialog", {"message", "open", "save"}},
      {"fs",
       {"exists", "mkdir", "open", "read_dir", "read_file", "read_text_file",
        "read_text_file_lines", "read_text_file_lines_next", "write", "write_file"}},
      {"global-shortcut", {"register", "unregister", "unregister_all"}},
      {"http", {"fetch", "fetch_cancel", "fetch_cancel_body", "fetch_read_body", "fetch_send"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"process", {"exit", "restart"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
  };
  return groups;
}

std::string key_of(const std::string& group, const std::string& command) {
  return "plugin:" + group + "|" + command;
}

// The plugin prefix of a key: "plugin:fs|read_file" → "fs".
std::string plugin_of(const std::string& key) {
  auto bar = key.find('|');
  if (key.rfind("plugin:", 0) != 0 || bar == std::string::npos) return {};
  // 7 is the length of "plugin:". In the example the bar sits at index 9, so two characters are
  // taken.
  return key.substr(7, bar - 7);
}

// An empty pattern list matches nothing, so check passes over a grant that has neither window nor
// webview patterns.
bool label_matches(const std::vector<std::string>& patterns, const std::string& label) {
  for (const auto& p : patterns)
    if (glob_match(p, label)) return true;
  return false;
}

}  // namespace

Resolved main_window_grant() {
  Resolved r;
  // This loop has to come first: the http loop further down edits the grants it creates.
  for (const auto& g : granted_groups())
    for (const char* c : g.commands) r.allowed[key_of(g.name, c)].push_back(Grant{});

  // Commands granted by two of the named permissions carry a second, identical grant.
  for (const char* group : {"event", "webview", "window"})
    for (const auto& g : granted_groups())
      if (std::string(g.name) == group)
        for (const char* c : g.commands) r.allowed[key_of(group, c)].push_back(Grant{});
  r.allowed[key_of("dialog", "open")].push_back(Grant{});
  for (const char* c : {"exists", "mkdir", "read_dir", "read_file"})
    r.allowed[key_of("fs", c)].push_back(Grant{});
  // Added beside the plain open_url grant, not in its place; check merges the scopes of all grants
  // that fit.
  Grant scoped;
  scoped.scope = 1;
  r.allowed[key_of("opener", "open_url")].push_back(scoped);

  const nlohmann::json https_any = {{"url", "https://*"}};
  r.command_scopes[1] = Scope{{https_any}, {}};
  // Scope 1 is taken above, so the five http commands get 2 to 6 in list order: fetch has 2,
  // fetch_cancel_body has 6.
  uint64_t n = 2;
  for (const char* c :
       {"fetch", "fetch_cancel", "fetch_send", "fetch_read_body", "fetch_cancel_body"}) {
    r.command_scopes[n] = Scope{{https_any}, {}};
    // Changes the existing grant instead of appending one. front() needs a non-empty list, so each
    // name here must also stand in the "http" group.
    r.allowed[key_of("http", c)].front().scope = n;
    ++n;
  }
  // Keyed by the text plugin_of returns. $HOME stays literal here and is replaced only when
  // path_allowed receives the home folder.
  r.global_scopes["fs"] = Scope{{nlohmann::json{{"path", "$HOME/Marrowby/**"}}}, {}};
  r.global_scopes["opener"] =
      Scope{{nlohmann::json{{"url", "mailto:*"}}, nlohmann::json{{"url", "tel:*"}},
             nlohmann::json{{"url", "http://*"}}, nlohmann::json{{"url", "https://*"}}},
            {}};
  return r;
}

std::expected<CallScope, std::string> check(const Resolved& grant, const Call& call) {
  auto refused = [&] {
    return std::unexpected(fmt::format("Command {} not allowed by ACL", call.key));
  };
  auto it = grant.allowed.find(call.key);
  if (it == grant.allowed.end()) return refused();
  // A non-empty denial list refuses the call outright; its entries are not compared with the
  // window or origin.
  if (auto d = grant.denied.find(call.key); d != grant.denied.end() && !d->second.empty())
    return refused();

  CallScope out;
  bool matched = false;
  for (const auto& g : it->second) {
    // A local grant fits only local calls; any other grant needs a call that is not local and an
    // origin that matches its pattern.
    bool context_fits =
        g.local ? call.local : (!call.local && glob_match(g.remote_url, call.origin_url));
    if (!context_fits) continue;
    if (!label_matches(g.windows, call.window) && !label_matches(g.webviews, call.webview))
      continue;
    // Set before the scope step because a grant without a scope still admits the call. The loop
    // runs on, so later grants can add their entries too.
    matched = true;
    if (g.scope) {
      auto s = grant.command_scopes.find(*g.scope);
      if (s != grant.command_scopes.end()) {
        out.scope.allow.insert(out.scope.allow.end(), s->second.allow.begin(),
                               s->second.allow.end());
        out.scope.deny.insert(out.scope.deny.end(), s->second.deny.begin(), s->second.deny.end());
      }
    }
  }
  if (!matched) return refused();
  // Plugin-wide entries join only after a grant has matched. For open_url with its scoped grant
  // fitting, one entry from scope 1 and four from "opener" make five.
  if (auto gs = grant.global_scopes.find(plugin_of(call.key)); gs != grant.global_scopes.end()) {
    out.scope.allow.insert(out.scope.allow.end(), gs->second.allow.begin(), gs->second.allow.end());
    out.scope.deny.insert(out.scope.deny.end(), gs->second.deny.begin(), gs->second.deny.end());
  }
  return out;
}

bool glob_match(std::string_view p, std::string_view t) {
  // Trailing "/**": the folder itself or anything below it.
  if (p.size() >= 3 && p.substr(p.size() - 3) == "/**") {
    std::string_view base = p.substr(0, p.size() - 3);
    if (glob_match(base, t)) return true;
    // Tries each prefix that ends just before a slash. With base "/a", the text "/a/b/c" is
    // accepted at index 2, while "/ab" has no fitting prefix.
    for (size_t i = 0; i < t.size(); ++i)
      if (t[i] == '/' && glob_match(base, t.substr(0, i))) return true;
    return false;
  }
  size_t pi = 0, ti = 0;
  while (pi < p.size()) {
    if (p.compare(pi, 3, "**/") == 0) {
      std::string_view rest = p.substr(pi + 3);
      for (size_t k = ti; k <= t.size(); ++k)
        if ((k == ti || t[k - 1] == '/') && glob_match(rest, t.substr(k))) return true;
      return false;
    }
    char c = p[pi];
    if (c == '*') {
      std::string_view rest = p.substr(pi + 1);
      for (size_t k = ti; k <= t.size(); ++k) {
        if (glob_match(rest, t.substr(k))) return true;
        if (k < t.size() && t[k] == '/') return false;
      }
      return false;
    }
    if (ti >= t.size()) return false;
    if (c == '?') {
      if (t[ti] == '/') return false;
    } else if (c != t[ti]) {
      return false;
    }
    ++pi;
    ++ti;
  }
  // Leftover text is a mismatch: "ab" does not fit "abc".
  return ti == t.size();
}

std::string expand_home(const std::string& pattern, const std::string& home) {
  if (pattern.rfind("$HOME", 0) == 0) return home + pattern.substr(5);
  return pattern;
}

namespace {

std::string canonical_text(const std::filesystem::path& p) {
  std::error_code ec;
  // Resolves links and dots in the part that exists and tidies the rest by text, so the path need
  // not exist yet. On an error only the textual tidying is done.
  auto c = std::filesystem::weakly_canonical(p, ec);
  if (ec) c = p.lexically_normal();
  // Trailing slashes go so that "/a/" and "/a" compare equal; the size test keeps the root as "/".
  std::string s = c.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Canonicalises the literal part of a path pattern (everything before its first wildcard
// component).
std::string canonical_pattern(const std::string& pattern) {
  auto wild = pattern.find_first_of("*?[");
  std::string fixed = pattern.substr(0, wild);
  auto slash = fixed.rfind('/');
  if (wild == std::string::npos) return canonical_text(pattern);
  if (slash == std::string::npos) return pattern;
  // Cuts at the last slash before the wildcard: "/a/b*" canonicalises "/a" and keeps "/b*". The
  // target is canonicalised as well, so a pattern under a linked folder must be resolved to match
  // it.
  return canonical_text(fixed.substr(0, slash == 0 ? 1 : slash)) + pattern.substr(slash);
}

bool matches_any(const std::vector<nlohmann::json>& entries, const char* key,
                 const std::function<bool(const std::string&)>& test) {
  for (const auto& e : entries) {
    // Entries of another shape are skipped, so a "url" entry plays no part in a path check. An
    // empty allow list therefore refuses everything.
    if (!e.is_object() || !e.contains(key) || !e[key].is_string()) continue;
    if (test(e[key].get<std::string>())) return true;
  }
  return false;
}

}  // namespace

bool path_allowed(const Scope& scope, const std::string& path, const std::string& home) {
  // System calls end a path at a zero byte, so the text checked would differ from the file
  // reached.
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  std::filesystem::path p(path);
  // A relative path would depend on the current working directory.
  if (!p.is_absolute()) return false;
  const std::string target = canonical_text(p);
  auto test = [&](const std::string& pattern) {
    return glob_match(canonical_pattern(expand_home(pattern, home)), target);
  };
  return matches_any(scope.allow, "path", test) && !matches_any(scope.deny, "path", test);
}

bool url_allowed(const Scope& scope, const std::string& url) {
  auto colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string normal = url;
  for (size_t i = 0; i < colon; ++i) {
    char c = normal[i];
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'))
      return false;
    normal[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  for (unsigned char c : normal)
    if (c <= 0x20 || c == 0x7f) return false;
  // "*" in an address pattern spans any characters, "/" included.
  auto test = [&](const std::string& pattern) {
    std::function<bool(size_t, size_t)> m = [&](size_t pi, size_t ti) -> bool {
      if (pi == pattern.size()) return ti == normal.size();
      if (pattern[pi] == '*') {
        for (size_t k = ti; k <= normal.size(); ++k)
          if (m(pi + 1, k)) return true;
        return false;
      }
      return ti < normal.size() && pattern[pi] == normal[ti] && m(pi + 1, ti + 1);
    };
    return m(0, 0);
  };
  return matches_any(scope.allow, "url", test) && !matches_any(scope.deny, "url", test);
}

}  // namespace marrowby_lib::shell::acl
