/*
 * Converts field options to JSON and back, and merges text options with operator|. The writers
 * fill an ordered_json, so the order of assignments is the order of keys in the output. A reader
 * of a record starts from a default-constructed options value, registers one callback per key with
 * a RecordReader, and calls finish, after which the callbacks have filled the locals they hold by
 * reference. Errors travel back as values: a Failure from a callback, an unexpected from a reader.
 */
#include "kestrow/documents/schema/options.h"

#include <array>

#include "marrowby_json/record.h"

namespace kestrow::documents::schema {

using marrowby_json::Error;
using marrowby_json::Failure;
using marrowby_json::Node;
using marrowby_json::RecordReader;

// These names are the ones index_record_option_from_json accepts; a change here must be made in
// kNames too.
const char* index_record_option_name(IndexRecordOption o) {
  switch (o) {
    case IndexRecordOption::Basic:
      return "basic";
    case IndexRecordOption::WithFreqs:
      return "freq";
    case IndexRecordOption::WithFreqsAndPositions:
      return "position";
  }
  return "basic";
}

// A tokenizer beats a plain flag, and the left one wins when both sides have one. The plain flags
// are ORed when neither side names a tokenizer.
FastFieldTextOptions operator|(const FastFieldTextOptions& a, const FastFieldTextOptions& b) {
  if (a.has_tokenizer()) return a;
  if (b.has_tokenizer()) return b;
  return FastFieldTextOptions::is_enabled(a.flag_ || b.flag_);
}

TextOptions operator|(TextOptions options, StoredFlag) {
  // The flag stands for the empty options with stored set: its indexing is absent, its fast flag
  // off.
  options.stored = true;
  // Leaves the fast setting as it was: a tokenizer is returned unchanged and a flag is ORed with
  // false.
  options.fast = options.fast | FastFieldTextOptions::is_enabled(false);
  return options;
}

// ---- writers ----

nlohmann::ordered_json to_json(const FastFieldTextOptions& o) {
  // Two shapes come out: an object with the tokenizer name, or a bare boolean.
  // fast_field_text_options_from_json accepts both.
  if (o.tokenizer()) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["with_tokenizer"] = *o.tokenizer();
    return j;
  }
  return o.is_fast();
}

nlohmann::ordered_json to_json(const TextFieldIndexing& o) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["record"] = index_record_option_name(o.record);
  j["fieldnorms"] = o.fieldnorms;
  j["tokenizer"] = o.tokenizer;
  return j;
}

nlohmann::ordered_json to_json(const TextOptions& o) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // An absent indexing leaves out the key here, whereas JsonObjectOptions writes null;
  // read_indexing turns null into an absent value.
  if (o.indexing) j["indexing"] = to_json(*o.indexing);
  j["stored"] = o.stored;
  j["fast"] = to_json(o.fast);
  // Left out when false; the reader registers coerce as a key that may be missing.
  if (o.coerce) j["coerce"] = true;
  return j;
}

nlohmann::ordered_json to_json(const NumericOptions& o) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["indexed"] = o.indexed;
  j["fieldnorms"] = o.fieldnorms;
  j["fast"] = o.fast;
  j["stored"] = o.stored;
  if (o.coerce) j["coerce"] = true;
  return j;
}

nlohmann::ordered_json to_json(const DateOptions& o) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["indexed"] = o.indexed;
  j["fieldnorms"] = o.fieldnorms;
  j["fast"] = o.fast;
  j["stored"] = o.stored;
  j["precision"] = kestrow_common::datetime::precision_name(o.precision);
  return j;
}

nlohmann::ordered_json to_json(const BytesOptions& o) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["indexed"] = o.indexed;
  j["fieldnorms"] = o.fieldnorms;
  j["fast"] = o.fast;
  j["stored"] = o.stored;
  return j;
}

nlohmann::ordered_json to_json(const IpAddrOptions& o) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // The key order differs from that of the numeric, date and bytes options, and changing it would
  // change the text produced.
  j["fast"] = o.fast;
  j["stored"] = o.stored;
  j["indexed"] = o.indexed;
  j["fieldnorms"] = o.fieldnorms;
  return j;
}

nlohmann::ordered_json to_json(const FacetOptions& o) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["stored"] = o.stored;
  return j;
}

nlohmann::ordered_json to_json(const JsonObjectOptions& o) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["stored"] = o.stored;
  // Both arms must have one type, hence the explicit ordered_json around nullptr.
  j["indexing"] = o.indexing ? to_json(*o.indexing) : nlohmann::ordered_json(nullptr);
  j["fast"] = to_json(o.fast);
  j["expand_dots_enabled"] = o.expand_dots_enabled;
  return j;
}

