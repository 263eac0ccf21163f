#pragma once
// The main window's grant: which "plugin:" commands the page in window "main" may call, from which
// origin, and with which path and address scopes. Built once when the context is made, read-only
// after.
//
// The check: a key without "plugin:" is not checked (the program's own commands are guarded by the
// shell's caller check instead); a plugin key passes when one of its grants fits the origin and the
// window label, and its scope is then the union of the matching grants' command scopes plus the
// plugin's global scope.
#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace marrowby_lib::shell::acl {

struct Scope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

struct Grant {
  bool local = true;       // execution context: local page, or remote with `remote_url`
  std::string remote_url;  // URL pattern of a remote grant
  std::vector<std::string> windows = {"main"};
  std::vector<std::string> webviews;
  std::optional<uint64_t> scope;  // command-scope number
};

struct Resolved {
  std::map<std::string, std::vector<Grant>> allowed;  // ordered by key
  std::map<std::string, std::vector<Grant>> denied;
  std::map<uint64_t, Scope> command_scopes;
  std::map<std::string, Scope> global_scopes;
  bool app_command_check = false;
};

// The grant of this program (125 keys, 167 grants, six command scopes, two global scopes).
Resolved main_window_grant();

struct Call {
  std::string key;  // e.g. "plugin:fs|read_file"
  std::string window = "main";
  std::string webview = "main";
  bool local = true;       // the program's own embedded page in the top-level frame
  std::string origin_url;  // the page's address, for remote grants

  // A call from the program's own page in window "main".
  static Call local_main(std::string key) {
    Call c;
    c.key = std::move(key);
    return c;
  }
};

// The scope values that apply to a call that passed.
struct CallScope {
  Scope scope;
};

// "Command {} not allowed by ACL" when refused.
std::expected<CallScope, std::string> check(const Resolved& grant, const Call& call);

// Pattern matching used by the plugins.
// Glob over a path: "*" and "?" stay within one component; "/**" at the end admits the folder
// itself and everything below it; "**/" in the middle spans any number of components.
bool glob_match(std::string_view pattern, std::string_view text);
// "$HOME" at the start of a path pattern stands for the home folder.
std::string expand_home(const std::string& pattern, const std::string& home);

// A path passes when it matches an allow entry {"path": ...} and no deny entry. The path is made
// absolute and canonical first (symbolic links of its existing part resolved, "." and ".."
// removed), and so is the fixed part of each pattern, so a link inside the library cannot reach out
// of it.
bool path_allowed(const Scope& scope, const std::string& path, const std::string& home);
// An address passes when it matches an allow entry {"url": ...} and no deny entry; "*" matches any
// run of characters. The scheme is compared in lower case; addresses with spaces or control
// characters fail.
bool url_allowed(const Scope& scope, const std::string& url);

}  // namespace marrowby_lib::shell::acl
