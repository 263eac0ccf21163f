#pragma once
// The script the shell injects into the top-level frame of its own page (web/injected/internals.js,
// embedded at build time): the page's one way to the native side. `injected_script` fills in the
// script's @NAME@ fields.
#include <string>
#include <string_view>

namespace marrowby_lib::shell {

struct InjectedScriptFields {
  std::string_view scheme;   // the page scheme, without ":"
  std::string_view token;    // the per-launch token of calls from this frame (hex digits)
  std::string_view handler;  // the script message handler's name
  std::string_view asset;    // the asset-protocol scheme
  bool intercept_links = false;
};

// The script text as embedded, with its fields unfilled.
extern const std::string_view kInjectedScriptSource;

std::string injected_script(const InjectedScriptFields& fields);

}  // namespace marrowby_lib::shell
