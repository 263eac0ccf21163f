/*
 * Copies the embedded script text and swaps each @NAME@ field for its value by plain text
 * replacement, one field after another.
 */
#include "shell/injected_script.h"

namespace marrowby_lib::shell {
namespace {

void replace_all(std::string& text, std::string_view field, std::string_view value) {
  // The search resumes behind the inserted value, so a value containing the field's own name
  // cannot loop.
  for (size_t p = text.find(field); p != std::string::npos; p = text.find(field, p + value.size()))
    text.replace(p, field.size(), value);
}

}  // namespace

std::string injected_script(const InjectedScriptFields& f) {
  std::string s(kInjectedScriptSource);
  replace_all(s, "@SCHEME@", f.scheme);
  replace_all(s, "@TOKEN@", f.token);
  replace_all(s, "@HANDLER@", f.handler);
  replace_all(s, "@ASSET@", f.asset);
  replace_all(s, "@INTERCEPT@", f.intercept_links ? "true" : "false");
  return s;
}

}  // namespace marrowby_lib::shell
