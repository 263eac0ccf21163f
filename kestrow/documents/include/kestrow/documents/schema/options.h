// The options of each field type, and their JSON form inside a schema.
//
// Options are plain values compared member by member. Their JSON writers put the keys in a fixed
// order per type and leave out what the type's form leaves out ("coerce" only when true, a text
// field's "indexing" only when present, a JSON field's "indexing" as null when absent). Their
// readers accept keys in any order, ignore unknown keys, refuse repeated keys, apply the defaults
// of each type and report faults in the JSON reader's wording ("missing field `stored`", "invalid
// type: ..., expected struct TextOptions", ...), with the position where the fault was found.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

#include "kestrow_common/datetime.h"
#include "marrowby_json/json.h"

namespace kestrow::documents::schema {

using TokenizerName = std::string;
inline constexpr const char* kDefaultTokenizerName = "default";

// How much the postings of a term record, from least to most.
enum class IndexRecordOption : uint8_t { Basic, WithFreqs, WithFreqsAndPositions };

// "basic", "freq", "position"
const char* index_record_option_name(IndexRecordOption o);
inline bool has_freq(IndexRecordOption o) { return o != IndexRecordOption::Basic; }
inline bool has_positions(IndexRecordOption o) {
  return o == IndexRecordOption::WithFreqsAndPositions;
}

// Whether a text (or JSON) field is a fast field, and with which fast-field tokenizer.
class FastFieldTextOptions {
 public:
  constexpr FastFieldTextOptions() = default;
  static FastFieldTextOptions is_enabled(bool on) { return FastFieldTextOptions(on); }
  static FastFieldTextOptions enabled_with_tokenizer(TokenizerName name) {
    FastFieldTextOptions o(true);
    o.tokenizer_ = std::move(name);
    return o;
  }

  // A fast field: the flag on, or a tokenizer named.
  bool is_fast() const { return flag_ || tokenizer_.has_value(); }
  bool has_tokenizer() const { return tokenizer_.has_value(); }
  // The named fast-field tokenizer; none for the plain flag.
  const std::optional<TokenizerName>& tokenizer() const { return tokenizer_; }

  // A tokenizer on the left wins, then one on the right; else the flag that is on when either is.
  friend FastFieldTextOptions operator|(const FastFieldTextOptions& a,
                                        const FastFieldTextOptions& b);
  bool operator==(const FastFieldTextOptions&) const = default;

 private:
  constexpr explicit FastFieldTextOptions(bool on) : flag_(on) {}
  bool flag_ = false;  // meaningful only without a tokenizer
  std::optional<TokenizerName> tokenizer_;
};

struct TextFieldIndexing {
  TokenizerName tokenizer = kDefaultTokenizerName;
  bool fieldnorms = true;
  IndexRecordOption record = IndexRecordOption::Basic;
  bool operator==(const TextFieldIndexing&) const = default;
};

struct TextOptions {
  std::optional<TextFieldIndexing> indexing;
  bool stored = false;
  FastFieldTextOptions fast;
  bool coerce = false;
  bool operator==(const TextOptions&) const = default;
};

// The stored flag, for `text_options | STORED`.
struct StoredFlag {};
inline constexpr StoredFlag STORED{};
// The same options with stored set; nothing else changes.
TextOptions operator|(TextOptions options, StoredFlag);

// Field types u64, i64, f64 and bool.
struct NumericOptions {
  bool indexed = false;
  bool fieldnorms = false;
  bool fast = false;
  bool stored = false;
  bool coerce = false;
  bool operator==(const NumericOptions&) const = default;
};

struct DateOptions {
  bool indexed = false;
  bool fieldnorms = false;
  bool fast = false;
  bool stored = false;
  kestrow_common::DateTimePrecision precision = kestrow_common::DateTimePrecision::Seconds;
  bool operator==(const DateOptions&) const = default;
};

struct BytesOptions {
  bool indexed = false;
  bool fieldnorms = false;
  bool fast = false;
  bool stored = false;
  bool operator==(const BytesOptions&) const = default;
};

struct IpAddrOptions {
  bool fast = false;
  bool stored = false;
  bool indexed = false;
  bool fieldnorms = false;
  bool operator==(const IpAddrOptions&) const = default;
};

// A facet field is always indexed.
struct FacetOptions {
  bool stored = false;
  bool operator==(const FacetOptions&) const = default;
};

struct JsonObjectOptions {
  bool stored = false;
  std::optional<TextFieldIndexing> indexing;
  FastFieldTextOptions fast;
  // A "." inside an object key separates path segments.
  bool expand_dots_enabled = false;
  bool operator==(const JsonObjectOptions&) const = default;
};

// JSON writers (keys in the fixed order of each type).
nlohmann::ordered_json to_json(const FastFieldTextOptions& o);
nlohmann::ordered_json to_json(const TextFieldIndexing& o);
nlohmann::ordered_json to_json(const TextOptions& o);
nlohmann::ordered_json to_json(const NumericOptions& o);
nlohmann::ordered_json to_json(const DateOptions& o);
nlohmann::ordered_json to_json(const BytesOptions& o);
nlohmann::ordered_json to_json(const IpAddrOptions& o);
nlohmann::ordered_json to_json(const FacetOptions& o);
nlohmann::ordered_json to_json(const JsonObjectOptions& o);

// JSON readers.
template <class T>
using JsonRead = std::expected<T, marrowby_json::Error>;

JsonRead<FastFieldTextOptions> fast_field_text_options_from_json(const marrowby_json::Node& n);
JsonRead<IndexRecordOption> index_record_option_from_json(const marrowby_json::Node& n);
JsonRead<TextFieldIndexing> text_field_indexing_from_json(const marrowby_json::Node& n);
JsonRead<TextOptions> text_options_from_json(const marrowby_json::Node& n);
JsonRead<NumericOptions> numeric_options_from_json(const marrowby_json::Node& n);
JsonRead<DateOptions> date_options_from_json(const marrowby_json::Node& n);
JsonRead<BytesOptions> bytes_options_from_json(const marrowby_json::Node& n);
JsonRead<IpAddrOptions> ip_addr_options_from_json(const marrowby_json::Node& n);
JsonRead<FacetOptions> facet_options_from_json(const marrowby_json::Node& n);
JsonRead<JsonObjectOptions> json_object_options_from_json(const marrowby_json::Node& n);

}  // namespace kestrow::documents::schema
