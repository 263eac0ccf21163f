/*
 * Turns documents and their values into a compact tagged byte form and reads them back. A document
 * is a count followed by field numbers and values; a value is a code byte followed by its payload,
 * and arrays and objects hold further values written the same way. Writing appends to one vector
 * through the recursive write_value. Reading moves a shared span forward: a value deserializer
 * first takes the code byte, then the method matching that type takes the payload, and
 * deserialize_any picks that method and recurses. Both directions refuse nesting beyond
 * kMaxValueNesting, and failures come back as error values, with the span possibly already moved.
 */
#include "kestrow/documents/schema/document_codec.h"

#include <algorithm>
#include <cstring>

#include "kestrow/documents/schema/term.h"
#include "kestrow_common/debug_fmt.h"
#include "kestrow_common/serialize.h"
#include "kestrow_common/vint.h"
#include "marrowby_json/record.h"

namespace kestrow::documents::schema::document {

using kestrow_common::IoError;
using kestrow_common::IoErrorKind;
using kestrow_common::IoResult;
using namespace type_codes;

namespace {

// ---- writing ----

void put_u8(std::vector<uint8_t>& out, uint8_t b) { out.push_back(b); }

// Signed integers and dates also pass through here after a cast to uint64_t, so an I64 of -1 is
// stored as eight bytes of 0xFF and gets its sign back from the cast in the reader.
void put_u64_le(std::vector<uint8_t>& out, uint64_t v) {
  uint8_t buf[8];
  std::memcpy(buf, &v, 8);
  out.insert(out.end(), buf, buf + 8);
}

void put_vint(std::vector<uint8_t>& out, uint64_t v) {
  kestrow_common::VInt::serialize_into_vec(v, out);
}

// The length goes first as a vint because the payload has no terminator; get_byte_run depends on
// this order.
void put_bytes(std::vector<uint8_t>& out, const void* data, size_t n) {
  put_vint(out, n);
  const auto* p = static_cast<const uint8_t*>(data);
  out.insert(out.end(), p, p + n);
}

void put_str(std::vector<uint8_t>& out, std::string_view s) { put_bytes(out, s.data(), s.size()); }

// Shared by the writer and the reader, so the limit is reported in the same words whichever side
// meets it.
IoError nesting_error() {
  return IoError::make(
      IoErrorKind::InvalidData,
      "stored value nests deeper than " + std::to_string(kMaxValueNesting) + " arrays and objects");
}

// `depth` is the number of arrays and objects around this value, 0 at the top. On failure `out`
// keeps the bytes appended so far, possibly half a container, so the caller has to discard them.
// No branch writes JSON_OBJ_CODE: that form is read but no longer produced here.
IoResult<void> write_value(const OwnedValue& value, std::vector<uint8_t>& out, size_t depth) {
  using K = OwnedValue::Kind;
  switch (value.kind()) {
    case K::Null:
      put_u8(out, NULL_CODE);
      return {};
    case K::Str:
      put_u8(out, TEXT_CODE);
      put_str(out, *value.as_str());
      return {};
    case K::PreTokStr:
      // Two code bytes: the extension marker, then which extension. Inside an array or object the
      // tokens are kept as JSON text, unlike the direct field case in serialize_doc.
      put_u8(out, EXT_CODE);
      put_u8(out, TOK_STR_EXT_CODE);
      put_str(out, value.as_pre_tokenized()->to_json_text());
      return {};
    case K::U64:
      put_u8(out, U64_CODE);
      put_u64_le(out, *value.as_u64());
      return {};
    case K::I64:
      put_u8(out, I64_CODE);
      put_u64_le(out, static_cast<uint64_t>(*value.as_i64()));
      return {};
    case K::F64:
      put_u8(out, F64_CODE);
      // The bits go through f64_to_u64, so the reader must undo them with u64_to_f64 and not with
      // a plain cast.
      put_u64_le(out, f64_to_u64(*value.as_f64()));
      return {};
    case K::Bool:
      put_u8(out, BOOL_CODE);
      put_u8(out, *value.as_bool() ? 1 : 0);
      return {};
    case K::Date:
      put_u8(out, DATE_CODE);
      // Stored in microseconds, so any finer part of the time does not survive a round trip.
      put_u64_le(out, static_cast<uint64_t>(value.as_date()->into_timestamp_micros()));
      return {};
    case K::Facet:
      put_u8(out, HIERARCHICAL_FACET_CODE);
      put_str(out, value.as_facet()->encoded_str());
      return {};
    case K::Bytes: {
      const Bytes& b = *value.as_bytes();
      put_u8(out, BYTES_CODE);
      put_bytes(out, b.data(), b.size());
      return {};
    }
    case K::IpAddr: {
      // The address as a little-endian u128: the octets in reverse order.
      const auto& o = value.as_ip_addr()->octets;
      put_u8(out, IP_CODE);
      out.insert(out.end(), o.rbegin(), o.rend());
      return {};
    }
    case K::Array: {
      // A value we could not read back is refused here rather than stored.
      if (depth >= kMaxValueNesting) return std::unexpected(nesting_error());
      const Array& items = *value.as_array();
      put_u8(out, ARRAY_CODE);
      put_vint(out, items.size());
      for (const OwnedValue& item : items) {
        // Elements are one level deeper than their array. With a limit of N, an array at depth N -
        // 1 is still written and its scalars at depth N are too, but another array at depth N is
        // refused.
        if (auto r = write_value(item, out, depth + 1); !r) return r;
      }
      return {};
    }
    case K::Object: {
      if (depth >= kMaxValueNesting) return std::unexpected(nesting_error());
      const Object& object = *value.as_object();
      put_u8(out, OBJECT_CODE);
      // Keys and values are counted separately, so an object with 3 members announces 6 entries.
      // read_object relies on this and rejects an odd number.
      put_vint(out, uint64_t{2} * object.size());
      for (const auto& [key, item] : object) {
        // A key is written as a complete text value, code byte included, so the reader can take it
        // with the same from_reader and deserialize_string calls as any string.
        put_u8(out, TEXT_CODE);
        put_str(out, key);
        if (auto r = write_value(item, out, depth + 1); !r) return r;
      }
      return {};
    }
  }
  return {};
}

// ---- reading ----

DeserializeError corrupted(IoError e) { return DeserializeError::corrupted_value(std::move(e)); }
// Running out of bytes is reported as a CorruptedValue error, like malformed content.
DeserializeError eof() { return corrupted(kestrow_common::unexpected_eof_error()); }

// These readers take the span by reference and shorten it from the front, so the caller's position
// moves with every successful read.
DeResult<uint8_t> get_u8(std::span<const uint8_t>& r) {
  if (r.empty()) return std::unexpected(eof());
  uint8_t b = r[0];
  r = r.subspan(1);
  return b;
}

DeResult<uint64_t> get_u64_le(std::span<const uint8_t>& r) {
  if (r.size() < 8) {
    // A short read uses up what is left, so a later read on the same span meets the end as well
    // instead of decoding stray bytes.
    r = r.subspan(r.size());
    return std::unexpected(eof());
  }
  uint64_t v;
  std::memcpy(&v, r.data(), 8);
  r = r.subspan(8);
  return v;
}

// Serves for lengths and element counts alike. The number is whatever the bytes claim, so callers
// compare it with the bytes left before using it.
DeResult<uint64_t> get_vint(std::span<const uint8_t>& r) {
  auto v = kestrow_common::VInt::deserialize(r);
  if (!v) return std::unexpected(corrupted(std::move(v.error())));
  return v->value;
}

// A length-prefixed byte run, all of it present.
DeResult<std::span<const uint8_t>> get_byte_run(std::span<const uint8_t>& r) {
  auto len = get_vint(r);
  if (!len) return std::unexpected(std::move(len.error()));
  // Compared as 64-bit numbers before the cast to size_t below; casting first could cut a huge
  // length down to one that fits.
  if (*len > r.size()) {
    r = r.subspan(r.size());
    return std::unexpected(eof());
  }
  // The run is a view of the input, not a copy, so it is valid only while the underlying bytes
  // are.
  std::span<const uint8_t> run = r.first(static_cast<size_t>(*len));
  r = r.subspan(run.size());
  return run;
}

DeResult<std::string> get_str(std::span<const uint8_t>& r) {
  auto run = get_byte_run(r);
  if (!run) return std::unexpected(std::move(run.error()));
  std::string_view text(reinterpret_cast<const char*>(run->data()), run->size());
  // The run has already been consumed when the check fails, so the span stands after the bad text.
  if (!kestrow_common::serialize::is_valid_utf8(text)) {
    return std::unexpected(
        corrupted(IoError::make(IoErrorKind::InvalidData, "stream did not contain valid UTF-8")));
  }
  return std::string(text);
}

// Consumes one code byte, or two when the first is EXT_CODE, and leaves the span at the payload.
// Unknown codes are errors because without a known type there is no way to tell where the value
// ends.
DeResult<ValueType> value_type_of_code(std::span<const uint8_t>& r) {
  auto code = get_u8(r);
  if (!code) return std::unexpected(std::move(code.error()));
  switch (*code) {
    case TEXT_CODE:
      return ValueType::String;
    case U64_CODE:
      return ValueType::U64;
    case I64_CODE:
      return ValueType::I64;
    case HIERARCHICAL_FACET_CODE:
      return ValueType::Facet;
    case BYTES_CODE:
      return ValueType::Bytes;
    case DATE_CODE:
      return ValueType::DateTime;
    case F64_CODE:
      return ValueType::F64;
    case EXT_CODE: {
      // The second byte selects the extension; it is a separate code space from the outer switch.
      auto ext = get_u8(r);
      if (!ext) return std::unexpected(std::move(ext.error()));
      if (*ext == TOK_STR_EXT_CODE) return ValueType::PreTokStr;
      return std::unexpected(corrupted(
          IoError::make(IoErrorKind::InvalidData,
                        "No extended field type is associated with code " + std::to_string(*ext))));
    }
    case JSON_OBJ_CODE:
      return ValueType::JSONObject;
    case BOOL_CODE:
      return ValueType::Bool;
    case IP_CODE:
      return ValueType::IpAddr;
    case NULL_CODE:
      return ValueType::Null;
    case ARRAY_CODE:
      return ValueType::Array;
    case OBJECT_CODE:
      return ValueType::Object;
    default:
      return std::unexpected(corrupted(
          IoError::make(IoErrorKind::InvalidData,
                        "No field type is associated with code " + std::to_string(*code))));
  }
}

// The length of the JSON object text at the front of `text`, or none when it does not end (or nests
// too deep) before the text does.
std::optional<size_t> json_object_extent(std::string_view text) {
  // Counts braces and brackets together without matching their kinds, since the parser checks the
  // syntax afterwards. For {"a":"}"}x the brace at index 6 lies inside a string and is skipped,
  // the one at index 8 brings depth back to 0, and the result is 9.
  size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // The character after a backslash is passed over whatever it is, so an escaped quote does
      // not end the string and the second of two backslashes does not escape what follows.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > marrowby_json::kMaxDepth) return std::nullopt;
    } else if (c == '}' || c == ']') {
      // A closer before any opener would make the unsigned depth wrap, so the scan gives up first.
      if (depth == 0) return std::nullopt;
      if (--depth == 0) return i + 1;
    }
  }
  return std::nullopt;
}

}  // namespace

