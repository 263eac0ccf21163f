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
// The file the test signer's signatures name, and the version it is of.
const std::string kFile = "Marrowby_0.9.0_amd64.AppImage";
const std::string kVersion = "0.9.0";
const std::string kTrusted = "timestamp:1\tfile:" + kFile;

TEST(Updater, EndpointPlaceholdersAreFilled) {
  EXPECT_EQ(updater::fill_endpoint("https://u.test/update/{{target}}/{{arch}}/{{current_version}}",
                                   "darwin", "aarch64", "0.8.4"),
            "https://u.test/update/darwin/aarch64/0.8.4");
}

TEST(Updater, SignaturesVerifyOnlyWithTheRightKeyAndBytes) {
  Signer good, other;
  const std::string package = "package bytes \x01\x02";
  for (bool prehash : {true, false}) {
    EXPECT_TRUE(updater::verify_package(package, good.sign(package, prehash, kTrusted),
                                        good.pubkey_text(), kFile, kVersion))
        << prehash;
    EXPECT_FALSE(updater::verify_package(package + "x", good.sign(package, prehash, kTrusted),
                                         good.pubkey_text(), kFile, kVersion));
    EXPECT_FALSE(updater::verify_package(package, other.sign(package, prehash, kTrusted),
                                         good.pubkey_text(), kFile, kVersion));
  }
  // Same key id, other key: the signature itself must fail.
  Signer forged = other;
  std::memcpy(forged.id, good.id, 8);
  EXPECT_FALSE(updater::verify_package(package, forged.sign(package, true, kTrusted),
                                       good.pubkey_text(), kFile, kVersion));
  EXPECT_FALSE(updater::verify_package(package, "", good.pubkey_text(), kFile, kVersion));
  EXPECT_FALSE(
      updater::verify_package(package, "not base64!", good.pubkey_text(), kFile, kVersion));
}

// A genuine signature of another package (an older one a feed replays as the offered version) is
// refused: the trusted comment, which the key signs, must name the offered package's file.
TEST(Updater, ASignatureMustNameTheOfferedPackagesFile) {
  Signer key;
  const std::string package = "the program of 0.8.0";
  const std::string offered = "Marrowby_0.9.0_amd64.AppImage";
  const struct {
    std::string trusted;
    std::string error;  // empty: accepted
  } cases[] = {
      {"timestamp:1700000000\tfile:Marrowby_0.9.0_amd64.AppImage", ""},
      {"timestamp:1700000000\tfile:Marrowby_0.9.0_amd64.AppImage\thashed", ""},
      {"timestamp:1600000000\tfile:Marrowby_0.8.0_amd64.AppImage\thashed",
       "its signature is of the file Marrowby_0.8.0_amd64.AppImage, not of " + offered},
      {"timestamp:1700000000\tfile:Marrowby_0.9.0_amd64.AppImage.old",
       "its signature is of the file Marrowby_0.9.0_amd64.AppImage.old, not of " + offered},
      {"timestamp:1700000000", "its signature names no file, not " + offered},
      {"file Marrowby_0.9.0_amd64.AppImage", "its signature names no file, not " + offered},
  };
  for (const auto& c : cases) {
    auto r = updater::verify_package(package, key.sign(package, true, c.trusted), key.pubkey_text(),
                                     offered, "0.9.0");
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.trusted << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.trusted;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// The replay of last round: the feed offers 0.9.0 and gives the address of an old package whose
// genuine signature names that old file, so the file and the address agree. The signed name must
// name the version offered.
TEST(Updater, ASignatureMustNameTheOfferedVersion) {
  Signer key;
  const std::string package = "the program of 0.7.0";
  const struct {
    std::string file;  // the address's last part and the signed file alike
    std::string version;
    bool accepted;
  } cases[] = {
      {"Marrowby_0.7.0_amd64.AppImage", "0.9.0", false},
      {"Marrowby_0.9.0_amd64.AppImage", "0.9.0", true},
      {"Marrowby-0.9.0-x86_64.AppImage", "0.9.0", true},
      {"marrowby-v0.9.0.AppImage", "0.9.0", true},
      {"Marrowby_0.9.0_amd64.AppImage.tar.gz", "0.9.0", true},
      {"Marrowby_1.0.0-rc.2_amd64.AppImage", "1.0.0-rc.2", true},
      {"Marrowby.AppImage", "0.9.0", false},
      {"Marrowby_10.9.0_amd64.AppImage", "0.9.0", false},
      {"Marrowby_0.9.0.1_amd64.AppImage", "0.9.0", false},
      {"Marrowby_0.9.01_amd64.AppImage", "0.9.0", false},
      {"Marrowby_1.0.0-rc.20_amd64.AppImage", "1.0.0-rc.2", false},
      {"Marrowby_0.9_amd64.AppImage", "0.9.0", false},
      // One place where it stands whole is enough.
      {"Marrowby_10.9.0_for_0.9.0.AppImage", "0.9.0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " offered as " + c.version);
    EXPECT_EQ(updater::file_names_version(c.file, c.version), c.accepted);
    auto r =
        updater::verify_package(package, key.sign(package, true, "timestamp:1\tfile:" + c.file),
                                key.pubkey_text(), c.file, c.version);
    if (c.accepted) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(),
                "its signature is of the file " + c.file + ", which is not version " + c.version);
    }
  }
}

TEST(Updater, ThePackageFileIsTheLastComponentOfItsAddress) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://d.test/releases/v0.9.0/Marrowby_0.9.0.AppImage?sig=1#top",
       "Marrowby_0.9.0.AppImage"},
      {"https://d.test/a/My%20App%2b1.AppImage", "My App+1.AppImage"},
      {"http://127.0.0.1:8080/pkg", "pkg"},
      {"https://d.test/bad%2", "bad%2"},
      {"https://d.test", ""},
      {"https://d.test/dir/", ""},
  };
  for (const auto& [url, file] : cases) EXPECT_EQ(updater::package_file_name(url), file) << url;
}

TEST(Updater, TheBuiltInKeyIsNoKeySoNothingVerifies) {
  Signer any;
  const std::string package = "update";
  auto r = updater::verify_package(package, any.sign(package, true, kTrusted), kBuiltInKey, kFile,
                                   kVersion);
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
