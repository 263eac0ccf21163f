#pragma once
// The page's files compiled into the program: a read-only table from key ("/" + path below the page
// folder) to the brotli-compressed bytes, the SHA-256 digests of its scripts in the order the build
// walked the folder, the per-page inline-script digests and the 32×32 RGBA default window icon.
// Lookup is by exact key in constant time; a request path falls back as the page's routes need.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace marrowby_lib::shell {

struct EmbeddedFile {
  std::string_view key;
  const unsigned char* data;  // brotli stream
  std::size_t size;
  std::size_t original_size;
};

struct EmbeddedInlineDigests {
  std::string_view key;                       // an HTML file
  std::span<const std::string_view> digests;  // of its inline scripts
};

// What the build generates (tools/embed_assets.cpp).
struct EmbeddedPageData {
  std::span<const EmbeddedFile> files;
  std::span<const std::string_view> script_digests;
  std::span<const EmbeddedInlineDigests> inline_digests;
  const unsigned char* icon_rgba;  // 32 * 32 * 4 bytes, rows from the top
};

inline constexpr int kIconSize = 32;

struct ServedAsset {
  std::string key;
  std::string bytes;  // decompressed
  std::string mime;
  bool is_html = false;
};

class AssetTable {
 public:
  explicit AssetTable(const EmbeddedPageData& data);

  const EmbeddedFile* find(std::string_view key) const;
  std::size_t size() const { return index_.size(); }
  std::vector<std::string> script_digests() const;
  std::vector<std::string> inline_digests(std::string_view key) const;
  const unsigned char* icon_rgba() const { return data_.icon_rgba; }

  // Key for a request path: "" and "/" name "/index.html"; then the path, path + ".html",
  // path + "/index.html" and "/index.html" are tried in turn. Nothing when all are missing.
  std::optional<std::string> resolve(std::string_view request_path) const;
  // The decompressed file for a request path, with its content type; nothing when not found.
  std::expected<ServedAsset, std::string> serve(std::string_view request_path) const;

 private:
  const EmbeddedPageData& data_;
  std::unordered_map<std::string_view, const EmbeddedFile*> index_;
};

// Decompresses one brotli stream of known size.
std::expected<std::string, std::string> brotli_decompress(const unsigned char* data,
                                                          std::size_t size,
                                                          std::size_t original_size);
// Content type from the file name, with a look at the content for names without a known extension.
std::string mime_type(std::string_view key, std::string_view content);
// Decodes %XX escapes of a URL path; fails on a malformed escape or an encoded NUL.
std::optional<std::string> percent_decode(std::string_view s);

}  // namespace marrowby_lib::shell
