// Self-update: the endpoint, the feed's answer and the signature check, which fails closed.
#include "shell/updater.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>

#include "shell/minisign.h"
#include "test_signer.h"

namespace {

using namespace marrowby_lib::shell;
using marrowby_lib::shell::testing::Signer;

const std::string kBuiltInKey =
    "Qm9ndXNLZXlWYWx1ZUZvclRlc3RpbmdPbmx5UGxlYXNlSWdub3JlVGhpc0RhdGFCbG9ja0Fsd2F5c1N0YXlzRmFrZUFuZE"
    "1lYW5pbmds"
    "ZXNzVmFsdWVIZXJlRm9yVGhlVXBkYXRlclNpZ25lcktleQo=";

TEST(Updater, EndpointPlaceholdersAreFilled) {
  EXPECT_EQ(updater::fill_endpoint("https://u.test/update/{{target}}/{{arch}}/{{current_version}}",
                                   "darwin", "aarch64", "0.8.4"),
            "https://u.test/update/darwin/aarch64/0.8.4");
}

TEST(Updater, SignaturesVerifyOnlyWithTheRightKeyAndBytes) {
  Signer good, other;
  const std::string package = "package bytes \x01\x02";
  for (bool prehash : {true, false}) {
    EXPECT_TRUE(updater::verify_package(package, good.sign(package, prehash), good.pubkey_text()))
        << prehash;
    EXPECT_FALSE(
        updater::verify_package(package + "x", good.sign(package, prehash), good.pubkey_text()));
    EXPECT_FALSE(
        updater::verify_package(package, other.sign(package, prehash), good.pubkey_text()));
  }
  // Same key id, other key: the signature itself must fail.
  Signer forged = other;
  std::memcpy(forged.id, good.id, 8);
  EXPECT_FALSE(updater::verify_package(package, forged.sign(package), good.pubkey_text()));
  EXPECT_FALSE(updater::verify_package(package, "", good.pubkey_text()));
  EXPECT_FALSE(updater::verify_package(package, "not base64!", good.pubkey_text()));
}

TEST(Updater, TheBuiltInKeyIsNoKeySoNothingVerifies) {
  Signer any;
  const std::string package = "update";
  auto r = updater::verify_package(package, any.sign(package), kBuiltInKey);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("invalid update public key"), std::string::npos);
}

TEST(Updater, FeedAnswers) {
  const SemVer current = *SemVer::parse("0.8.4");
  EXPECT_FALSE(*updater::parse_feed(204, "", current, "linux", "x86_64"));
  auto newer = updater::parse_feed(
      200,
      R"({"version":"0.9.0","notes":"n","pub_date":"2025-01-01T00:00:00Z","url":"https://d.test/p","signature":"s"})",
      current, "linux", "x86_64");
  ASSERT_TRUE(newer && *newer);
  EXPECT_EQ((*newer)->version, "0.9.0");
  EXPECT_EQ((*newer)->url, "https://d.test/p");
  auto platforms = updater::parse_feed(
      200,
      R"({"version":"v1.0.0","platforms":{"linux-x86_64":{"url":"https://d.test/l","signature":"s"}}})",
      current, "linux", "x86_64");
  ASSERT_TRUE(platforms && *platforms);
  EXPECT_EQ((*platforms)->url, "https://d.test/l");
  EXPECT_FALSE(*updater::parse_feed(200,
                                    R"({"version":"0.8.4","url":"https://d/p","signature":"s"})",
                                    current, "linux", "x86_64"));
  EXPECT_FALSE(*updater::parse_feed(200,
                                    R"({"version":"0.8.3","url":"https://d/p","signature":"s"})",
                                    current, "linux", "x86_64"));
  EXPECT_FALSE(updater::parse_feed(200, R"({"version":"0.9.0","url":"http://d/p","signature":"s"})",
                                   current, "linux", "x86_64"));
  EXPECT_FALSE(updater::parse_feed(200, R"({"version":"0.9.0","platforms":{}})", current, "linux",
                                   "x86_64"));
  EXPECT_FALSE(updater::parse_feed(500, "", current, "linux", "x86_64"));
  EXPECT_FALSE(updater::parse_feed(200, "not json", current, "linux", "x86_64"));
}

}  // namespace
