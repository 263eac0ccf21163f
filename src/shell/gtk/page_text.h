#pragma once
// The texts the window sends into the page: values as script source, and command answers.
#include <nlohmann/json.hpp>
#include <string>

#include "shell/shell.h"

namespace marrowby_lib::shell::gtk {

// Serialises a JSON value for a script: JSON is valid script source, with the two line separators
// that older engines reject escaped.
std::string js_literal(const nlohmann::json& value);

// The text of a command's answer as the injected script parses it: {"ok":true,"value":…} or
// {"ok":false,"error":…}, compact, the value's keys in their own order and its numbers in the
// shortest form that reads back the same. It travels as text because WebKit's own conversion of a
// value would not keep the key order that records declare.
std::string reply_envelope_text(Reply result);

}  // namespace marrowby_lib::shell::gtk
