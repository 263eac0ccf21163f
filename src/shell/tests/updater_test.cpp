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
const std::string kVersion = "0.9.0";
// Constants in one file are initialised from top to bottom, so kVersion must stay above kFile and
// kFile above kTrusted.
const std::string kFile = updater::package_name(kVersion);
// Signer's default comment names Marrowby.AppImage, which verify_package refuses for this version,
// so tests that expect acceptance must pass a comment like this one.
const std::string kTrusted = "timestamp:1\tfile:" + kFile;

// The three values differ, so a swapped pair would show in the result.
TEST(Updater, EndpointPlaceholdersAreFilled) {
  EXPECT_EQ(updater::fill_endpoint("https://u.test/update/{{target}}/{{arch}}/{{current_version}}",
                                   "darwin", "aarch64", "0.8.4"),
            "https://u.test/update/darwin/aarch64/0.8.4");
}

// File name and version agree in each call here, so a refusal comes from the key or the signature
// and not from the name checks.
TEST(Updater, SignaturesVerifyOnlyWithTheRightKeyAndBytes) {
  Signer good, other;
  const std::string package = "package bytes \x01\x02";
  // Both signature forms must be accepted: the one over the package's hash and the one over its
  // plain bytes.
  for (bool prehash : {true, false}) {
    EXPECT_TRUE(updater::verify_package(package, good.sign(package, prehash, kTrusted),
                                        good.pubkey_text(), kFile, kVersion))
        << prehash;
    // A single appended byte has to invalidate the signature in either form.
    EXPECT_FALSE(updater::verify_package(package + "x", good.sign(package, prehash, kTrusted),
                                         good.pubkey_text(), kFile, kVersion));
    // This signer differs in key and in id, so the refusal alone does not show which of the two
    // was noticed; the forged signer below separates them.
    EXPECT_FALSE(updater::verify_package(package, other.sign(package, prehash, kTrusted),
                                         good.pubkey_text(), kFile, kVersion));
  }
  // Same key id, other key: the signature itself must fail.
  Signer forged = other;
  // The copy now carries the good signer's id but still signs with the other secret key, so a
  // verifier that only matched ids would accept it.
  std::memcpy(forged.id, good.id, 8);
  EXPECT_FALSE(updater::verify_package(package, forged.sign(package, true, kTrusted),
                                       good.pubkey_text(), kFile, kVersion));
  // A missing or undecodable signature must come back as an error result, just like a wrong one.
  EXPECT_FALSE(updater::verify_package(package, "", good.pubkey_text(), kFile, kVersion));
  EXPECT_FALSE(
      updater::verify_package(package, "not base64!", good.pubkey_text(), kFile, kVersion));
}