const char* value_type_name(ValueType t) {
  switch (t) {
    case ValueType::Null:
      return "Null";
    case ValueType::String:
      return "String";
    case ValueType::U64:
      return "U64";
    case ValueType::I64:
      return "I64";
    case ValueType::F64:
      return "F64";
    case ValueType::DateTime:
      return "DateTime";
    case ValueType::Facet:
      return "Facet";
    case ValueType::Bytes:
      return "Bytes";
    case ValueType::IpAddr:
      return "IpAddr";
    case ValueType::Bool:
      return "Bool";
    case ValueType::PreTokStr:
      return "PreTokStr";
    case ValueType::Array:
      return "Array";
    case ValueType::Object:
      return "Object";
    case ValueType::JSONObject:
      return "JSONObject";
  }
  // Reached only if `t` holds a number outside the enumerators.
  return "Null";
}

// `io_` is dereferenced for CorruptedValue alone, so an error of that kind must carry its IoError,
// as those built by corrupted() do.
std::string DeserializeError::to_string() const {
  switch (kind_) {
    case Kind::UnsupportedType:
      return std::string("Unsupported Type: ") + value_type_name(expected_) +
             " cannot be deserialized from the given visitor";
    case Kind::TypeMismatch:
      return std::string("Type Mismatch: Expected ") + value_type_name(expected_) + " but found " +
             value_type_name(actual_);
    case Kind::CorruptedValue:
      return "The value could not be read: " + io_->to_string();
    case Kind::Custom:
      return text_;
  }
  return text_;
}

