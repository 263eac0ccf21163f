// SegmentId: the random identity of a segment, a version-4 UUID held as its 16 bytes.
//
// Text forms: hyphenated (36 characters, 8-4-4-4-12 lower-case hex; "segment_id" in meta.json),
// full (32 lower-case hex digits; file names), short (the first 8 of the full form) and the debug
// form Seg("1a2b3c4d"). Ordered and compared by the 16 bytes; hashable.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace kestrow::segment::index {

class SegmentId {
 public:
  using Bytes = std::array<uint8_t, 16>;

  // The all-zero id.
  SegmentId() = default;

  // A fresh random id from the operating system's random source.
  static SegmentId generate_random();
  static SegmentId from_bytes(const Bytes& bytes) { return SegmentId(bytes); }
  // Reads the hyphenated form, the 32-digit form, the hyphenated form in braces and the hyphenated
  // form after "urn:uuid:" (hex digits in either case); the error names what is wrong.
  static std::expected<SegmentId, std::string> from_uuid_string(std::string_view text);

  const Bytes& bytes() const { return bytes_; }
  std::string uuid_string() const;  // full form
  std::string hyphenated() const;
  std::string short_uuid_string() const;
  std::string debug_string() const;  // Seg("1a2b3c4d"), also the display form
  std::string to_string() const { return debug_string(); }

  friend auto operator<=>(const SegmentId&, const SegmentId&) = default;
  friend bool operator==(const SegmentId&, const SegmentId&) = default;

 private:
  explicit SegmentId(const Bytes& bytes) : bytes_(bytes) {}
  Bytes bytes_{};
};

}  // namespace kestrow::segment::index

template <>
struct std::hash<kestrow::segment::index::SegmentId> {
  size_t operator()(const kestrow::segment::index::SegmentId& id) const noexcept {
    uint64_t a, b;
    __builtin_memcpy(&a, id.bytes().data(), 8);
    __builtin_memcpy(&b, id.bytes().data() + 8, 8);
    return std::hash<uint64_t>{}(a ^ (b * 0x9E3779B97F4A7C15ull));
  }
};