// What the key signed must be the package of the version offered, by its whole name: a genuine
// signature of another package (an older one a feed replays as the offered version, a pre-release,
// a nightly or a build merely named after it) is refused, with the address agreeing or not.
TEST(Updater, TheSignedFileMustBeThePackageOfTheOfferedVersion) {
  // One key signs all the rows and is also the key they are checked against, so the signatures are
  // genuine and each refusal must come from the file names.
  Signer key;
  const std::string package = "a program";
  const std::string arch = updater::package_arch();
  // "{a}" stands for the architecture as package names give it.
  const auto named = [&](std::string name) {
    // On x86-64 "{a}" becomes "amd64". A message may hold it twice, hence the loop; it ends
    // because the inserted text contains no "{a}" itself.
    for (size_t at = name.find("{a}"); at != std::string::npos; at = name.find("{a}"))
      name.replace(at, 3, arch);
    return name;
  };
  // The refused rows are near misses that a looser comparison would let through: "rc.20" begins
  // with "rc.2", and the ".AppImage.old" name begins with the whole expected name. Where the
  // address is left empty, both names are equally wrong and the message about the signature is
  // expected, because verify_package checks the signed name before the address.
  const struct {
    std::string version;  // offered by the feed
    std::string trusted;  // what the key signed
    std::string address;  // the last part of the package's address; empty: the signed file's
    std::string error;    // empty: accepted
  } cases[] = {
      {"0.9.0", "timestamp:1\tfile:Marrowby_0.9.0_{a}.AppImage", "", ""},
      {"0.9.0", "timestamp:1\tfile:Marrowby_0.9.0_{a}.AppImage\thashed", "", ""},
      {"1.0.0-rc.2", "timestamp:1\tfile:Marrowby_1.0.0-rc.2_{a}.AppImage", "", ""},
      {"0.9.0+nightly.20261217", "timestamp:1\tfile:Marrowby_0.9.0+nightly.20261217_{a}.AppImage",
       "", ""},
      // Names that merely hold the version.
      {"0.9.0", "timestamp:1\tfile:Marrowby_0.9.0-rc.1_{a}.AppImage", "",
       "its signature is of the file Marrowby_0.9.0-rc.1_{a}.AppImage, not of "
       "Marrowby_0.9.0_{a}.AppImage, the package of version 0.9.0"},
      {"0.9.0", "timestamp:1\tfile:Marrowby_0.9.0-beta_{a}.AppImage", "",
       "its signature is of the file Marrowby_0.9.0-beta_{a}.AppImage, not of "
       "Marrowby_0.9.0_{a}.AppImage, the package of version 0.9.0"},
      {"0.9.0", "timestamp:1\tfile:Marrowby_0.9.0+nightly.20261217_{a}.AppImage", "",
       "its signature is of the file Marrowby_0.9.0+nightly.20261217_{a}.AppImage, not of "
       "Marrowby_0.9.0_{a}.AppImage, the package of version 0.9.0"},
      {"0.9.0", "timestamp:1\tfile:Marrowby_0.7.0-for-0.9.0_{a}.AppImage", "",
       "its signature is of the file Marrowby_0.7.0-for-0.9.0_{a}.AppImage, not of "
       "Marrowby_0.9.0_{a}.AppImage, the package of version 0.9.0"},
      {"0.9.0", "timestamp:1\tfile:Marrowby_10.9.0_for_0.9.0.AppImage", "",
       "its signature is of the file Marrowby_10.9.0_for_0.9.0.AppImage, not of "
       "Marrowby_0.9.0_{a}.AppImage, the package of version 0.9.0"},
      {"1.0.0-rc.2", "timestamp:1\tfile:Marrowby_1.0.0-rc.20_{a}.AppImage", "",
       "its signature is of the file Marrowby_1.0.0-rc.20_{a}.AppImage, not of "
       "Marrowby_1.0.0-rc.2_{a}.AppImage, the package of version 1.0.0-rc.2"},
      // Other versions, and other spellings of the one offered.
      {"0.9.0", "timestamp:1\tfile:Marrowby_0.7.0_{a}.AppImage", "",
       "its signature is of the file Marrowby_0.7.0_{a}.AppImage, not of "
       "Marrowby_0.9.0_{a}.AppImage, the package of version 0.9.0"},
      {"0.9.0", "timestamp:1\tfile:Marrowby_0.9.0.1_{a}.AppImage", "",
       "its signature is of the file Marrowby_0.9.0.1_{a}.AppImage, not of "
       "Marrowby_0.9.0_{a}.AppImage, the package of version 0.9.0"},
      {"0.9.0", "timestamp:1\tfile:Marrowby-0.9.0-x86_64.AppImage", "",
       "its signature is of the file Marrowby-0.9.0-x86_64.AppImage, not of "
       "Marrowby_0.9.0_{a}.AppImage, the package of version 0.9.0"},
      {"0.9.0", "timestamp:1\tfile:marrowby_0.9.0_{a}.AppImage", "",
       "its signature is of the file marrowby_0.9.0_{a}.AppImage, not of "
       "Marrowby_0.9.0_{a}.AppImage, the package of version 0.9.0"},
      {"0.9.0", "timestamp:1\tfile:Marrowby_0.9.0_{a}.AppImage.tar.gz", "",
       "its signature is of the file Marrowby_0.9.0_{a}.AppImage.tar.gz, not of "
       "Marrowby_0.9.0_{a}.AppImage, the package of version 0.9.0"},
      {"0.9.0", "timestamp:1\tfile:Marrowby_0.9.0_{a}.AppImage.old", "",
       "its signature is of the file Marrowby_0.9.0_{a}.AppImage.old, not of "
       "Marrowby_0.9.0_{a}.AppImage, the package of version 0.9.0"},
      {"0.9.0", "timestamp:1\tfile:Marrowby.AppImage", "",
       "its signature is of the file Marrowby.AppImage, not of Marrowby_0.9.0_{a}.AppImage, the "
       "package of version 0.9.0"},
      // The right file signed, offered at an address that names another.
      {"0.9.0", "timestamp:1\tfile:Marrowby_0.9.0_{a}.AppImage", "Marrowby_0.9.0-rc.1_{a}.AppImage",
       "its address names the file Marrowby_0.9.0-rc.1_{a}.AppImage, not "
       "Marrowby_0.9.0_{a}.AppImage, the package of version 0.9.0"},
      // No file named at all.
      {"0.9.0", "timestamp:1", "Marrowby_0.9.0_{a}.AppImage",
       "its signature names no file, not Marrowby_0.9.0_{a}.AppImage"},
      {"0.9.0", "file Marrowby_0.9.0_{a}.AppImage", "Marrowby_0.9.0_{a}.AppImage",
       "its signature names no file, not Marrowby_0.9.0_{a}.AppImage"},
  };
  for (const auto& c : cases) {
    const std::string trusted = named(c.trusted);
    std::string address = named(c.address);
    // Rows whose comment has no "file:" must give an address of their own, since there is nothing
    // here to cut one from.
    if (address.empty()) {
      address = trusted.substr(trusted.find("file:") + 5);
      // A tab ends the name, so "file:Marrowby_0.9.0_{a}.AppImage\thashed" loses its last field.
      // Without a tab, find gives npos and the whole rest is kept.
      address = address.substr(0, address.find('\t'));
    }
    SCOPED_TRACE(trusted + " at " + address + " offered as " + c.version);
    auto r = updater::verify_package(package, key.sign(package, true, trusted), key.pubkey_text(),
                                     address, c.version);
    if (c.error.empty()) {
      // The streamed error is evaluated only when the expectation fails, which is when r does hold
      // one.
      EXPECT_TRUE(r) << r.error();
    } else {
      // This must be an ASSERT: reading error() from a result that succeeded is undefined, so the
      // test stops at a row that was wrongly accepted.
      ASSERT_FALSE(r);
      // The full text is compared, so rewording a message in verify_package means changing the
      // table as well.
      EXPECT_EQ(r.error(), named(c.error));
    }
  }
}