std::string DeserializeError::debug_string() const {
  using kestrow_common::DebugRaw;
  switch (kind_) {
    case Kind::UnsupportedType:
      return kestrow_common::debug_tuple("UnsupportedType", DebugRaw{value_type_name(expected_)});
    case Kind::TypeMismatch:
      return kestrow_common::DebugStruct("TypeMismatch")
          .field("expected", DebugRaw{value_type_name(expected_)})
          .field("actual", DebugRaw{value_type_name(actual_)})
          .finish();
    case Kind::CorruptedValue:
      return kestrow_common::debug_tuple("CorruptedValue", DebugRaw{io_->debug_string()});
    case Kind::Custom:
      return kestrow_common::debug_tuple("Custom", text_);
  }
  return "Custom";
}

// Both texts are rendered now and a copy of this error travels along, so the result does not
// depend on this object staying alive.
KestrowError DeserializeError::into_kestrow_error() const {
  return KestrowError::deserialize_error(DeserializeErrorInfo{to_string(), debug_string(), *this});
}

// ---- serializers ----

IoResult<void> serialize_value(const OwnedValue& value, std::vector<uint8_t>& out) {
  // A value written here starts at depth 0 and has no field number in front. Unlike serialize_doc,
  // a pre-tokenized string at the top keeps its tokens.
  return write_value(value, out, 0);
}

