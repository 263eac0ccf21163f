/*
 * Reads files and metadata below a library root, opening the root afresh on each call and passing
 * its descriptor with the names to the common helpers, so no state is kept between calls.
 */
#include "mcp/fs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

#include "common/open_below.h"
#include "marrowby_json/utf8.h"

namespace marrowby_mcp::fs {

namespace {

namespace files = marrowby_lib::common;

files::Names names_of(Below below) { return files::Names(below.begin(), below.size()); }

// Files are read whole, whatever their size: only regular files are read, so every read ends.
constexpr size_t kNoCap = SIZE_MAX;

}  // namespace

bool metadata_ok(const std::filesystem::path& root, Below below) {
  if (below.size() == 0) {
    struct stat st;
    return ::stat(root.c_str(), &st) == 0;
  }
  auto base = files::open_base_folder(root);
  // A root that cannot be opened ends the test here, so status_below is not reached without a
  // descriptor.
  return base && files::status_below(base->get(), names_of(below)).has_value();
}

std::expected<std::string, std::string> read_bytes(const std::filesystem::path& root, Below below) {
  auto base = files::open_base_folder(root);
  if (!base) return std::unexpected(base.error().message());
  auto bytes = files::read_file_below(base->get(), names_of(below), kNoCap);
  if (!bytes) return std::unexpected(bytes.error().message());
  return std::move(*bytes);
}

std::expected<std::string, std::string> read_text(const std::filesystem::path& root, Below below) {
  auto bytes = read_bytes(root, below);
  if (!bytes) return bytes;
  // The whole content is checked before any is returned, so a single bad byte refuses the file
  // instead of giving part of it or a repaired text.
  if (!marrowby_json::utf8::is_valid_utf8(*bytes))
    return std::unexpected(std::string(kInvalidUtf8Text));
  return bytes;
}

}  // namespace marrowby_mcp::fs
