/*
 * Wraps libsodium's Base64 routines for strings that may hold any bytes. Both directions first go
 * through sodium_ready, which initialises the library once, on first use.
 */
#include "shell/base64.h"

#include <sodium.h>

#include <cstring>

namespace marrowby_lib::shell {
namespace {

bool sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  sodium_ready();
  // The computed length includes a terminating NUL, which the resize below removes: three bytes
  // need 5 here and end as 4 characters.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  sodium_ready();
  std::string trimmed(text);
  while (!trimmed.empty() &&
         (trimmed.back() == '\n' || trimmed.back() == '\r' || trimmed.back() == ' '))
    trimmed.pop_back();
  // Decoded data is never longer than its text, so this is room enough; len then gives the true
  // size.
  std::string out(trimmed.size(), '\0');
  size_t len = 0;
  // The first null means no characters are skipped, and the last, in place of an end pointer,
  // makes leftover text an error.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), trimmed.data(),
                        trimmed.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::unexpected(std::string("invalid base64"));
  out.resize(len);
  return out;
}

}  // namespace marrowby_lib::shell
