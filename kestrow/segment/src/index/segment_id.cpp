/*
 * Creates segment ids and converts them to and from text. An id is 16 bytes, filled at random or
 * parsed from one of four UUID spellings, which from_uuid_string tells apart by length before
 * parse_digits reads the digits. The printed forms are all cut from the 32-digit string of
 * uuid_string. Parsing takes upper and lower case but printing gives lower case, so the text can
 * change in a round trip while the id stays the same.
 */
#include "kestrow/segment/index/segment_id.h"

#include <fmt/format.h>
#include <uuid/uuid.h>

#include "kestrow_common/debug_fmt.h"

namespace kestrow::segment::index {

namespace {

constexpr char kHex[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 hex digits, or 36 characters with hyphens exactly at 8, 13, 18 and 23.
std::expected<SegmentId::Bytes, std::string> parse_digits(std::string_view text, bool hyphenated) {
  // The text must hold 32 digits once the hyphens are skipped, which the callers ensure by length.
  // That keeps digit / 2 at 15 or below; the loop does not check it.
  SegmentId::Bytes bytes{};
  size_t digit = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (c != '-') return std::unexpected(fmt::format("expected `-` at {}, found `{}`", i, c));
      continue;
    }
    const int v = hex_value(c);
    if (v < 0) return std::unexpected(fmt::format("invalid character `{}` at {}", c, i));
    // An even digit fills the high half of a byte and an odd one the low half: for "a7", 10 << 4
    // gives 0xa0 and adding 7 gives 0xa7. The bytes must start at zero for this.
    bytes[digit / 2] = static_cast<uint8_t>(bytes[digit / 2] | (digit % 2 == 0 ? v << 4 : v));
    ++digit;
  }
  return bytes;
}

}  // namespace

SegmentId SegmentId::generate_random() {
  uuid_t uuid;
  // Version 4 from the kernel's random source (getrandom or /dev/urandom).
  uuid_generate_random(uuid);
  Bytes bytes;
  std::copy(std::begin(uuid), std::end(uuid), bytes.begin());
  return SegmentId(bytes);
}

std::expected<SegmentId, std::string> SegmentId::from_uuid_string(std::string_view text) {
  std::expected<Bytes, std::string> bytes;
  if (text.size() == 32) {
    bytes = parse_digits(text, false);
  } else if (text.size() == 36) {
    bytes = parse_digits(text, true);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    // The braces are cut off first, so a position in an error message counts from the first digit;
    // the same holds for the prefix removed below.
    bytes = parse_digits(text.substr(1, 36), true);
  } else if (text.size() == 45 && text.starts_with("urn:uuid:")) {
    bytes = parse_digits(text.substr(9), true);
  } else {
    return std::unexpected(
        fmt::format("UUID parsing failed: invalid length {}, expected 32, 36, 38 or 45 characters",
                    text.size()));
  }
  if (!bytes) return std::unexpected("UUID parsing failed: " + bytes.error());
  return SegmentId(*bytes);
}

std::string SegmentId::uuid_string() const {
  std::string out(32, '0');
  for (size_t i = 0; i < 16; ++i) {
    out[2 * i] = kHex[bytes_[i] >> 4];
    out[2 * i + 1] = kHex[bytes_[i] & 0xF];
  }
  return out;
}

std::string SegmentId::hyphenated() const {
  const std::string full = uuid_string();
  // The groups have 8, 4, 4, 4 and 12 digits, the last being all that remains from offset 20.
  return fmt::format("{}-{}-{}-{}-{}", full.substr(0, 8), full.substr(8, 4), full.substr(12, 4),
                     full.substr(16, 4), full.substr(20));
}

std::string SegmentId::short_uuid_string() const { return uuid_string().substr(0, 8); }

std::string SegmentId::debug_string() const {
  return "Seg(" + kestrow_common::debug_quote(short_uuid_string()) + ")";
}

}  // namespace kestrow::segment::index
