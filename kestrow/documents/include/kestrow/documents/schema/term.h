// Term: the key of the inverted index, one field, one value type and one value in a byte string
// whose byte order equals the value order within a field and type:
//   bytes 0-3  field number, big-endian
//   byte 4     type code (the `Type` byte)
//   bytes 5..  value bytes: numbers as 8 bytes big-endian in order-preserving form (i64 with
//              its sign bit flipped, f64 mapped to an ordered u64, bool 0/1, dates as i64
//              nanoseconds cut to whole seconds), IP addresses as 16 octets, text, facet and
//              bytes as they are, JSON as path, 0x00, leaf type code, leaf value.
// Terms are reused as buffers: clearing, truncating and the setters keep the allocation.
#pragma once

#include <bit>
#include <compare>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrow/documents/schema/field.h"
#include "kestrow/documents/schema/ip_addr.h"
#include "kestrow_common/datetime.h"

namespace kestrow::documents::schema {

inline constexpr size_t TERM_METADATA_LENGTH = 5;

// Order-preserving number forms.
constexpr uint64_t i64_to_u64(int64_t v) { return static_cast<uint64_t>(v) ^ (uint64_t{1} << 63); }
constexpr int64_t u64_to_i64(uint64_t v) { return static_cast<int64_t>(v ^ (uint64_t{1} << 63)); }
inline uint64_t f64_to_u64(double v) {
  uint64_t bits = std::bit_cast<uint64_t>(v);
  return (bits >> 63) == 0 ? bits | (uint64_t{1} << 63) : ~bits;
}
inline double u64_to_f64(uint64_t v) {
  return std::bit_cast<double>((v >> 63) != 0 ? v & ~(uint64_t{1} << 63) : ~v);
}

// A borrowed view of a term's bytes from the type code on.
class ValueBytes {
 public:
  explicit ValueBytes(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  // The type of the code byte (an invalid code is an assertion failure "The term has an invalid
  // type code").
  Type typ() const;
  std::span<const uint8_t> value_bytes() const { return bytes_.subspan(1); }
  std::span<const uint8_t> as_serialized() const { return bytes_; }

  // For a JSON term, the type of its leaf value; none for other types or without an end-of-path
  // byte.
  std::optional<Type> json_path_type() const;

  // Appends "type=Str, \"hello\"" and the like. False when a JSON path is not UTF-8 (what was
  // written so far stays).
  bool debug_value_bytes(std::string& out) const;

 private:
  std::span<const uint8_t> bytes_;
};

class Term {
 public:
  // Five zero bytes (field 0, type code 0) with room for n value bytes.
  static Term with_capacity(size_t n);
  static Term from_field_u64(Field field, uint64_t v);
  static Term from_field_i64(Field field, int64_t v);
  static Term from_field_f64(Field field, double v);
  static Term from_field_bool(Field field, bool v);
  // Cuts the date toward zero to whole seconds.
  static Term from_field_date(Field field, kestrow_common::DateTime v);
  static Term from_field_ip_addr(Field field, const Ipv6Addr& v);
  static Term from_field_text(Field field, std::string_view text) {
    return with_bytes_and_field_and_payload(Type::Str, field, as_bytes(text));
  }
  static Term from_field_bytes(Field field, std::span<const uint8_t> bytes) {
    return with_bytes_and_field_and_payload(Type::Bytes, field, bytes);
  }
  // Exactly 5 + bytes.size() bytes.
  static Term with_bytes_and_field_and_payload(Type typ, Field field,
                                               std::span<const uint8_t> bytes);
  // A term over bytes in the term form (at least 5 bytes; fewer is an assertion failure).
  static Term wrap(std::vector<uint8_t> bytes);

  // Drops the value bytes and writes field and type code.
  void clear_with_field_and_type(Type typ, Field field);
  void set_field_and_type(Field field, Type typ);
  // Keeps the first n value bytes.
  void truncate_value_bytes(size_t n) {
    if (bytes_.size() > TERM_METADATA_LENGTH + n) bytes_.resize(TERM_METADATA_LENGTH + n);
  }

  // Setters: replace the value bytes, keep field and type code.
  void set_u64(uint64_t v) { set_fast_value(v); }
  void set_i64(int64_t v) { set_fast_value(i64_to_u64(v)); }
  void set_f64(double v) { set_fast_value(f64_to_u64(v)); }
  void set_bool(bool v) { set_fast_value(v ? 1 : 0); }
  // The nanosecond count unchanged (no truncation).
  void set_date(kestrow_common::DateTime v) { set_i64(v.into_timestamp_nanos()); }
  void set_ip_addr(const Ipv6Addr& v) {
    bytes_.resize(TERM_METADATA_LENGTH);
    bytes_.insert(bytes_.end(), v.octets.begin(), v.octets.end());
  }
  void set_bytes(std::span<const uint8_t> v) {
    bytes_.resize(TERM_METADATA_LENGTH);
    bytes_.insert(bytes_.end(), v.begin(), v.end());
  }
  void set_text(std::string_view text) { set_bytes(as_bytes(text)); }
  // Appends to the value bytes.
  void append_bytes(std::span<const uint8_t> v) { bytes_.insert(bytes_.end(), v.begin(), v.end()); }
  void append_bytes(std::string_view v) { append_bytes(as_bytes(v)); }

  Field field() const;
  Type typ() const { return value().typ(); }
  uint8_t type_code() const { return bytes_[4]; }
  ValueBytes value() const { return ValueBytes(std::span<const uint8_t>(bytes_).subspan(4)); }
  std::span<const uint8_t> serialized_value_bytes() const {
    return std::span<const uint8_t>(bytes_).subspan(TERM_METADATA_LENGTH);
  }
  std::span<const uint8_t> serialized_term() const { return bytes_; }
  const std::vector<uint8_t>& as_vec() const { return bytes_; }
  size_t len_bytes() const { return bytes_.size() - TERM_METADATA_LENGTH; }
  bool is_empty() const { return bytes_.size() == TERM_METADATA_LENGTH; }

  // Term(field=3, type=Str, "hello")
  std::string debug_string() const;

  friend bool operator==(const Term&, const Term&) = default;
  friend std::strong_ordering operator<=>(const Term& a, const Term& b) {
    return std::lexicographical_compare_three_way(a.bytes_.begin(), a.bytes_.end(),
                                                  b.bytes_.begin(), b.bytes_.end());
  }

 private:
  Term() = default;
  static std::span<const uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
  }
  static Term from_fast_value(Field field, Type typ, uint64_t v);
  void set_fast_value(uint64_t v) {
    uint8_t buf[8];
    uint64_t be = __builtin_bswap64(v);
    std::memcpy(buf, &be, 8);
    bytes_.resize(TERM_METADATA_LENGTH);
    bytes_.insert(bytes_.end(), buf, buf + 8);
  }

  std::vector<uint8_t> bytes_;
};

}  // namespace kestrow::documents::schema