TEST(Updater, ThePackageFileIsTheLastComponentOfItsAddress) {
  // The rows cover a query and fragment cut off, "%20" and "%2b" decoded to a space and a plus, a
  // port that is not taken for part of the name, and an incomplete escape kept as it stands. An
  // address without a path, or one ending in a slash, has an empty file name, which can never
  // equal a package name.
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

// The signature is well formed and the names agree, so only the key can be at fault. Checking the
// message as well proves that the refusal came from reading the key and not from a later step.
TEST(Updater, TheBuiltInKeyIsNoKeySoNothingVerifies) {
  Signer any;
  const std::string package = "update";
  auto r = updater::verify_package(package, any.sign(package, true, kTrusted), kBuiltInKey, kFile,
                                   kVersion);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("invalid update public key"), std::string::npos);
}

// parse_feed has two layers. With the star, EXPECT_FALSE means a valid answer that offers nothing;
// without it, the answer itself was an error.
TEST(Updater, FeedAnswers) {
  const SemVer current = *SemVer::parse("0.8.4");
  EXPECT_FALSE(*updater::parse_feed(204, "", current, "linux", "x86_64"));
  auto newer = updater::parse_feed(
      200,
      R"({"version":"0.9.0","notes":"n","pub_date":"2025-01-01T00:00:00Z","url":"https://d.test/p","signature":"s"})",
      current, "linux", "x86_64");
  // Both layers are checked before the update is read: first that there is no error, then that an
  // update is present.
  ASSERT_TRUE(newer && *newer);
  EXPECT_EQ((*newer)->version, "0.9.0");
  EXPECT_EQ((*newer)->url, "https://d.test/p");
  // The leading "v" must not stop the version from parsing, and the address has to come from the
  // entry under "linux-x86_64", as this answer has none at the top level.
  auto platforms = updater::parse_feed(
      200,
      R"({"version":"v1.0.0","platforms":{"linux-x86_64":{"url":"https://d.test/l","signature":"s"}}})",
      current, "linux", "x86_64");
  ASSERT_TRUE(platforms && *platforms);
  EXPECT_EQ((*platforms)->url, "https://d.test/l");
  // Offering the running version again, or an older one as in the next check, is no update and no
  // error.
  EXPECT_FALSE(*updater::parse_feed(200,
                                    R"({"version":"0.8.4","url":"https://d/p","signature":"s"})",
                                    current, "linux", "x86_64"));
  EXPECT_FALSE(*updater::parse_feed(200,
                                    R"({"version":"0.8.3","url":"https://d/p","signature":"s"})",
                                    current, "linux", "x86_64"));
  // Everything but the scheme matches an acceptable answer, so the refusal is due to plain http.
  EXPECT_FALSE(updater::parse_feed(200, R"({"version":"0.9.0","url":"http://d/p","signature":"s"})",
                                   current, "linux", "x86_64"));
  // An empty platforms object is an error and not "no update", since a newer version was announced
  // without a package for this system.
  EXPECT_FALSE(updater::parse_feed(200, R"({"version":"0.9.0","platforms":{}})", current, "linux",
                                   "x86_64"));
  EXPECT_FALSE(updater::parse_feed(500, "", current, "linux", "x86_64"));
  EXPECT_FALSE(updater::parse_feed(200, "not json", current, "linux", "x86_64"));
}

}  // namespace
