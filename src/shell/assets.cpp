/*
 * Serves files embedded in the program by request path. serve runs the whole chain:
 * percent_decode, then resolve to an existing key, then brotli_decompress, then mime_type on the
 * key and the unpacked bytes. The index is filled in the constructor and only read afterwards, and
 * each call to serve decompresses afresh, with no cache.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

namespace marrowby_lib::shell {

// Holds a reference to the data, and the index holds views of its keys and pointers to its
// entries, so the data must outlive the table. If a key occurs twice, emplace keeps the first.
AssetTable::AssetTable(const EmbeddedPageData& data) : data_(data) {
  index_.reserve(data.files.size() * 2);
  for (const auto& f : data.files) index_.emplace(f.key, &f);
}

const EmbeddedFile* AssetTable::find(std::string_view key) const {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : it->second;
}

std::vector<std::string> AssetTable::script_digests() const {
  return {data_.script_digests.begin(), data_.script_digests.end()};
}

// A key without an entry gives an empty list, the same as a page with no inline scripts.
std::vector<std::string> AssetTable::inline_digests(std::string_view key) const {
  for (const auto& e : data_.inline_digests)
    if (e.key == key) return {e.digests.begin(), e.digests.end()};
  return {};
}

std::optional<std::string> AssetTable::resolve(std::string_view request_path) const {
  std::string path(request_path);
  // Cuts the query or fragment before any lookup, since keys are bare paths.
  if (auto q = path.find_first_of("?#"); q != std::string::npos) path.resize(q);
  if (path.empty() || path == "/") path = "/index.html";
  if (path.front() != '/') path.insert(path.begin(), '/');
  // "/notes/" is tried as "/notes/", "/notes.html", "/notes/index.html" and at last "/index.html".
  // That last step lets the page handle its own routes, but it also means an unknown file name is
  // answered with the start page, not an error.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  for (const std::string& candidate :
       {path, trimmed + ".html", trimmed + "/index.html", std::string("/index.html")}) {
    if (find(candidate) != nullptr) return candidate;
  }
  return std::nullopt;
}

std::expected<ServedAsset, std::string> AssetTable::serve(std::string_view request_path) const {
  auto decoded = percent_decode(request_path);
  if (!decoded) return std::unexpected("asset not found: " + std::string(request_path));
  auto key = resolve(*decoded);
  if (!key) return std::unexpected("asset not found: " + *decoded);
  // Not null, because resolve returns only keys that find has just confirmed.
  const EmbeddedFile* f = find(*key);
  auto bytes = brotli_decompress(f->data, f->size, f->original_size);
  if (!bytes) return std::unexpected(bytes.error());
  ServedAsset out;
  out.key = *key;
  // Uses the resolved key, not the request, so a fallback to "/index.html" is typed as HTML. It
  // must run before the bytes are moved out below.
  out.mime = mime_type(*key, *bytes);
  out.is_html = out.mime == "text/html";
  out.bytes = std::move(*bytes);
  return out;
}

std::expected<std::string, std::string> brotli_decompress(const unsigned char* data,
                                                          std::size_t size,
                                                          std::size_t original_size) {
  std::string out(original_size, '\0');
  // Holds the buffer's capacity on entry and the number of bytes written on return. A stream that
  // unpacks to fewer bytes than recorded is refused as well as one that fails.
  size_t out_size = original_size;
  if (BrotliDecoderDecompress(size, data, &out_size, reinterpret_cast<uint8_t*>(out.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      out_size != original_size) {
    return std::unexpected(std::string("embedded asset is corrupt"));
  }
  return out;
}

std::string mime_type(std::string_view key, std::string_view content) {
  // The last dot may sit in a folder name: "/a.b/file" gives "b/file", which matches no entry and
  // so falls through to the content check.
  auto dot = key.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? "" : key.substr(dot + 1);
  struct Entry {
    std::string_view ext, mime;
  };
  static constexpr Entry table[] = {
      {"html", "text/html"},
      {"htm", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"json", "application/json"},
      {"wasm", "application/wasm"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"pfb", "application/x-font-type1"},
      {"bcmap", "application/octet-stream"},
      {"txt", "text/plain"},
      {"map", "application/json"},
      {"pdf", "application/pdf"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
      {"m4a", "audio/mp4"},
      {"mp4", "video/mp4"},
      {"ogg", "audio/ogg"},
      {"flac", "audio/flac"},
      {"md", "text/markdown"},
      {"jsonl", "application/x-ndjson"},
  };
  std::string lower(ext);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& e : table)
    if (e.ext == lower) return std::string(e.mime);
  std::string_view head = content.substr(0, 64);
  // substr clamps to what is there, so content shorter than the prefix compares unequal.
  auto starts = [&](std::string_view p) { return head.substr(0, p.size()) == p; };
  if (starts("<!DOCTYPE html") || starts("<!doctype html") || starts("<html")) return "text/html";
  if (starts("\x89PNG")) return "image/png";
  if (starts("%PDF")) return "application/pdf";
  // The explicit length is needed because the prefix starts with a NUL; as a plain literal it
  // would be empty and match everything.
  if (starts(std::string_view("\0asm", 4))) return "application/wasm";
  return "application/octet-stream";
}

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must be present: "%41" passes, "%4" at the end fails.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    // Skips the two digits, and the loop steps past the rest. Output is not decoded again, so
    // "%2541" becomes "%41".
    i += 2;
  }
  return out;
}

}  // namespace marrowby_lib::shell
