/*
 * Encodes index terms as bytes and reads them back: four big-endian bytes of field id, one type
 * code, then the value. The from_ functions and wrap build whole terms; set_field_and_type and
 * clear_with_field_and_type rewrite the head of a term that is reused. ValueBytes looks at the
 * part from the type code on, and for JSON the value holds a path, a zero byte and a nested type
 * code with its value.
 */
#include "kestrow/documents/schema/term.h"

#include "kestrow/documents/schema/facet.h"
#include "kestrow/documents/schema/json_path_writer.h"
#include "kestrow_common/assert.h"
#include "kestrow_common/debug_fmt.h"
#include "kestrow_common/serialize.h"

namespace kestrow::documents::schema {

namespace {

constexpr const char* kInvalidTypeCode = "The term has an invalid type code";

void put_u32_be(uint8_t* out, uint32_t v) {
  // The swap gives big-endian order on a little-endian host, so field 1 is stored as 0, 0, 0, 1
  // and byte order follows id order.
  uint32_t be = __builtin_bswap32(v);
  std::memcpy(out, &be, 4);
}

uint64_t get_u64_be(const uint8_t* p) {
  uint64_t v;
  // Copied because p need not be aligned for a uint64_t.
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

std::string_view as_text(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace

Type ValueBytes::typ() const {
  KESTROW_ASSERT(!bytes_.empty(), kInvalidTypeCode);
  std::optional<Type> t = type_from_code(bytes_[0]);
  KESTROW_ASSERT(t.has_value(), kInvalidTypeCode);
  return *t;
}

// Finds the first zero byte, which ends the path; the nested type code follows it. With the path
// "a" the zero is at 1 and the code at 2. A value without a zero gives nullopt, but a zero with
// nothing after it fails the assertion.
std::optional<Type> ValueBytes::json_path_type() const {
  if (typ() != Type::Json) return std::nullopt;
  std::span<const uint8_t> v = value_bytes();
  if (v.empty()) return std::nullopt;
  const void* end = std::memchr(v.data(), 0, v.size());
  if (end == nullptr) return std::nullopt;
  size_t pos = static_cast<const uint8_t*>(end) - v.data();
  KESTROW_ASSERT(pos + 1 < v.size(), kInvalidTypeCode);
  std::optional<Type> t = type_from_code(v[pos + 1]);
  KESTROW_ASSERT(t.has_value(), kInvalidTypeCode);
  return t;
}

// Returns false when a JSON path is not valid UTF-8. A number of the wrong length or malformed
// text is not an error: the type is printed and the value left out.
bool ValueBytes::debug_value_bytes(std::string& out) const {
  Type t = typ();
  std::span<const uint8_t> v = value_bytes();
  out += "type=";
  out += type_name(t);
  out += ", ";
  const bool eight = v.size() == 8;
  switch (t) {
    case Type::Str:
      if (kestrow_common::serialize::is_valid_utf8(as_text(v)))
        out += kestrow_common::debug_quote(as_text(v));
      break;
    case Type::U64:
      if (eight) out += std::to_string(get_u64_be(v.data()));
      break;
    case Type::I64:
      if (eight) out += std::to_string(u64_to_i64(get_u64_be(v.data())));
      break;
    case Type::F64:
      if (eight) out += kestrow_common::debug_float(u64_to_f64(get_u64_be(v.data())));
      break;
    case Type::Bool:
      if (eight) out += get_u64_be(v.data()) != 0 ? "true" : "false";
      break;
    case Type::Date:
      if (eight) {
        out += kestrow_common::DateTime::from_timestamp_nanos(u64_to_i64(get_u64_be(v.data())))
                   .debug_string();
      }
      break;
    case Type::Facet:
      if (kestrow_common::serialize::is_valid_utf8(as_text(v))) {
        out += Facet::from_encoded_string(std::string(as_text(v))).debug_string();
      }
      break;
    case Type::Bytes:
      out += kestrow_common::debug_bytes(v);
      break;
    case Type::IpAddr:
      if (v.size() == 16) {
        Ipv6Addr a;
        std::memcpy(a.octets.data(), v.data(), 16);
        out += a.to_string();
      }
      break;
    case Type::Json: {
      if (v.empty()) break;
      const void* end = std::memchr(v.data(), 0, v.size());
      if (end == nullptr) break;
      size_t pos = static_cast<const uint8_t*>(end) - v.data();
      std::string_view path = as_text(v.first(pos));
      if (!kestrow_common::serialize::is_valid_utf8(path)) return false;
      out += "path=";
      for (char c : path) out.push_back(c == json_path_writer::JSON_PATH_SEGMENT_SEP ? '.' : c);
      out += ", ";
      // What follows the zero byte has the layout of a ValueBytes, type code first, so the same
      // method prints it.
      return ValueBytes(v.subspan(pos + 1)).debug_value_bytes(out);
    }
  }
  return true;
}

Term Term::with_capacity(size_t n) {
  Term t;
  t.bytes_.reserve(TERM_METADATA_LENGTH + n);
  // The head is present but zeroed, so set_field_and_type must still be called.
  t.bytes_.resize(TERM_METADATA_LENGTH, 0);
  return t;
}

Term Term::from_fast_value(Field field, Type typ, uint64_t v) {
  Term t;
  t.bytes_.resize(TERM_METADATA_LENGTH + 8);
  put_u32_be(t.bytes_.data(), field.value);
  t.bytes_[4] = schema::type_code(typ);
  uint64_t be = __builtin_bswap64(v);
  std::memcpy(t.bytes_.data() + TERM_METADATA_LENGTH, &be, 8);
  return t;
}

Term Term::from_field_u64(Field field, uint64_t v) { return from_fast_value(field, Type::U64, v); }
Term Term::from_field_i64(Field field, int64_t v) {
  return from_fast_value(field, Type::I64, i64_to_u64(v));
}
Term Term::from_field_f64(Field field, double v) {
  return from_fast_value(field, Type::F64, f64_to_u64(v));
}
Term Term::from_field_bool(Field field, bool v) {
  return from_fast_value(field, Type::Bool, v ? 1 : 0);
}

Term Term::from_field_date(Field field, kestrow_common::DateTime v) {
  // Precision below a second is lost: 10:00:00.2 and 10:00:00.9 give the same term.
  // convert_to_fast_value_and_get_term truncates alike, and the two must stay in step.
  int64_t nanos = v.truncate(kestrow_common::DateTimePrecision::Seconds).into_timestamp_nanos();
  return from_fast_value(field, Type::Date, i64_to_u64(nanos));
}

Term Term::from_field_ip_addr(Field field, const Ipv6Addr& v) {
  return with_bytes_and_field_and_payload(Type::IpAddr, field, v.octets);
}

Term Term::with_bytes_and_field_and_payload(Type typ, Field field, std::span<const uint8_t> bytes) {
  Term t;
  t.bytes_.resize(TERM_METADATA_LENGTH + bytes.size());
  put_u32_be(t.bytes_.data(), field.value);
  t.bytes_[4] = schema::type_code(typ);
  // An empty span may hold a null pointer, which memcpy must not be given.
  if (!bytes.empty())
    std::memcpy(t.bytes_.data() + TERM_METADATA_LENGTH, bytes.data(), bytes.size());
  return t;
}

Term Term::wrap(std::vector<uint8_t> bytes) {
  // The bytes must include the head; the type code is not checked here.
  KESTROW_ASSERT(bytes.size() >= TERM_METADATA_LENGTH, "assertion failed: data.len() >= 5");
  Term t;
  t.bytes_ = std::move(bytes);
  return t;
}

void Term::set_field_and_type(Field field, Type typ) {
  KESTROW_ASSERT(is_empty(), "assertion failed: self.is_empty()");
  put_u32_be(bytes_.data(), field.value);
  bytes_[4] = schema::type_code(typ);
}

void Term::clear_with_field_and_type(Type typ, Field field) {
  // The value is cut first because set_field_and_type asserts an empty term; shrinking keeps the
  // buffer's capacity for the next value.
  if (bytes_.size() > TERM_METADATA_LENGTH) bytes_.resize(TERM_METADATA_LENGTH);
  set_field_and_type(field, typ);
}

Field Term::field() const {
  uint32_t be;
  std::memcpy(&be, bytes_.data(), 4);
  return Field(__builtin_bswap32(be));
}

std::string Term::debug_string() const {
  std::string out = "Term(field=" + std::to_string(field().value) + ", ";
  value().debug_value_bytes(out);
  out += ")";
  return out;
}

}  // namespace kestrow::documents::schema