IoResult<void> BinaryDocumentSerializer::serialize_doc(const Schema& schema,
                                                       const KestrowDocument& doc,
                                                       std::vector<uint8_t>& out) {
  // The count precedes the entries in the output, so the stored fields are counted in a first
  // pass. Both passes must use the same is_stored() test: a document with 5 values of which 2 are
  // in stored fields writes 2.
  uint64_t count = 0;
  for (const auto& [field, value] : doc) {
    if (schema.get_field_entry(field).is_stored()) ++count;
  }
  put_vint(out, count);
  uint64_t written = 0;
  for (const auto& [field, value] : doc) {
    if (!schema.get_field_entry(field).is_stored()) continue;
    // The field number takes a fixed four bytes, not a vint; next_field reads exactly four, and
    // the size check in the document's from_reader counts on it.
    uint8_t buf[4];
    std::memcpy(buf, &field.value, 4);
    out.insert(out.end(), buf, buf + 4);
    // Written with the plain text code, so such a value reads back as a String and its tokens are
    // gone.
    if (const auto* pre = value.as_pre_tokenized()) {
      // Only the text of a pre-tokenized value directly under a field is stored.
      put_u8(out, TEXT_CODE);
      put_str(out, pre->text);
    } else if (auto r = write_value(value, out, 0); !r) {
      return r;
    }
    ++written;
  }
  if (written != count) {
    return std::unexpected(IoError::make(
        IoErrorKind::Other, "Unexpected number of entries written to serializer, expected " +
                                std::to_string(count) + " entries, got " + std::to_string(written) +
                                " entries"));
  }
  return {};
}

// ---- value deserializer ----

DeResult<BinaryValueDeserializer> BinaryValueDeserializer::from_reader(
    std::span<const uint8_t>& reader, size_t depth) {
  // Reads just the code. The result works on the caller's span, which must outlive it, and the
  // payload stays unread until one of the deserialize methods is called; the next value can be
  // reached only after that.
  auto t = value_type_of_code(reader);
  if (!t) return std::unexpected(std::move(t.error()));
  return BinaryValueDeserializer(reader, *t, depth);
}

// Touches no input, so after a mismatch the span still stands at the payload.
DeResult<void> BinaryValueDeserializer::expect(ValueType t) const {
  if (type_ != t) return std::unexpected(DeserializeError::type_mismatch(t, type_));
  return {};
}

DeResult<std::string> BinaryValueDeserializer::deserialize_string() {
  if (auto e = expect(ValueType::String); !e) return std::unexpected(std::move(e.error()));
  return get_str(*reader_);
}

DeResult<uint64_t> BinaryValueDeserializer::deserialize_u64() {
  if (auto e = expect(ValueType::U64); !e) return std::unexpected(std::move(e.error()));
  return get_u64_le(*reader_);
}

DeResult<int64_t> BinaryValueDeserializer::deserialize_i64() {
  if (auto e = expect(ValueType::I64); !e) return std::unexpected(std::move(e.error()));
  auto v = get_u64_le(*reader_);
  if (!v) return std::unexpected(std::move(v.error()));
  return static_cast<int64_t>(*v);
}

