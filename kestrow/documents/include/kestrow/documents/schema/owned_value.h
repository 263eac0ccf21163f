// OwnedValue: the value of one field of a document. Variants in their fixed order: Null, Str,
// PreTokStr, U64, I64, F64, Bool, Date, Facet, Bytes, Array, Object (keys unique, iterated in key
// order), IpAddr.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrow/documents/schema/facet.h"
#include "kestrow/documents/schema/ip_addr.h"
#include "kestrow/documents/tokenizer/pre_tokenized.h"
#include "kestrow_common/datetime.h"
#include "marrowby_json/json.h"

namespace kestrow::documents::schema::document {

class OwnedValue;
using Null = std::monostate;
using Bytes = std::vector<uint8_t>;
using Array = std::vector<OwnedValue>;
using Object = std::map<std::string, OwnedValue, std::less<>>;

class OwnedValue {
 public:
  using Variant =
      std::variant<Null, std::string, tokenizer::PreTokenizedString, uint64_t, int64_t, double,
                   bool, kestrow_common::DateTime, Facet, Bytes, Array, Object, Ipv6Addr>;
  enum class Kind : uint8_t {
    Null,
    Str,
    PreTokStr,
    U64,
    I64,
    F64,
    Bool,
    Date,
    Facet,
    Bytes,
    Array,
    Object,
    IpAddr
  };

  OwnedValue() = default;
  OwnedValue(std::string s) : v_(std::move(s)) {}
  OwnedValue(std::string_view s) : v_(std::string(s)) {}
  OwnedValue(const char* s) : v_(std::string(s)) {}
  OwnedValue(tokenizer::PreTokenizedString p) : v_(std::move(p)) {}
  OwnedValue(uint64_t v) : v_(v) {}
  OwnedValue(int64_t v) : v_(v) {}
  OwnedValue(double v) : v_(v) {}
  OwnedValue(bool v) : v_(v) {}
  OwnedValue(kestrow_common::DateTime v) : v_(v) {}
  OwnedValue(Facet v) : v_(std::move(v)) {}
  OwnedValue(Bytes v) : v_(std::move(v)) {}
  OwnedValue(Array v) : v_(std::move(v)) {}
  OwnedValue(Object v) : v_(std::move(v)) {}
  OwnedValue(Ipv6Addr v) : v_(v) {}

  // JSON conversion: null -> Null, booleans -> Bool, non-negative integers below 2^63 and negative
  // integers -> I64, larger ones -> U64, floats -> F64, strings -> Date when they start with an
  // ASCII digit and read as RFC 3339 (else Str), arrays -> Array, objects -> Object (a later
  // repeated key wins).
  static OwnedValue from_json(const marrowby_json::Node& node);
  static OwnedValue from_json(const nlohmann::json& value);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }
  const std::string* as_str() const { return std::get_if<std::string>(&v_); }
  const uint64_t* as_u64() const { return std::get_if<uint64_t>(&v_); }
  const int64_t* as_i64() const { return std::get_if<int64_t>(&v_); }
  const double* as_f64() const { return std::get_if<double>(&v_); }
  const bool* as_bool() const { return std::get_if<bool>(&v_); }
  const kestrow_common::DateTime* as_date() const {
    return std::get_if<kestrow_common::DateTime>(&v_);
  }
  const Facet* as_facet() const { return std::get_if<Facet>(&v_); }
  const Bytes* as_bytes() const { return std::get_if<Bytes>(&v_); }
  const Array* as_array() const { return std::get_if<Array>(&v_); }
  const Object* as_object() const { return std::get_if<Object>(&v_); }
  const Ipv6Addr* as_ip_addr() const { return std::get_if<Ipv6Addr>(&v_); }
  const tokenizer::PreTokenizedString* as_pre_tokenized() const {
    return std::get_if<tokenizer::PreTokenizedString>(&v_);
  }

  // Str("a"), U64(5), Array([..]), Object({"k": ..}) and so on.
  std::string debug_string() const;

  friend bool operator==(const OwnedValue& a, const OwnedValue& b) { return a.v_ == b.v_; }

 private:
  Variant v_;
};

}  // namespace kestrow::documents::schema::document