// ---- readers ----

namespace {

// Runs the reader and, only then, hands back the value it filled in.
template <class T>
JsonRead<T> finish(RecordReader& r, T& value) {
  // Moving the value out earlier would return bare defaults, since the callbacks have not yet
  // written to it.
  if (auto done = r.finish(); !done) return std::unexpected(std::move(done.error()));
  return std::move(value);
}

// An empty Failure means success, here and in the helpers below.
Failure read_flag(const Node& n, bool& out) { return marrowby_json::read(n, out); }

// A flag that may be absent or null (then it follows another flag).
Failure read_optional_flag(const Node& n, std::optional<bool>& out) {
  return marrowby_json::read(n, out);
}

Failure read_indexing(const Node& n, std::optional<TextFieldIndexing>& out) {
  // Null is accepted as "no indexing" and clears any value already there.
  if (n.is_null()) {
    out.reset();
    return std::nullopt;
  }
  auto v = text_field_indexing_from_json(n);
  if (!v) return std::move(v.error());
  // Assigned after the check, so a failed read leaves out as it was.
  out = std::move(*v);
  return std::nullopt;
}

Failure read_fast(const Node& n, FastFieldTextOptions& out) {
  // Null is an error here, unlike in read_indexing: a boolean or an object is required.
  auto v = fast_field_text_options_from_json(n);
  if (!v) return std::move(v.error());
  out = std::move(*v);
  return std::nullopt;
}

Failure read_precision(const Node& n, kestrow_common::DateTimePrecision& out) {
  // Checked first so a wrong type and an unknown name give different errors.
  if (n.kind != Node::Kind::String) {
    return marrowby_json::invalid_type(n, kestrow_common::datetime::kPrecisionExpected);
  }
  auto p = kestrow_common::datetime::precision_from_name(n.string);
  if (!p) return marrowby_json::error_at(n, p.error());
  out = *p;
  return std::nullopt;
}

}  // namespace

// Accepts true, false or an object such as {"with_tokenizer": "raw"}. Other keys in the object are
// ignored, but a repeated with_tokenizer or one whose value is no string is refused.
JsonRead<FastFieldTextOptions> fast_field_text_options_from_json(const Node& n) {
  if (n.kind == Node::Kind::Bool) return FastFieldTextOptions::is_enabled(n.boolean);
  if (n.kind == Node::Kind::Object) {
    const std::string* name = nullptr;
    bool ok = true;
    for (const Node::Member& m : n.members) {
      if (m.key != "with_tokenizer") continue;
      // A set name also marks the key as already seen.
      if (name != nullptr || m.value.kind != Node::Kind::String) {
        ok = false;
        break;
      }
      name = &m.value.string;
    }
    if (ok && name != nullptr) return FastFieldTextOptions::enabled_with_tokenizer(*name);
  }
  return std::unexpected(marrowby_json::error_at(
      n, "data did not match any variant of untagged enum FastFieldTextOptions"));
}

JsonRead<IndexRecordOption> index_record_option_from_json(const Node& n) {
  static constexpr std::array<std::string_view, 3> kNames = {"basic", "freq", "position"};
  size_t index = 0;
  if (Failure f = marrowby_json::read_choice(n, kNames, index))
    return std::unexpected(std::move(*f));
  // The index is the position in kNames, so the cast holds only while the enumerators are numbered
  // from 0 in the same order: "freq" gives 1, which must be WithFreqs.
  return static_cast<IndexRecordOption>(index);
}

JsonRead<TextFieldIndexing> text_field_indexing_from_json(const Node& n) {
  TextFieldIndexing o;
  RecordReader r(n, "struct TextFieldIndexing");
  // The false marks a key that may be missing; o then keeps its default for it.
  r.custom("record", false, [&](const Node& v) -> Failure {
    auto rec = index_record_option_from_json(v);
    if (!rec) return std::move(rec.error());
    o.record = *rec;
    return std::nullopt;
  });
  r.custom("fieldnorms", false, [&](const Node& v) { return read_flag(v, o.fieldnorms); });
  r.custom("tokenizer", false, [&](const Node& v) { return marrowby_json::read(v, o.tokenizer); });
  return finish(r, o);
}

