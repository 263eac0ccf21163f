// The application configuration, its content security policy and the package information.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/version.h"
#include "shell/app_config.h"
#include "shell/context.h"

namespace marrowby_lib::shell {
extern const EmbeddedPageData kFixturePage;
}

namespace {

using namespace marrowby_lib::shell;
using ::testing::HasSubstr;

// The names lie under .test, a domain reserved for testing. Nearly all differ, so the policy
// strings below show which field ended up in which directive. Designated initializers must follow
// the order in which Hosts declares its fields.
Hosts test_hosts() {
  return Hosts{.signin_image_host_1 = "img.signin.test",
               .signin_image_host_2 = "images.signin.test",
               .signin_accounts_domain = "accounts.test",
               .signin_main_host = "signin.test",
               .signin_main_domain = "signin.test",
               .cdn_host_1 = "cdn1.test",
               .cdn_host_2 = "cdn2.test",
               .ocr_language_host = "ocr.test",
               .service_hosting_domain = "service.test",
               .service_url = "https://api.service.test"};
}

TEST(AppConfig, FixedValues) {
  auto c = build_app_config(test_hosts());
  EXPECT_EQ(c.product_name, "Marrowby");
  EXPECT_EQ(c.version, MARROWBY_VERSION);  // the project version
  EXPECT_EQ(c.identifier, "com.marrowby.app");
  ASSERT_EQ(c.windows.size(), 1u);
  const auto& w = c.main_window();
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Marrowby");
  EXPECT_EQ(std::pair(w.width, w.height), std::pair(1280, 800));
  EXPECT_EQ(std::pair(w.min_width, w.min_height), std::pair(900, 600));
  EXPECT_FALSE(w.max_width || w.max_height || w.x || w.y);
  EXPECT_TRUE(w.resizable);
  // The file-reading scope checked in acl_test.cpp has this same pattern.
  EXPECT_EQ(c.asset_scope, std::vector<std::string>{"$HOME/Marrowby/**"});
  EXPECT_EQ(c.plugins["deep-link"].dump(), R"({"desktop":{"schemes":["marrowby"]}})");
  // The service address from Hosts is already in place, but the double-brace placeholders must
  // survive: UpdaterPlugin::from_context has them filled later.
  EXPECT_EQ(c.update_endpoint(),
            "https://api.service.test/update/{{target}}/{{arch}}/{{current_version}}");
  EXPECT_EQ(c.update_pubkey().size(), 152u);
  EXPECT_EQ(c.bundle_icons.front(), "icons/32x32.png");
}

TEST(AppConfig, PolicyHasElevenDirectivesInOrderWithDigestsInScriptSrc) {
  auto c = build_app_config(test_hosts());
  std::vector<std::string> names;
  for (const auto& d : c.csp) names.push_back(d.name);
  // Compared as a whole list, so a directive that is added, dropped or moved fails here.
  EXPECT_EQ(names, (std::vector<std::string>{"default-src", "img-src", "media-src", "style-src",
                                             "script-src", "worker-src", "connect-src", "font-src",
                                             "frame-src", "object-src", "base-uri"}));
  // The digests are made up; csp_string places them as given, without checking that they are real
  // hashes.
  const std::string csp = csp_string(c.csp, {"'sha256-AAA='", "'sha256-BBB='"});
  EXPECT_THAT(
      csp, HasSubstr(
               "default-src 'self' ipc: http://ipc.localhost; img-src 'self' asset: "
               "http://asset.localhost https://asset.localhost data: blob: https://img.signin.test "
               "https://images.signin.test; "));
  // The expected text runs on to "; worker-src", which shows that the digests close the script-src
  // directive in the order given.
  EXPECT_THAT(
      csp,
      HasSubstr("script-src 'self' 'wasm-unsafe-eval' blob: https://cdn1.test https://cdn2.test "
                "https://*.accounts.test https://signin.test https://*.signin.test 'sha256-AAA=' "
                "'sha256-BBB='; worker-src"));
  EXPECT_THAT(
      csp, HasSubstr("connect-src 'self' ipc: http://ipc.localhost asset: http://asset.localhost "
                     "https://asset.localhost data: blob: https://ocr.test"));
  EXPECT_THAT(csp, HasSubstr("https://*.service.test; font-src"));
  // The policy ends without a semicolon after its last directive.
  EXPECT_THAT(csp, ::testing::EndsWith("object-src 'none'; base-uri 'self'"));
  // First and last position agree only if the digest occurs once, so it has not leaked into
  // another directive. If it were absent both would be npos and agree as well; the script-src
  // check above rules that out.
  EXPECT_EQ(csp.find("'sha256-AAA='"), csp.rfind("'sha256-AAA='"));
}

TEST(PackageInfo, VersionParsesAndCompares) {
  auto ctx = generate_context(kFixturePage, test_hosts());
  EXPECT_EQ(ctx->package.name, "Marrowby");
  EXPECT_EQ(ctx->package.package_name, "marrowby");
  EXPECT_EQ(ctx->package.description, "Local-first lecture capture: audio + slides + markers");
  const SemVer v = ctx->package.version;
  // Written out, unlike the macro in FixedValues, so a new package version means changing this
  // line and perhaps the bounds below.
  EXPECT_EQ(v.to_string(), "0.8.4");
  EXPECT_LT(v, *SemVer::parse("0.8.5"));
  EXPECT_LT(v, *SemVer::parse("0.9.0"));
  // A pre-release ranks below its release, so 0.8.4-rc.1 comes before 0.8.4.
  EXPECT_GT(v, *SemVer::parse("0.8.4-rc.1"));
  EXPECT_LT(*SemVer::parse("1.0.0-alpha"), *SemVer::parse("1.0.0-alpha.1"));
  // Numeric parts compare as numbers: 2 is less than 10, although "10" sorts before "2" as text.
  // On the next line a numeric part ranks below a word.
  EXPECT_LT(*SemVer::parse("1.0.0-alpha.2"), *SemVer::parse("1.0.0-alpha.10"));
  EXPECT_LT(*SemVer::parse("1.0.0-2"), *SemVer::parse("1.0.0-beta"));
  // Build metadata after "+" plays no part in the comparison.
  EXPECT_EQ(*SemVer::parse("1.0.0+build.5"), *SemVer::parse("1.0.0"));
  // Refused are missing parts, a leading zero, a part that is not a number, and a "-" or "+" with
  // nothing after it.
  for (const char* bad : {"", "1", "1.2", "01.2.3", "1.2.x", "1.2.3-", "1.2.3+"})
    EXPECT_FALSE(SemVer::parse(bad)) << bad;
  EXPECT_EQ(ctx->authority.allowed.size(), 125u);
  // This compares addresses: the context points at the page's icon data and does not hold a copy.
  EXPECT_EQ(ctx->default_icon, kFixturePage.icon_rgba);
  EXPECT_FALSE(ctx->has_app_icon);
}

}  // namespace
