#pragma once
// Base64 in its original alphabet, with padding: the form of update keys and signatures, and of file
// bytes between the page and the plugins.
#include <expected>
#include <string>
#include <string_view>

namespace marrowby_lib::shell {

std::string base64_encode(std::string_view bytes);
// Line ends and spaces after the text are ignored; anything else that does not decode fails with
// "invalid base64".
std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace marrowby_lib::shell