// All four keys may be missing, so an empty object gives the default options.
JsonRead<TextOptions> text_options_from_json(const Node& n) {
  TextOptions o;
  RecordReader r(n, "struct TextOptions");
  r.custom("indexing", false, [&](const Node& v) { return read_indexing(v, o.indexing); });
  r.custom("stored", false, [&](const Node& v) { return read_flag(v, o.stored); });
  r.custom("fast", false, [&](const Node& v) { return read_fast(v, o.fast); });
  r.custom("coerce", false, [&](const Node& v) { return read_flag(v, o.coerce); });
  return finish(r, o);
}

JsonRead<NumericOptions> numeric_options_from_json(const Node& n) {
  NumericOptions o;
  // Held apart from o because the fallback depends on indexed, which may come later in the input.
  std::optional<bool> fieldnorms;
  RecordReader r(n, "struct NumericOptionsDeser");
  r.custom("indexed", true, [&](const Node& v) { return read_flag(v, o.indexed); });
  r.custom("fieldnorms", false, [&](const Node& v) { return read_optional_flag(v, fieldnorms); });
  r.custom("fast", false, [&](const Node& v) { return read_flag(v, o.fast); });
  r.custom("stored", true, [&](const Node& v) { return read_flag(v, o.stored); });
  r.custom("coerce", false, [&](const Node& v) { return read_flag(v, o.coerce); });
  if (auto done = r.finish(); !done) return std::unexpected(std::move(done.error()));
  // Without an explicit flag, {"indexed": true, "stored": false} gives fieldnorms true; an
  // explicit false stays false even when indexed is true.
  o.fieldnorms = fieldnorms.value_or(o.indexed);
  return o;
}

JsonRead<DateOptions> date_options_from_json(const Node& n) {
  DateOptions o;
  RecordReader r(n, "struct DateOptions");
  r.custom("indexed", true, [&](const Node& v) { return read_flag(v, o.indexed); });
  // Unlike in the numeric and bytes options, fieldnorms has no fallback to indexed here.
  r.custom("fieldnorms", true, [&](const Node& v) { return read_flag(v, o.fieldnorms); });
  r.custom("fast", false, [&](const Node& v) { return read_flag(v, o.fast); });
  r.custom("stored", true, [&](const Node& v) { return read_flag(v, o.stored); });
  r.custom("precision", false, [&](const Node& v) { return read_precision(v, o.precision); });
  return finish(r, o);
}

JsonRead<BytesOptions> bytes_options_from_json(const Node& n) {
  BytesOptions o;
  // Same fallback as for numeric options, settled once every key has been read.
  std::optional<bool> fieldnorms;
  RecordReader r(n, "struct BytesOptionsDeser");
  r.custom("indexed", true, [&](const Node& v) { return read_flag(v, o.indexed); });
  r.custom("fieldnorms", false, [&](const Node& v) { return read_optional_flag(v, fieldnorms); });
  r.custom("fast", true, [&](const Node& v) { return read_flag(v, o.fast); });
  r.custom("stored", true, [&](const Node& v) { return read_flag(v, o.stored); });
  if (auto done = r.finish(); !done) return std::unexpected(std::move(done.error()));
  o.fieldnorms = fieldnorms.value_or(o.indexed);
  return o;
}

JsonRead<IpAddrOptions> ip_addr_options_from_json(const Node& n) {
  IpAddrOptions o;
  RecordReader r(n, "struct IpAddrOptions");
  r.custom("fast", true, [&](const Node& v) { return read_flag(v, o.fast); });
  r.custom("stored", true, [&](const Node& v) { return read_flag(v, o.stored); });
  r.custom("indexed", true, [&](const Node& v) { return read_flag(v, o.indexed); });
  r.custom("fieldnorms", true, [&](const Node& v) { return read_flag(v, o.fieldnorms); });
  return finish(r, o);
}

JsonRead<FacetOptions> facet_options_from_json(const Node& n) {
  FacetOptions o;
  RecordReader r(n, "struct FacetOptions");
  r.custom("stored", true, [&](const Node& v) { return read_flag(v, o.stored); });
  return finish(r, o);
}

JsonRead<JsonObjectOptions> json_object_options_from_json(const Node& n) {
  JsonObjectOptions o;
  RecordReader r(n, "struct JsonObjectOptions");
  r.custom("stored", true, [&](const Node& v) { return read_flag(v, o.stored); });
  r.custom("indexing", false, [&](const Node& v) { return read_indexing(v, o.indexing); });
  // fast is expected here, while text options let it be missing.
  r.custom("fast", true, [&](const Node& v) { return read_fast(v, o.fast); });
  r.custom("expand_dots_enabled", false,
           [&](const Node& v) { return read_flag(v, o.expand_dots_enabled); });
  return finish(r, o);
}

}  // namespace kestrow::documents::schema