DeResult<double> BinaryValueDeserializer::deserialize_f64() {
  if (auto e = expect(ValueType::F64); !e) return std::unexpected(std::move(e.error()));
  auto v = get_u64_le(*reader_);
  if (!v) return std::unexpected(std::move(v.error()));
  return u64_to_f64(*v);
}

DeResult<bool> BinaryValueDeserializer::deserialize_bool() {
  if (auto e = expect(ValueType::Bool); !e) return std::unexpected(std::move(e.error()));
  auto b = get_u8(*reader_);
  if (!b) return std::unexpected(std::move(b.error()));
  // Any byte but 0 and 1 is taken as damage instead of being treated as true.
  if (*b > 1) {
    return std::unexpected(corrupted(IoError::make(
        IoErrorKind::InvalidData, "invalid bool value on deserialization, data corrupted")));
  }
  return *b == 1;
}

DeResult<kestrow_common::DateTime> BinaryValueDeserializer::deserialize_datetime() {
  if (auto e = expect(ValueType::DateTime); !e) return std::unexpected(std::move(e.error()));
  auto v = get_u64_le(*reader_);
  if (!v) return std::unexpected(std::move(v.error()));
  // Saturates instead of overflowing for microsecond counts beyond the nanosecond range.
  return kestrow_common::DateTime::from_timestamp_micros(static_cast<int64_t>(*v));
}

DeResult<Facet> BinaryValueDeserializer::deserialize_facet() {
  if (auto e = expect(ValueType::Facet); !e) return std::unexpected(std::move(e.error()));
  auto s = get_str(*reader_);
  if (!s) return std::unexpected(std::move(s.error()));
  return Facet::from_encoded_string(std::move(*s));
}

DeResult<Bytes> BinaryValueDeserializer::deserialize_bytes() {
  if (auto e = expect(ValueType::Bytes); !e) return std::unexpected(std::move(e.error()));
  auto run = get_byte_run(*reader_);
  if (!run) return std::unexpected(std::move(run.error()));
  return Bytes(run->begin(), run->end());
}

DeResult<Ipv6Addr> BinaryValueDeserializer::deserialize_ip_address() {
  if (auto e = expect(ValueType::IpAddr); !e) return std::unexpected(std::move(e.error()));
  if (reader_->size() < 16) {
    *reader_ = reader_->subspan(reader_->size());
    return std::unexpected(eof());
  }
  Ipv6Addr a;
  // Undoes the reversed order of write_value: for the address ::1 the first stored byte is 1 and
  // ends up in octets[15].
  for (size_t i = 0; i < 16; ++i) a.octets[i] = (*reader_)[15 - i];
  *reader_ = reader_->subspan(16);
  return a;
}

DeResult<tokenizer::PreTokenizedString>
BinaryValueDeserializer::deserialize_pre_tokenized_string() {
  if (auto e = expect(ValueType::PreTokStr); !e) return std::unexpected(std::move(e.error()));
  auto s = get_str(*reader_);
  if (!s) return std::unexpected(std::move(s.error()));
  auto p = tokenizer::PreTokenizedString::from_json_text(*s);
  if (!p) return std::unexpected(corrupted(std::move(p.error())));
  return std::move(*p);
}

DeResult<OwnedValue> BinaryValueDeserializer::read_array() {
  // The same bound as in write_value, so whatever the writer accepted passes here. It also limits
  // the recursion through deserialize_any on damaged input.
  if (depth_ >= kMaxValueNesting) return std::unexpected(corrupted(nesting_error()));
  auto count = get_vint(*reader_);
  if (!count) return std::unexpected(std::move(count.error()));
  // Every element takes at least its code byte.
  if (*count > reader_->size()) return std::unexpected(eof());
  // The count is checked only against the bytes left, and every nesting level may announce
  // nearly all of them: reserving it in full at each level would multiply the record's size by
  // the depth. A small reservation, then growth as elements arrive.
  constexpr uint64_t kReservedElements = 64;
  Array items;
  // A count of 10 reserves 10 slots, a count of 1000000 reserves 64.
  items.reserve(static_cast<size_t>(std::min(*count, kReservedElements)));
  for (uint64_t i = 0; i < *count; ++i) {
    // Each element's deserializer moves the same span, so after deserialize_any it stands at the
    // next element's code byte.
    auto de = from_reader(*reader_, depth_ + 1);
    if (!de) return std::unexpected(std::move(de.error()));
    auto item = de->deserialize_any();
    if (!item) return std::unexpected(std::move(item.error()));
    items.push_back(std::move(*item));
  }
  return OwnedValue(std::move(items));
}

