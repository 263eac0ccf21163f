#pragma once
// Verification of minisign signatures (Ed25519, plain or BLAKE2b-prehashed) as the updater uses
// them: the public key and the signature are each the Base64 text of the whole minisign file
// (comment line plus key or signature lines). Anything that does not decode, a key id that differs,
// or a signature that does not verify is a failure: nothing passes unverified.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace marrowby_lib::shell::minisign {

struct PublicKey {
  unsigned char key_id[8];
  unsigned char key[32];
};

std::expected<PublicKey, std::string> parse_public_key(std::string_view base64_file_text);

// Verifies `data` against the Base64 text of a .minisig file; on success, its trusted comment
// (which the global signature covers).
std::expected<std::string, std::string> verify(const PublicKey& key, std::string_view data,
                                               std::string_view base64_signature_text);

// The file a trusted comment names: the value of its "file:" field, the fields being separated by
// tabs as minisign writes them ("timestamp:1700000000\tfile:Marrowby.AppImage\thashed"); none when
// it names no file.
std::optional<std::string> signed_file_name(std::string_view trusted_comment);

}  // namespace marrowby_lib::shell::minisign
