// The embedded page as the build step makes it from a small fixture folder: keys, lookup with the
// route fallbacks, decompression, script digests in walk order, and the default icon.
#include "shell/assets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "shell/base64.h"

namespace marrowby_lib::shell {
// A const at namespace scope has internal linkage by default; extern makes this name refer to the
// data defined in another translation unit.
extern const EmbeddedPageData kFixturePage;
}

namespace {

using marrowby_lib::shell::AssetTable;

// Reads in binary mode so the bytes compare exactly. A file that cannot be opened gives an empty
// string rather than an error, so a wrong name shows up as a mismatch in the caller.
std::string fixture(const std::string& rel) {
  std::ifstream in(std::filesystem::path(MB_TEST_DIR) / "fixture_page" / rel, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Builds the source form a content security policy uses, single quotes included: SHA-256 gives 32
// bytes, which become 44 Base64 characters after "sha256-".
std::string digest(const std::string& data) {
  unsigned char d[32];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), d, &len, EVP_sha256(), nullptr);
  return "'sha256-" +
         marrowby_lib::shell::base64_encode(std::string(reinterpret_cast<char*>(d), len)) + "'";
}

TEST(EmbeddedPage, EveryFileIsCompressedUnderItsKeyAndDecompressesToItsBytes) {
  AssetTable table(marrowby_lib::shell::kFixturePage);
  EXPECT_EQ(table.size(), 8u);
  for (const char* rel :
       {"index.html", "assets/index-Ab3_x-9z.js", "assets/blob.bin", "docs/guide.html"}) {
    // find takes only an exact key, whereas serve also applies the route fallbacks and
    // decompresses.
    const auto* f = table.find(std::string("/") + rel);
    ASSERT_NE(f, nullptr) << rel;
    auto served = table.serve(std::string("/") + rel);
    ASSERT_TRUE(served) << rel;
    EXPECT_EQ(served->bytes, fixture(rel)) << rel;
  }
  EXPECT_EQ(table.find("index.html"), nullptr);  // keys carry the leading "/"
}

TEST(EmbeddedPage, RequestPathsFallBackToThePage) {
  AssetTable table(marrowby_lib::shell::kFixturePage);
  struct Case {
    const char* request;
    const char* key;
  };
  // A path without a file of its own is tried with ".html" ("/docs/guide"), then as a folder's
  // index ("/docs"), and otherwise gets the main page, which lets the page's own routes load. The
  // query is cut off and escapes are decoded before the lookup, so "%2E" finds the file with a
  // dot.
  const Case cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/docs/guide", "/docs/guide.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/sessions/Physics/2024-01-01", "/index.html"},
      {"/assets/index-Ab3_x-9z.js?v=1", "/assets/index-Ab3_x-9z.js"},
      {"/assets/index-Ab3_x-9z%2Ejs", "/assets/index-Ab3_x-9z.js"},
  };
  for (const auto& c : cases) {
    auto served = table.serve(c.request);
    ASSERT_TRUE(served) << c.request;
    EXPECT_EQ(served->key, c.key) << c.request;
  }
  EXPECT_EQ(table.serve("")->bytes, table.serve("/index.html")->bytes);
  // An escape that cannot be decoded gets no answer at all, not the main page.
  EXPECT_FALSE(table.serve("/bad%zzescape"));
}

TEST(EmbeddedPage, ContentTypesAndHtmlFlag) {
  AssetTable table(marrowby_lib::shell::kFixturePage);
  EXPECT_EQ(table.serve("/")->mime, "text/html");
  EXPECT_TRUE(table.serve("/")->is_html);
  EXPECT_EQ(table.serve("/assets/index-Ab3_x-9z.js")->mime, "text/javascript");
  // Browsers refuse module scripts that are not served with a JavaScript type, so .mjs needs the
  // same one as .js.
  EXPECT_EQ(table.serve("/pdf.worker.min.mjs")->mime, "text/javascript");
  EXPECT_EQ(table.serve("/assets/index-Ab3_x-9z.css")->mime, "text/css");
  EXPECT_FALSE(table.serve("/assets/index-Ab3_x-9z.css")->is_html);
  EXPECT_EQ(table.serve("/assets/blob.bin")->mime, "application/octet-stream");
}

TEST(EmbeddedPage, ScriptDigestsInWalkOrderIncludingTheDuplicateWorker) {
  AssetTable table(marrowby_lib::shell::kFixturePage);
  // Walk order: folders and files sorted by name, depth first.
  const std::vector<std::string> expected = {
      digest(fixture("assets/index-Ab3_x-9z.js")),
      digest(fixture("assets/pdf.worker.min-Zx81_kQa.mjs")),
      digest(fixture("pdf.worker.min.mjs")),
  };
  // The comparison covers order and repeats. The worker exists under two names with the same
  // bytes, and its digest is listed twice, not merged.
  EXPECT_EQ(table.script_digests(), expected);
  EXPECT_EQ(expected[1], expected[2]);
  EXPECT_EQ(table.serve("/pdf.worker.min.mjs")->bytes,
            table.serve("/assets/pdf.worker.min-Zx81_kQa.mjs")->bytes);
  EXPECT_TRUE(table.inline_digests("/index.html").empty());
  // Inline digests are kept per page and cover exactly the text between the script tags; one
  // changed space would give another digest.
  EXPECT_EQ(table.inline_digests("/docs/guide.html"),
            std::vector<std::string>{digest("window.x=1;")});
}

TEST(EmbeddedPage, DefaultIconIs32x32RgbaWithTransparentCornersAndOpaqueEdgeMiddles) {
  const unsigned char* px = marrowby_lib::shell::kFixturePage.icon_rgba;
  // Four bytes per pixel, row by row, with alpha last: (31, 0) reads byte 127 and (31, 31) reads
  // byte 4095, the last of the 4096.
  auto alpha = [&](int x, int y) { return px[(y * 32 + x) * 4 + 3]; };
  for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) EXPECT_EQ(alpha(x, y), 0);
  for (auto [x, y] : {std::pair{16, 0}, {16, 31}, {0, 16}, {31, 16}}) EXPECT_EQ(alpha(x, y), 255);
  // No pixel is partly transparent; smoothed edges in a new icon would fail here.
  for (int i = 0; i < 32 * 32; ++i) EXPECT_TRUE(px[i * 4 + 3] == 0 || px[i * 4 + 3] == 255);
}

}  // namespace