DeResult<OwnedValue> BinaryValueDeserializer::read_object() {
  if (depth_ >= kMaxValueNesting) return std::unexpected(corrupted(nesting_error()));
  auto entries = get_vint(*reader_);
  if (!entries) return std::unexpected(std::move(entries.error()));
  if (*entries % 2 != 0) {
    return std::unexpected(corrupted(
        IoError::make(IoErrorKind::InvalidData,
                      "odd number of entries in a stored object: " + std::to_string(*entries))));
  }
  // Every key and every value takes at least its code byte, so more entries than bytes cannot be
  // genuine; this stops the loop before it starts.
  if (*entries > reader_->size()) return std::unexpected(eof());
  Object object;
  for (uint64_t read = 0; read < *entries; read += 2) {
    auto key_de = from_reader(*reader_, depth_ + 1);
    if (!key_de) return std::unexpected(std::move(key_de.error()));
    // A key stored with any other type code fails here as a type mismatch.
    auto key = key_de->deserialize_string();
    if (!key) return std::unexpected(std::move(key.error()));
    auto value_de = from_reader(*reader_, depth_ + 1);
    if (!value_de) return std::unexpected(std::move(value_de.error()));
    auto value = value_de->deserialize_any();
    if (!value) return std::unexpected(std::move(value.error()));
    // When a key repeats, the later value replaces the earlier one.
    object.insert_or_assign(std::move(*key), std::move(*value));
  }
  return OwnedValue(std::move(object));
}

DeResult<OwnedValue> BinaryValueDeserializer::read_legacy_json_object() {
  // This form has no length prefix: the view covers everything left in the input, including values
  // that follow, so the end of the object has to be found by scanning.
  std::string_view text(reinterpret_cast<const char*>(reader_->data()), reader_->size());
  size_t start = 0;
  while (start < text.size() && (text[start] == ' ' || text[start] == '\n' || text[start] == '\r' ||
                                 text[start] == '\t')) {
    ++start;
  }
  std::optional<size_t> extent;
  if (start < text.size() && text[start] == '{') extent = json_object_extent(text.substr(start));
  // Cut at the closing brace when one was found, leading white space included. Otherwise the whole
  // rest goes to the parser, which then reports what is wrong with it.
  std::string_view json = extent ? text.substr(0, start + *extent) : text;
  auto tree = marrowby_json::parse_tree(json);
  if (!tree) return std::unexpected(DeserializeError::custom(tree.error().to_string()));
  // Valid JSON of another kind, such as an array or a number, is refused here before the span
  // moves.
  if (tree->kind != marrowby_json::Node::Kind::Object) {
    return std::unexpected(
        DeserializeError::custom(marrowby_json::invalid_type(*tree, "a map").to_string()));
  }
  *reader_ = reader_->subspan(json.size());
  // Converted and read back through the Object form, so the value equals one stored with code 13.
  Object object;
  for (const auto& m : tree->members)
    object.insert_or_assign(m.key, OwnedValue::from_json(m.value));
  std::vector<uint8_t> buffer;
  // Written at this value's own depth, so the containers around it count toward the nesting limit
  // as well as those inside the JSON.
  if (auto r = write_value(OwnedValue(std::move(object)), buffer, depth_); !r) {
    return std::unexpected(corrupted(std::move(r.error())));
  }
  std::span<const uint8_t> again(buffer);
  // Reads from the local buffer, not from the input, whose span was already moved past the JSON
  // text.
  auto de = from_reader(again, depth_);
  if (!de) return std::unexpected(std::move(de.error()));
  return de->deserialize_any();
}

