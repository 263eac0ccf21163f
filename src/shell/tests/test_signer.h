/*
 * Produces key texts and signatures in minisign's layout, so tests can feed a verifier genuine or
 * deliberately mismatched material. Each default-constructed signer draws a fresh key pair and a
 * random id, and both the key text and the signatures carry that id. A copy keeps all three
 * arrays, so a test can change one and leave the rest. The payload lines are base64 inside a text
 * that is base64-encoded again as a whole.
 */
#pragma once
// A minisign key pair of the updater tests, with signatures made the way minisign makes them.
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "shell/base64.h"

namespace marrowby_lib::shell::testing {

namespace minisign = marrowby_lib::shell::minisign;

// A minisign key pair and signatures made the way minisign makes them.
struct Signer {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  unsigned char id[8];
  // sodium_init returns 1 if the library is already set up, so only a negative result counts as
  // failure.
  Signer() {
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk, sk);
    randombytes_buf(id, sizeof id);
  }
  std::string pubkey_text() const {
    std::string raw = "Ed" + std::string(reinterpret_cast<const char*>(id), 8) +
                      std::string(reinterpret_cast<const char*>(pk), 32);
    return marrowby_lib::shell::base64_encode("untrusted comment: minisign public key\n" +
                                              marrowby_lib::shell::base64_encode(raw) + "\n");
  }
  // The trusted comment names the package file as minisign writes it ("file:" field).
  std::string sign(const std::string& data, bool prehash = true,
                   std::string trusted = "timestamp:1\tfile:Marrowby.AppImage") const {
    unsigned char sig[64];
    // "ED" marks a signature over the 64-byte BLAKE2b hash of the data, "Ed" one over the data
    // itself.
    std::string alg = prehash ? "ED" : "Ed";
    if (prehash) {
      unsigned char h[crypto_generichash_BYTES_MAX];
      crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(data.data()),
                         data.size(), nullptr, 0);
      crypto_sign_detached(sig, nullptr, h, sizeof h, sk);
    } else {
      crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()),
                           data.size(), sk);
    }
    std::string sigline = alg + std::string(reinterpret_cast<const char*>(id), 8) +
                          std::string(reinterpret_cast<const char*>(sig), 64);
    // The second signature covers the 64 raw signature bytes followed by the comment's text,
    // without its label or newline, so changing the named file afterwards invalidates it.
    std::string global_msg = std::string(reinterpret_cast<const char*>(sig), 64) + trusted;
    unsigned char global[64];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_msg.data()),
                         global_msg.size(), sk);
    std::string text =
        "untrusted comment: signature\n" + marrowby_lib::shell::base64_encode(sigline) +
        "\ntrusted comment: " + trusted + "\n" +
        marrowby_lib::shell::base64_encode(std::string(reinterpret_cast<char*>(global), 64)) + "\n";
    return marrowby_lib::shell::base64_encode(text);
  }
};

}  // namespace marrowby_lib::shell::testing
