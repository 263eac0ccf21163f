// The binary form of stored documents, as the document store keeps them.
//
//   VInt value count, then per value: field number (u32 little-endian) and a value record.
//   Value record: a code byte, then the payload:
//     0 Str: string                      1 U64: 8 bytes             2 I64: 8 bytes
//     3 Facet: string (encoded text)     4 Bytes: byte string       5 Date: i64 microseconds
//     6 F64: ordered u64, 8 bytes        7 extended: then 0 = PreTokStr, a string of compact JSON
//     8 legacy JSON object (read only)   9 Bool: 1 byte             10 IpAddr: u128 little-endian
//     11 Null                            12 Array: VInt count, then the records
//     13 Object: VInt 2 x pairs, then per pair a Str key record and a value record
// Strings and byte strings are a VInt length and the bytes.
//
// Reading never trusts the data: a count larger than the bytes that follow, a short payload, an odd
// object entry count, a non-string key and nesting deeper than kMaxValueNesting arrays and objects
// are reported as DeserializeError::CorruptedValue (or TypeMismatch for keys); no reservation is
// sized by an unchecked count.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kestrow/documents/schema/document.h"
#include "kestrow/documents/schema/schema.h"
#include "kestrow/files/error.h"
#include "kestrow_common/io_error.h"
#include "kestrow_common/owned_bytes.h"

namespace kestrow::documents::schema::document {

// Arrays and objects nest at most this deep inside one stored value (as JSON input does).
inline constexpr size_t kMaxValueNesting = 128;

namespace type_codes {
inline constexpr uint8_t TEXT_CODE = 0;
inline constexpr uint8_t U64_CODE = 1;
inline constexpr uint8_t I64_CODE = 2;
inline constexpr uint8_t HIERARCHICAL_FACET_CODE = 3;
inline constexpr uint8_t BYTES_CODE = 4;
inline constexpr uint8_t DATE_CODE = 5;
inline constexpr uint8_t F64_CODE = 6;
inline constexpr uint8_t EXT_CODE = 7;
inline constexpr uint8_t JSON_OBJ_CODE = 8;
inline constexpr uint8_t BOOL_CODE = 9;
inline constexpr uint8_t IP_CODE = 10;
inline constexpr uint8_t NULL_CODE = 11;
inline constexpr uint8_t ARRAY_CODE = 12;
inline constexpr uint8_t OBJECT_CODE = 13;
inline constexpr uint8_t TOK_STR_EXT_CODE = 0;
}  // namespace type_codes

// ---- serialization ----

// Writes one value record.
kestrow_common::IoResult<void> serialize_value(const OwnedValue& value, std::vector<uint8_t>& out);

struct BinaryValueSerializer {
  static kestrow_common::IoResult<void> serialize_value(const OwnedValue& value,
                                                        std::vector<uint8_t>& out) {
    return document::serialize_value(value, out);
  }
};

struct BinaryDocumentSerializer {
  // Appends the stored form of the document's stored values (fields the schema stores).
  static kestrow_common::IoResult<void> serialize_doc(const Schema& schema,
                                                      const KestrowDocument& doc,
                                                      std::vector<uint8_t>& out);
};

// ---- deserialization ----

enum class ValueType : uint8_t {
  Null,
  String,
  U64,
  I64,
  F64,
  DateTime,
  Facet,
  Bytes,
  IpAddr,
  Bool,
  PreTokStr,
  Array,
  Object,
  JSONObject,
};
const char* value_type_name(ValueType t);

class DeserializeError {
 public:
  enum class Kind : uint8_t { UnsupportedType, TypeMismatch, CorruptedValue, Custom };

  static DeserializeError unsupported_type(ValueType t) {
    return DeserializeError(Kind::UnsupportedType, t, t);
  }
  static DeserializeError type_mismatch(ValueType expected, ValueType actual) {
    return DeserializeError(Kind::TypeMismatch, expected, actual);
  }
  static DeserializeError corrupted_value(kestrow_common::IoError e) {
    DeserializeError d(Kind::CorruptedValue, ValueType::Null, ValueType::Null);
    d.io_ = std::make_shared<const kestrow_common::IoError>(std::move(e));
    return d;
  }
  static DeserializeError custom(std::string text) {
    DeserializeError d(Kind::Custom, ValueType::Null, ValueType::Null);
    d.text_ = std::move(text);
    return d;
  }

