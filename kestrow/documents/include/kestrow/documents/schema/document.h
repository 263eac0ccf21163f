// KestrowDocument: what the application hands to the engine for indexing and gets back from the
// document store — (field, value) pairs in insertion order; a field may occur any number of times.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "kestrow/documents/schema/field.h"
#include "kestrow/documents/schema/owned_value.h"

namespace kestrow::documents::schema::document {

class KestrowDocument {
 public:
  using FieldValue = std::pair<Field, OwnedValue>;

  KestrowDocument() = default;

  void add_field_value(Field field, OwnedValue value) {
    values_.emplace_back(field, std::move(value));
  }
  void add_text(Field field, std::string_view text) {
    add_field_value(field, OwnedValue(std::string(text)));
  }
  void add_u64(Field field, uint64_t v) { add_field_value(field, OwnedValue(v)); }
  void add_i64(Field field, int64_t v) { add_field_value(field, OwnedValue(v)); }
  void add_f64(Field field, double v) { add_field_value(field, OwnedValue(v)); }
  void add_bool(Field field, bool v) { add_field_value(field, OwnedValue(v)); }
  void add_date(Field field, kestrow_common::DateTime v) { add_field_value(field, OwnedValue(v)); }
  void add_facet(Field field, Facet v) { add_field_value(field, OwnedValue(std::move(v))); }
  void add_bytes(Field field, Bytes v) { add_field_value(field, OwnedValue(std::move(v))); }
  void add_ip_addr(Field field, Ipv6Addr v) { add_field_value(field, OwnedValue(v)); }
  void add_object(Field field, Object v) { add_field_value(field, OwnedValue(std::move(v))); }
  void add_pre_tokenized_text(Field field, tokenizer::PreTokenizedString v) {
    add_field_value(field, OwnedValue(std::move(v)));
  }

  // The value of the first pair with that field, or nullptr.
  const OwnedValue* get_first(Field field) const {
    for (const auto& [f, v] : values_) {
      if (f == field) return &v;
    }
    return nullptr;
  }
  // Every value of that field, in order.
  std::vector<const OwnedValue*> get_all(Field field) const {
    std::vector<const OwnedValue*> out;
    for (const auto& [f, v] : values_) {
      if (f == field) out.push_back(&v);
    }
    return out;
  }

  size_t len() const { return values_.size(); }
  bool is_empty() const { return values_.empty(); }
  void reserve(size_t n) { values_.reserve(n); }
  const std::vector<FieldValue>& field_values() const { return values_; }
  auto begin() const { return values_.begin(); }
  auto end() const { return values_.end(); }

  friend bool operator==(const KestrowDocument&, const KestrowDocument&) = default;

 private:
  std::vector<FieldValue> values_;
};

}  // namespace kestrow::documents::schema::document

namespace kestrow::documents::schema {
using document::KestrowDocument;
using document::OwnedValue;
}  // namespace kestrow::documents::schema