DeResult<OwnedValue> BinaryValueDeserializer::deserialize_any() {
  // Turns a typed result into an OwnedValue and passes an error on unchanged.
  auto wrap = [](auto r) -> DeResult<OwnedValue> {
    if (!r) return std::unexpected(std::move(r.error()));
    return OwnedValue(std::move(*r));
  };
  switch (type_) {
    case ValueType::Null:
      // Null has no payload, so nothing more is read.
      return OwnedValue();
    case ValueType::String:
      return wrap(deserialize_string());
    case ValueType::U64:
      return wrap(deserialize_u64());
    case ValueType::I64:
      return wrap(deserialize_i64());
    case ValueType::F64:
      return wrap(deserialize_f64());
    case ValueType::DateTime:
      return wrap(deserialize_datetime());
    case ValueType::Facet:
      return wrap(deserialize_facet());
    case ValueType::Bytes:
      return wrap(deserialize_bytes());
    case ValueType::IpAddr:
      return wrap(deserialize_ip_address());
    case ValueType::Bool:
      return wrap(deserialize_bool());
    case ValueType::PreTokStr:
      return wrap(deserialize_pre_tokenized_string());
    case ValueType::Array:
      return read_array();
    case ValueType::Object:
      return read_object();
    case ValueType::JSONObject:
      return read_legacy_json_object();
  }
  return std::unexpected(DeserializeError::unsupported_type(type_));
}

// ---- document deserializer ----

DeResult<BinaryDocumentDeserializer> BinaryDocumentDeserializer::from_reader(
    std::span<const uint8_t> bytes) {
  // Works on its own copy of the span, so the caller's is not moved. The count is consumed here,
  // which leaves the reader at the first field number. With 12 bytes left after the count, at most
  // 12 / 5 = 2 values can be announced.
  BinaryDocumentDeserializer de;
  de.reader_ = bytes;
  auto count = get_vint(de.reader_);
  if (!count) return std::unexpected(std::move(count.error()));
  // Every value takes at least its field number and its code byte.
  if (*count > de.reader_.size() / 5) return std::unexpected(eof());
  de.length_ = *count;
  return de;
}

DeResult<BinaryDocumentDeserializer> BinaryDocumentDeserializer::from_reader(
    kestrow_common::OwnedBytes bytes) {
  std::span<const uint8_t> view = bytes.as_slice();
  auto de = from_reader(view);
  // The reader is a view of these bytes, so the owner is kept beside it for as long as the
  // deserializer lives. On failure nothing is kept.
  if (de) de->keep_ = std::move(bytes);
  return de;
}

DeResult<std::optional<std::pair<Field, OwnedValue>>> BinaryDocumentDeserializer::next_field() {
  // An empty optional marks the normal end, distinct from an error. The end is decided by the
  // announced count, not by the bytes left.
  if (position_ >= length_) return std::optional<std::pair<Field, OwnedValue>>();
  if (reader_.size() < 4) {
    reader_ = reader_.subspan(reader_.size());
    return std::unexpected(eof());
  }
  uint32_t field;
  std::memcpy(&field, reader_.data(), 4);
  reader_ = reader_.subspan(4);
  auto de = BinaryValueDeserializer::from_reader(reader_, 0);
  if (!de) return std::unexpected(std::move(de.error()));
  auto value = de->deserialize_any();
  if (!value) return std::unexpected(std::move(value.error()));
  // Counted only once the value has been read whole. After an error the span may stand in the
  // middle of a value, so the walk should not be continued.
  ++position_;
  return std::make_optional(std::make_pair(Field(field), std::move(*value)));
}

// Collects from wherever `de` stands, so fields already taken with next_field are not in the
// result. If any value fails, the fields gathered so far are dropped with the error.
DeResult<KestrowDocument> deserialize_document(BinaryDocumentDeserializer& de) {
  KestrowDocument doc;
  doc.reserve(static_cast<size_t>(de.size_hint()));  // bounded by the bytes present (from_reader)
  while (true) {
    auto next = de.next_field();
    if (!next) return std::unexpected(std::move(next.error()));
    if (!*next) break;
    doc.add_field_value((*next)->first, std::move((*next)->second));
  }
  return doc;
}

DeResult<KestrowDocument> deserialize_document(std::span<const uint8_t> bytes) {
  auto de = BinaryDocumentDeserializer::from_reader(bytes);
  if (!de) return std::unexpected(std::move(de.error()));
  return deserialize_document(*de);
}

// The same reading with the error converted to KestrowError, for callers that do not handle
// DeserializeError.
Result<KestrowDocument> read_stored_document(std::span<const uint8_t> bytes) {
  auto doc = deserialize_document(bytes);
  if (!doc) return std::unexpected(doc.error().into_kestrow_error());
  return std::move(*doc);
}

}  // namespace kestrow::documents::schema::document
