/*
 * Parses a minisign public key and checks data against a detached signature with libsodium. Both
 * inputs are decoded from Base64 and split into non-empty lines, which are then read by position.
 * verify goes from the format to the key id, then to the signature over the data, and last to the
 * global signature; the trusted comment is returned only when all of them pass. signed_file_name
 * checks nothing itself and only splits the comment it is given.
 */
#include "shell/minisign.h"

#include <sodium.h>

#include <cstring>
#include <vector>

#include "shell/base64.h"

namespace marrowby_lib::shell::minisign {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  // Empty lines are dropped and a trailing carriage return is cut, so "a\r\n\nb\n" gives "a" and
  // "b". The bound includes the end of the text, where a final newline leaves one last empty line
  // to drop.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out.push_back(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

bool sodium_ready() {
  // sodium_init returns 1 when the library is already set up, so only a negative result is a
  // failure. The static runs it once, even with several threads.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

}  // namespace

std::expected<PublicKey, std::string> parse_public_key(std::string_view base64_file_text) {
  auto text = base64_decode(base64_file_text);
  if (!text) return std::unexpected("invalid update public key: " + text.error());
  auto lines = lines_of(*text);
  if (lines.size() < 2 || lines[0].rfind("untrusted comment:", 0) != 0)
    return std::unexpected(std::string("invalid update public key: not a minisign public key"));
  auto raw = base64_decode(lines[1]);
  // The 42 bytes are 2 of algorithm, 8 of key id and 32 of key, which makes the fixed copy offsets
  // below valid.
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed")
    return std::unexpected(std::string("invalid update public key: bad key line"));
  PublicKey k;
  std::memcpy(k.key_id, raw->data() + 2, 8);
  std::memcpy(k.key, raw->data() + 10, 32);
  return k;
}

std::expected<std::string, std::string> verify(const PublicKey& key, std::string_view data,
                                               std::string_view base64_signature_text) {
  if (!sodium_ready()) return std::unexpected(std::string("signature check unavailable"));
  auto text = base64_decode(base64_signature_text);
  if (!text) return std::unexpected("invalid signature: " + text.error());
  auto lines = lines_of(*text);
  if (lines.size() < 4 || lines[0].rfind("untrusted comment:", 0) != 0 ||
      lines[2].rfind("trusted comment: ", 0) != 0)
    return std::unexpected(std::string("invalid signature: not a minisign signature"));
  auto sig = base64_decode(lines[1]);
  // The 74 bytes are 2 of algorithm, 8 of key id and 64 of signature.
  if (!sig || sig->size() != 74)
    return std::unexpected(std::string("invalid signature: bad signature line"));
  std::string alg = sig->substr(0, 2);
  if (alg != "Ed" && alg != "ED")
    return std::unexpected(std::string("invalid signature: unknown algorithm"));
  // Comparing ids first gives a wrong key its own message; the id proves nothing about the data.
  if (std::memcmp(sig->data() + 2, key.key_id, 8) != 0)
    return std::unexpected(std::string("signature was made with another key"));
  const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);

  int rc;
  // "ED" signs the 64-byte BLAKE2b hash of the data, "Ed" the data itself. Checking one as the
  // other would fail.
  if (alg == "ED") {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(sig_bytes, hash, sizeof hash, key.key);
  } else {
    rc = crypto_sign_verify_detached(sig_bytes, reinterpret_cast<const unsigned char*>(data.data()),
                                     data.size(), key.key);
  }
  if (rc != 0) return std::unexpected(std::string("signature verification failed"));

  std::string trusted = lines[2].substr(std::strlen("trusted comment: "));
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64)
    return std::unexpected(std::string("invalid signature: bad global signature"));
  // The global signature covers the 64 signature bytes followed by the comment without its prefix,
  // so a comment moved over from another signature does not verify.
  std::string signed_comment(reinterpret_cast<const char*>(sig_bytes), 64);
  signed_comment += trusted;
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), key.key) != 0)
    return std::unexpected(std::string("signature verification failed: trusted comment"));
  return trusted;
}

std::optional<std::string> signed_file_name(std::string_view trusted_comment) {
  constexpr std::string_view kField = "file:";
  // For "timestamp:1700000000\tfile:Marrowby.AppImage\thashed" the first field does not match, the
  // search goes on at 21 behind the tab, and the second field yields "Marrowby.AppImage". The
  // first match wins.
  for (size_t start = 0; start <= trusted_comment.size();) {
    const size_t tab = trusted_comment.find('\t', start);
    const std::string_view field = trusted_comment.substr(
        start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
    if (field.starts_with(kField)) return std::string(field.substr(kField.size()));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  return std::nullopt;
}

}  // namespace marrowby_lib::shell::minisign
