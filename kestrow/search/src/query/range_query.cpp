/*
 * Turns a range over one field into a scorer for the documents whose value lies between two
 * optional bounds. RangeQuery keeps the bounds as serialized bytes, and weight() checks them
 * against the schema before choosing between a u64 column, an IP address column and a walk over
 * the term dictionary. The column weights convert their bounds to a closed interval and return an
 * EmptyScorer when no value can fit; the dictionary weight gathers documents in a bit set. Matches
 * get a constant score, and explain() builds a new scorer and seeks to the document.
 */
#include "kestrow/search/query/range_query.h"

#include <cstring>
#include <limits>

#include "kestrow/search/query/automaton_weight.h"
#include "kestrow/search/query/bitset_docset.h"
#include "kestrow/search/query/const_scorer.h"
#include "kestrow/search/query/empty_query.h"
#include "kestrow/search/query/range_docset.h"
#include "kestrow/segment/index/segment_reader.h"
#include "kestrow_columnar/column_values/monotonic_mapping.h"
#include "kestrow_common/debug_fmt.h"

namespace kestrow::search::query {

using formats::query::DocId;
using formats::query::Explanation;

namespace {

using kestrow_common::Ipv6Addr;
using kestrow_common::u128;
using Bytes = std::vector<uint8_t>;
using IpMapping =
    kestrow_columnar::column_values::monotonic_mapping::MonotonicallyMappableToU128<Ipv6Addr>;

// Types whose bounds weight() can compare with column values. Any other type goes through the term
// dictionary, even when its field is fast.
bool is_fast_value_type(documents::schema::Type t) {
  switch (t) {
    case documents::schema::Type::U64:
    case documents::schema::Type::I64:
    case documents::schema::Type::F64:
    case documents::schema::Type::Bool:
    case documents::schema::Type::Date:
    case documents::schema::Type::IpAddr:
      return true;
    default:
      return false;
  }
}

// The big-endian u64 of the first 8 bytes; shorter bounds are padded with zero bytes.
uint64_t read_u64_be(const Bytes& bytes) {
  // The zeroed buffer supplies the padding, and the min keeps longer bounds from overrunning it.
  // The bytes {0x01, 0x02} become 0x0102000000000000, so a short bound sorts as a prefix, not as
  // the small number 0x0102.
  uint8_t buf[8] = {};
  std::memcpy(buf, bytes.data(), std::min<size_t>(8, bytes.size()));
  uint64_t v = 0;
  for (uint8_t b : buf) v = v << 8 | b;
  return v;
}

template <typename S>
Result<Explanation> explain_by_seek(const Weight& weight,
                                    const segment::index::SegmentReader& reader, DocId doc,
                                    S&& explanation_of) {
  auto scorer = weight.scorer(reader, 1.0f);
  if (!scorer) return std::unexpected(std::move(scorer.error()));
  // seek returns the document it lands on, so any other id means no match: with matches 3 and 8,
  // seeking 5 gives 8 and ends in the error. explanation_of runs only once the scorer stands on
  // doc, which lets it read the score.
  if ((*scorer)->seek(doc) != doc) return std::unexpected(not_matching_error(doc));
  return explanation_of(**scorer);
}

// Both low and high belong to the range, so callers must turn excluded bounds into included ones
// first.
template <typename T>
BoxedScorer range_scorer(T low, T high, kestrow_columnar::Column<T> column, float boost) {
  return std::make_unique<ConstScorer<RangeDocSet<T>>>(RangeDocSet<T>(low, high, std::move(column)),
                                                       boost);
}

}  // namespace

// Copies the value bytes out of the terms, so the query does not depend on their lifetime. Both
// terms must hold values of value_type: nothing here compares them, and weight() checks value_type
// only against the schema.
RangeQuery RangeQuery::new_term_bounds(std::string field, documents::schema::Type value_type,
                                       const Bound<documents::schema::Term>& lower,
                                       const Bound<documents::schema::Term>& upper) {
  auto bytes_of = [](const documents::schema::Term& term) {
    const auto v = term.serialized_value_bytes();
    return Bytes(v.begin(), v.end());
  };
  return RangeQuery(std::move(field), value_type, lower.map(bytes_of), upper.map(bytes_of));
}

std::string RangeQuery::debug_string() const {
  return kestrow_common::DebugStruct("RangeQuery")
      .field("field", field_)
      .field("value_type", kestrow_common::DebugRaw{documents::schema::type_name(value_type_)})
      .field("lower_bound", lower_)
      .field("upper_bound", upper_)
      .field("limit", limit_)
      .finish();
}

Result<BoxedWeight> RangeQuery::weight(const ScoringMode& mode) const {
  const documents::schema::Schema& schema = mode.schema();
  auto field = schema.get_field(field_);
  if (!field) return std::unexpected(std::move(field.error()));
  const documents::schema::FieldEntry& entry = schema.get_field_entry(*field);
  const documents::schema::Type field_type = entry.field_type().value_type();
  // This comes before the choice of weight because the raw bound bytes can only be interpreted
  // under the type they were serialized from.
  if (field_type != value_type_) {
    return std::unexpected(KestrowError::schema_error(
        std::string("Create a range query of the type ") +
        documents::schema::type_name(value_type_) + ", when the field given was of type " +
        documents::schema::type_name(field_type)));
  }
  if (entry.is_fast() && is_fast_value_type(value_type_)) {
    if (value_type_ == documents::schema::Type::IpAddr) {
      for (const ByteBound* b : {&lower_, &upper_}) {
        // The ip lambda below copies exactly 16 bytes without looking at the size, so a shorter
        // bound must be rejected first. An unbounded side has no value to measure.
        if (!b->is_unbounded() && b->value().size() != 16) {
          return std::unexpected(KestrowError::invalid_argument(
              "Expected 16 bytes for an IP address range bound, got " +
              std::to_string(b->value().size())));
        }
      }
      auto ip = [](const Bytes& bytes) {
        Ipv6Addr a;
        std::memcpy(a.octets.data(), bytes.data(), 16);
        return a;
      };
      return std::make_unique<IpFastFieldRangeWeight>(field_, lower_.map(ip), upper_.map(ip));
    }
    // No length check is needed here, since read_u64_be pads or cuts a bound of any size. The
    // comparison relies on the column using the same u64 encoding as the term bytes.
    return std::make_unique<FastFieldRangeWeight>(field_, lower_.map(read_u64_be),
                                                  upper_.map(read_u64_be));
  }
  return std::make_unique<RangeWeight>(field_, lower_, upper_, limit_);
}

Result<BoxedScorer> RangeWeight::scorer(const segment::index::SegmentReader& reader,
                                        float boost) const {
  // Sized by max_doc so that every document id of the segment has a bit.
  kestrow_common::BitSet docs = kestrow_common::BitSet::with_max_value(reader.max_doc());
  auto field = reader.schema().get_field(field_);
  if (!field) return std::unexpected(std::move(field.error()));
  auto inverted = reader.inverted_index(*field);
  if (!inverted) return std::unexpected(std::move(inverted.error()));
  auto builder = (*inverted)->terms().range();
  // Each bound becomes a limit on the dictionary stream, and an unbounded side adds none. Over the
  // terms a, b, c and d, an included b with an excluded d streams b and c.
  switch (lower_.kind()) {
    case ByteBound::Kind::Included:
      builder.ge(lower_.value());
      break;
    case ByteBound::Kind::Excluded:
      builder.gt(lower_.value());
      break;
    case ByteBound::Kind::Unbounded:
      break;
  }
  switch (upper_.kind()) {
    case ByteBound::Kind::Included:
      builder.le(upper_.value());
      break;
    case ByteBound::Kind::Excluded:
      builder.lt(upper_.value());
      break;
    case ByteBound::Kind::Unbounded:
      break;
  }
  auto stream = builder.into_stream();
  // The documents of the streamed terms land in one bit set, so a document holding several terms
  // of the range is still returned once and in id order.
  if (auto added = detail::collect_stream_docs(**inverted, stream, docs, limit_); !added) {
    return std::unexpected(std::move(added.error()));
  }
  return std::make_unique<ConstScorer<BitSetDocSet>>(BitSetDocSet(std::move(docs)), boost);
}

Result<Explanation> RangeWeight::explain(const segment::index::SegmentReader& reader,
                                         DocId doc) const {
  return explain_by_seek(*this, reader, doc,
                         [](Scorer&) { return Explanation("RangeQuery", 1.0f); });
}

// Reduces the bounds to a closed interval of u64 values. In a column spanning 10 to 50, excluding
// 20 and 30 gives 21 to 29.
Result<BoxedScorer> FastFieldRangeWeight::scorer(const segment::index::SegmentReader& reader,
                                                 float boost) const {
  auto column = reader.fast_fields().u64_lenient_for_type(std::nullopt, field_);
  if (!column) return std::unexpected(std::move(column.error()));
  // A segment without a column for this field has nothing to match, which is an empty result and
  // not an error.
  if (!*column) return std::make_unique<EmptyScorer>();
  kestrow_columnar::Column<uint64_t> values = std::move((*column)->first);
  constexpr uint64_t MAX = std::numeric_limits<uint64_t>::max();
  uint64_t start = values.min_value();
  switch (lower_.kind()) {
    case Bound<uint64_t>::Kind::Included:
      // A lower bound below the column minimum is raised to it: with a minimum of 10, a bound of 5
      // still starts at 10.
      start = std::max(start, lower_.value());
      break;
    case Bound<uint64_t>::Kind::Excluded:
      // Nothing lies above the largest u64, and adding 1 would wrap to 0 and admit the whole
      // column.
      if (lower_.value() == MAX) return std::make_unique<EmptyScorer>();
      start = std::max(start, lower_.value() + 1);
      break;
    case Bound<uint64_t>::Kind::Unbounded:
      break;
  }
  uint64_t end = values.max_value();
  switch (upper_.kind()) {
    case Bound<uint64_t>::Kind::Included:
      end = upper_.value();
      break;
    case Bound<uint64_t>::Kind::Excluded:
      // Nothing lies below 0, and subtracting 1 would wrap to the largest u64 and remove the upper
      // limit.
      if (upper_.value() == 0) return std::make_unique<EmptyScorer>();
      end = upper_.value() - 1;
      break;
    case Bound<uint64_t>::Kind::Unbounded:
      break;
  }
  // Catches reversed bounds as well as ranges beside the column's values: with a minimum of 10 and
  // an upper bound of 5, start is 10 and end is 5.
  if (start > end) return std::make_unique<EmptyScorer>();
  return range_scorer(start, end, std::move(values), boost);
}

namespace {
Result<Explanation> explain_const(const Weight& weight, const segment::index::SegmentReader& reader,
                                  DocId doc) {
  // Reads the score from the scorer, which explain_by_seek built with a boost of 1, so a boost
  // used in a search does not show here.
  return explain_by_seek(weight, reader, doc,
                         [](Scorer& s) { return Explanation("Const", s.score()); });
}
}  // namespace

Result<Explanation> FastFieldRangeWeight::explain(const segment::index::SegmentReader& reader,
                                                  DocId doc) const {
  return explain_const(*this, reader, doc);
}

// Follows the same steps as the u64 version, but on 128-bit integers, so that an excluded address
// can be stepped by one: excluding ::5 starts the range at ::6. A given lower bound replaces the
// column minimum without being clamped to it, which admits no extra documents because no value
// lies below the minimum.
Result<BoxedScorer> IpFastFieldRangeWeight::scorer(const segment::index::SegmentReader& reader,
                                                   float boost) const {
  auto column = reader.fast_fields().column_opt<Ipv6Addr>(field_);
  if (!column) return std::unexpected(std::move(column.error()));
  if (!*column) return std::make_unique<EmptyScorer>();
  constexpr u128 MAX = ~u128{0};
  u128 start = IpMapping::to_u128((*column)->min_value());
  switch (lower_.kind()) {
    case Bound<Ipv6Addr>::Kind::Included:
      start = IpMapping::to_u128(lower_.value());
      break;
    case Bound<Ipv6Addr>::Kind::Excluded:
      // The all-ones address has no successor; stepping past it would wrap to zero.
      if (IpMapping::to_u128(lower_.value()) == MAX) return std::make_unique<EmptyScorer>();
      start = IpMapping::to_u128(lower_.value()) + 1;
      break;
    case Bound<Ipv6Addr>::Kind::Unbounded:
      break;
  }
  u128 end = IpMapping::to_u128((*column)->max_value());
  switch (upper_.kind()) {
    case Bound<Ipv6Addr>::Kind::Included:
      end = IpMapping::to_u128(upper_.value());
      break;
    case Bound<Ipv6Addr>::Kind::Excluded:
      // The zero address has no predecessor, so excluding it as the upper bound leaves an empty
      // range.
      if (IpMapping::to_u128(upper_.value()) == 0) return std::make_unique<EmptyScorer>();
      end = IpMapping::to_u128(upper_.value()) - 1;
      break;
    case Bound<Ipv6Addr>::Kind::Unbounded:
      break;
  }
  if (start > end) return std::make_unique<EmptyScorer>();
  return range_scorer(IpMapping::from_u128(start), IpMapping::from_u128(end), std::move(**column),
                      boost);
}

Result<Explanation> IpFastFieldRangeWeight::explain(const segment::index::SegmentReader& reader,
                                                    DocId doc) const {
  return explain_const(*this, reader, doc);
}

}  // namespace kestrow::search::query
