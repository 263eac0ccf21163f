/*
 * Ends a file with a small JSON record of a version and a checksum, and takes that record off
 * again on reading. The body is followed by the JSON text, its length in 4 bytes and a 4-byte
 * magic number, so a reader starts from the last 8 bytes and works backwards. FooterProxy wraps
 * another writer, keeps a running CRC of the bytes it accepted and appends the footer on
 * termination. Extraction reads the footer but not the body, so the CRC is returned without being
 * compared.
 */
#include "kestrow/files/directory/footer.h"

#include <fmt/format.h>
#include <zlib.h>

#include <cstring>

#include "kestrow_common/assert.h"
#include "marrowby_json/json.h"
#include "marrowby_json/record.h"

namespace kestrow::files::directory {

using kestrow_common::FileSlice;
using kestrow_common::IoError;
using kestrow_common::IoErrorKind;
using kestrow_common::IoResult;

uint32_t crc32_update(uint32_t crc, std::span<const uint8_t> bytes) {
  uLong c = crc;
  while (!bytes.empty()) {
    // zlib takes the length as a uInt, so a long buffer goes in pieces of at most 1 GiB: 2.5 GiB
    // takes three calls, of 1, 1 and 0.5 GiB.
    auto n = static_cast<uInt>(std::min<size_t>(bytes.size(), 1u << 30));
    c = ::crc32(c, bytes.data(), n);
    bytes = bytes.subspan(n);
  }
  return static_cast<uint32_t>(c);
}

std::string Footer::to_json() const {
  return fmt::format(
      R"({{"version":{{"major":{},"minor":{},"patch":{},"index_format_version":{}}},"crc":{}}})",
      version.major, version.minor, version.patch, version.index_format_version, crc);
}

std::vector<uint8_t> Footer::serialize() const {
  std::string json = to_json();
  std::vector<uint8_t> out(json.begin(), json.end());
  auto len = static_cast<uint32_t>(json.size());
  // Length first, then magic number, both in the machine's own byte order. extract_footer copies
  // them out the same way, so the two places must change together.
  uint8_t tail[8];
  std::memcpy(tail, &len, 4);
  std::memcpy(tail + 4, &FOOTER_MAGIC_NUMBER, 4);
  out.insert(out.end(), tail, tail + 8);
  return out;
}

namespace {

using marrowby_json::Failure;
using marrowby_json::Node;

// A struct given as an array of its values in declaration order.
Failure check_array_len(const Node& n, size_t want, const char* name) {
  if (n.items.size() < want) {
    return marrowby_json::error_at(
        n, fmt::format("invalid length {}, expected struct {} with {} elements", n.items.size(),
                       name, want));
  }
  if (n.items.size() > want) return marrowby_json::error_at(n, "trailing characters");
  return std::nullopt;
}

Failure read_version(const Node& n, Version& v) {
  if (n.kind == Node::Kind::Array) {
    if (Failure f = check_array_len(n, 4, "Version")) return f;
    // This order gives the array form its meaning: [0, 22, 1, 6] sets major 0, minor 22, patch 1
    // and format version 6.
    uint32_t* fields[] = {&v.major, &v.minor, &v.patch, &v.index_format_version};
    for (size_t i = 0; i < 4; ++i) {
      if (Failure f = marrowby_json::read(n.items[i], *fields[i])) return f;
    }
    return std::nullopt;
  }
  auto r = marrowby_json::RecordReader(n, "struct Version")
               .field("major", v.major)
               .field("minor", v.minor)
               .field("patch", v.patch)
               .field("index_format_version", v.index_format_version)
               .finish();
  if (!r) return r.error();
  return std::nullopt;
}

Failure read_footer(const Node& n, Footer& footer) {
  if (n.kind == Node::Kind::Array) {
    if (Failure f = check_array_len(n, 2, "Footer")) return f;
    if (Failure f = read_version(n.items[0], footer.version)) return f;
    return marrowby_json::read(n.items[1], footer.crc);
  }
  auto r =
      marrowby_json::RecordReader(n, "struct Footer")
          .custom("version", true, [&](const Node& v) { return read_version(v, footer.version); })
          .field("crc", footer.crc)
          .finish();
  if (!r) return r.error();
  return std::nullopt;
}

IoError eof(std::string message) {
  return IoError::make(IoErrorKind::UnexpectedEof, std::move(message));
}
IoError invalid(std::string message) {
  return IoError::make(IoErrorKind::InvalidData, std::move(message));
}

}  // namespace

std::expected<Footer, std::string> Footer::from_json(std::string_view text, bool* ended_early) {
  if (ended_early) *ended_early = false;
  auto node = marrowby_json::parse_tree(text);
  if (!node) {
    // The parser reports text that stops too soon only through its message, so this depends on
    // that wording. extract_footer turns the flag into UnexpectedEof, and other failures into
    // InvalidData.
    if (ended_early) *ended_early = node.error().message.starts_with("EOF while parsing");
    return std::unexpected(node.error().to_string());
  }
  Footer footer;
  if (Failure f = read_footer(*node, footer)) return std::unexpected(f->to_string());
  return footer;
}

bool Footer::is_compatible() const {
  // Both ends are included; a format newer than this build knows is refused just like one that is
  // too old.
  return version.index_format_version >= INDEX_FORMAT_OLDEST_SUPPORTED_VERSION &&
         version.index_format_version <= INDEX_FORMAT_VERSION;
}

IoResult<std::pair<Footer, FileSlice>> Footer::extract_footer(const FileSlice& file) {
  uint64_t len = file.len();
  if (len < 4) {
    return std::unexpected(
        eof(fmt::format("File corrupted. The file is smaller than 4 bytes (len={}).", len)));
  }
  // Files of 4 to 7 bytes cannot hold both the length and the magic number. They get the same
  // error kind as shorter ones, with another message.
  if (len < 8) return std::unexpected(eof("failed to fill whole buffer"));
  auto tail = file.read_bytes_slice({len - 8, len});
  if (!tail) return std::unexpected(tail.error());
  uint32_t footer_len;
  uint32_t magic;
  std::memcpy(&footer_len, tail->data(), 4);
  std::memcpy(&magic, tail->data() + 4, 4);
  if (magic != FOOTER_MAGIC_NUMBER) {
    return std::unexpected(
        invalid("Footer magic byte mismatch. File corrupted or index was created using old an "
                "kestrow version which is "
                "not supported anymore. Please use kestrow 0.15 or above to recreate the index."));
  }
  // Checked before the text is read, so a damaged length cannot ask for a huge read.
  if (footer_len > FOOTER_MAX_LEN) {
    return std::unexpected(
        invalid(fmt::format("Footer seems invalid as it suggests a footer len of {}. File is "
                            "corrupted, or the index was created "
                            "with a different & old version of kestrow.",
                            footer_len)));
  }
  // Widened to 64 bits first, so adding 8 cannot wrap. In a 1000-byte file with a footer_len of
  // 92, total is 100: the JSON lies at 900..992 and the body at 0..900.
  uint64_t total = static_cast<uint64_t>(footer_len) + 8;
  if (len < total) {
    return std::unexpected(eof(fmt::format(
        "File corrupted. The file is smaller than it's footer bytes (len={}).", total)));
  }
  auto text = file.read_bytes_slice({len - total, len - 8});
  if (!text) return std::unexpected(text.error());
  bool ended_early = false;
  auto footer = from_json(text->as_string_view(), &ended_early);
  if (!footer) return std::unexpected(ended_early ? eof(footer.error()) : invalid(footer.error()));
  return std::pair<Footer, FileSlice>{*footer, file.slice_to(len - total)};
}

IoResult<size_t> FooterProxy::write(std::span<const uint8_t> bytes) {
  KESTROW_ASSERT(writer_ && crc_, "the file was already terminated");
  auto n = writer_->write(bytes);
  // Only the bytes the inner writer took are counted; after a short write the caller has to offer
  // the rest again, and it is counted then.
  if (n) crc_ = crc32_update(*crc_, bytes.first(*n));
  return n;
}

IoResult<void> FooterProxy::flush() {
  KESTROW_ASSERT(writer_, "the file was already terminated");
  return writer_->flush();
}

IoResult<void> FooterProxy::terminate_ref() {
  KESTROW_ASSERT(writer_ && crc_, "the file was already terminated");
  uint32_t crc = *crc_;
  // Both members are emptied before the footer is written, so a later write or second termination
  // trips the assertion even when writing the footer failed.
  crc_.reset();
  auto writer = std::move(writer_);
  std::vector<uint8_t> footer = Footer::with_crc(crc).serialize();
  // Goes straight to the inner writer, so the footer's own bytes are not part of the CRC.
  if (auto r = writer->write_all(footer); !r) return r;
  return writer->terminate_ref();
}

}  // namespace kestrow::files::directory