  Kind kind() const { return kind_; }
  ValueType expected() const {
    return expected_;
  }  // UnsupportedType: the type; TypeMismatch: expected
  ValueType actual() const { return actual_; }
  const kestrow_common::IoError* io_error() const { return io_.get(); }

  // "Type Mismatch: Expected String but found U64", "The value could not be read: ...", ...
  std::string to_string() const;
  // TypeMismatch { expected: String, actual: U64 }, CorruptedValue(Custom { kind: .., error: ".."
  // }), ...
  std::string debug_string() const;

  // The engine error that carries this one (KestrowError::DeserializeError).
  KestrowError into_kestrow_error() const;

 private:
  DeserializeError(Kind k, ValueType e, ValueType a) : kind_(k), expected_(e), actual_(a) {}
  Kind kind_;
  ValueType expected_;
  ValueType actual_;
  std::shared_ptr<const kestrow_common::IoError> io_;
  std::string text_;
};

template <class T>
using DeResult = std::expected<T, DeserializeError>;

// One value record, read from the front of a byte slice that it advances in place.
class BinaryValueDeserializer {
 public:
  // Reads the code byte(s). `depth` counts the arrays and objects this value lies in.
  static DeResult<BinaryValueDeserializer> from_reader(std::span<const uint8_t>& reader,
                                                       size_t depth = 0);

  ValueType value_type() const { return type_; }

  // The value, whatever its type.
  DeResult<OwnedValue> deserialize_any();
  // Typed reads: TypeMismatch when the record holds another type.
  DeResult<std::string> deserialize_string();
  DeResult<uint64_t> deserialize_u64();
  DeResult<int64_t> deserialize_i64();
  DeResult<double> deserialize_f64();
  DeResult<bool> deserialize_bool();
  DeResult<kestrow_common::DateTime> deserialize_datetime();
  DeResult<Facet> deserialize_facet();
  DeResult<Bytes> deserialize_bytes();
  DeResult<Ipv6Addr> deserialize_ip_address();
  DeResult<tokenizer::PreTokenizedString> deserialize_pre_tokenized_string();

 private:
  BinaryValueDeserializer(std::span<const uint8_t>& r, ValueType t, size_t depth)
      : reader_(&r), type_(t), depth_(depth) {}
  DeResult<void> expect(ValueType t) const;
  DeResult<OwnedValue> read_array();
  DeResult<OwnedValue> read_object();
  DeResult<OwnedValue> read_legacy_json_object();

  std::span<const uint8_t>* reader_;
  ValueType type_;
  size_t depth_;
};

// The values of one stored document, in stored order.
class BinaryDocumentDeserializer {
 public:
  // Reads the value count from the front of the document's bytes. The bytes must outlive the
  // reader; the OwnedBytes form keeps them alive itself.
  static DeResult<BinaryDocumentDeserializer> from_reader(std::span<const uint8_t> bytes);
  static DeResult<BinaryDocumentDeserializer> from_reader(kestrow_common::OwnedBytes bytes);

  // The announced number of values.
  uint64_t size_hint() const { return length_; }
  // The next (field, value); none once the announced count has been read.
  DeResult<std::optional<std::pair<Field, OwnedValue>>> next_field();

 private:
  BinaryDocumentDeserializer() = default;
  kestrow_common::OwnedBytes keep_;
  std::span<const uint8_t> reader_;
  uint64_t length_ = 0;
  uint64_t position_ = 0;
};

// Reads a whole stored document.
DeResult<KestrowDocument> deserialize_document(BinaryDocumentDeserializer& de);
DeResult<KestrowDocument> deserialize_document(std::span<const uint8_t> bytes);
// The same, with the failure as KestrowError::DeserializeError (what the document store reports).
Result<KestrowDocument> read_stored_document(std::span<const uint8_t> bytes);

}  // namespace kestrow::documents::schema::document
