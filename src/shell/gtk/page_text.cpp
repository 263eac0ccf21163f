/*
 * Produces the two texts the page receives: js_literal() writes a value to stand inside script
 * source, and reply_envelope_text() writes a command's answer to be parsed as JSON.
 */
#include "shell/gtk/page_text.h"

#include "marrowby_json/json.h"

namespace marrowby_lib::shell::gtk {

std::string js_literal(const nlohmann::json& value) {
  // Invalid UTF-8 becomes U+FFFD here; the default error handler would throw.
  std::string s = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // U+2028 and U+2029 are E2 80 A8 / E2 80 A9 in UTF-8.
    if (i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xE2 &&
        static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // Together with the loop's own increment this passes all three bytes of the separator.
      i += 2;
      continue;
    }
    out += s[i];
  }
  return out;
}

std::string reply_envelope_text(Reply result) {
  nlohmann::ordered_json envelope = nlohmann::ordered_json::object();
  envelope["ok"] = result.has_value();
  if (result) {
    envelope["value"] = std::move(*result);
  } else {
    envelope["error"] = std::move(result.error());
  }
  return marrowby_json::dump_compact(envelope);
}

}  // namespace marrowby_lib::shell::gtk
