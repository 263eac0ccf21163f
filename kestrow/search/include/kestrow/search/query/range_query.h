// RangeQuery: the documents whose value in one field lies between two bounds, every match scoring
// the same constant.
//
// The bounds are a term's value bytes (order-preserving big-endian forms for numbers, bools and
// dates, 16 octets for IP addresses, the bytes themselves for text). The weight picks one of three
// paths by the field's schema entry: fast numeric fields (u64, i64, f64, bool, date) scan their
// column as u64 (FastFieldRangeWeight), fast IP fields scan their 128-bit column
// (IpFastFieldRangeWeight), and every other field walks its term dictionary between the bounds and
// gathers the postings into a bit set (RangeWeight; an optional limit caps the number of terms it
// reads). The field is looked up by name at weight time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kestrow/documents/schema/term.h"
#include "kestrow/search/query/query.h"
#include "kestrow/search/query/range_bound.h"
#include "kestrow_common/ip_addr.h"

namespace kestrow::search::query {

using formats::query::DocId;
using formats::query::Explanation;

using ByteBound = Bound<std::vector<uint8_t>>;

class RangeQuery final : public Query {
 public:
  RangeQuery(std::string field, documents::schema::Type value_type, ByteBound lower,
             ByteBound upper)
      : field_(std::move(field)),
        value_type_(value_type),
        lower_(std::move(lower)),
        upper_(std::move(upper)) {}
  // Each bound keeps its term's value bytes only.
  static RangeQuery new_term_bounds(std::string field, documents::schema::Type value_type,
                                    const Bound<documents::schema::Term>& lower,
                                    const Bound<documents::schema::Term>& upper);

  // The largest number of terms the term-dictionary path reads.
  RangeQuery& limit(uint64_t max_terms) {
    limit_ = max_terms;
    return *this;
  }

  std::unique_ptr<Query> box_clone() const override { return std::make_unique<RangeQuery>(*this); }
  // RangeQuery { field: "f", value_type: U64, lower_bound: Included([..]), upper_bound: Unbounded,
  // limit: None }
  std::string debug_string() const override;
  // FieldNotFound for a name the schema lacks; SchemaError "Create a range query of the type X,
  // when the field given was of type Y"; InvalidArgument for an IP bound that is not 16 bytes.
  Result<BoxedWeight> weight(const ScoringMode& mode) const override;

  const std::string& field() const { return field_; }
  documents::schema::Type value_type() const { return value_type_; }
  const ByteBound& lower_bound() const { return lower_; }
  const ByteBound& upper_bound() const { return upper_; }
  const std::optional<uint64_t>& term_limit() const { return limit_; }

 private:
  std::string field_;
  documents::schema::Type value_type_;
  ByteBound lower_;
  ByteBound upper_;
  std::optional<uint64_t> limit_;
};

// The term-dictionary path.
class RangeWeight final : public Weight {
 public:
  RangeWeight(std::string field, ByteBound lower, ByteBound upper, std::optional<uint64_t> limit)
      : field_(std::move(field)),
        lower_(std::move(lower)),
        upper_(std::move(upper)),
        limit_(limit) {}

  Result<BoxedScorer> scorer(const segment::index::SegmentReader& reader,
                             float boost) const override;
  // "RangeQuery" with value 1.0, or the not-matching error.
  Result<Explanation> explain(const segment::index::SegmentReader& reader,
                              DocId doc) const override;

 private:
  std::string field_;
  ByteBound lower_;
  ByteBound upper_;
  std::optional<uint64_t> limit_;
};

// The fast-field path over u64 values (any numeric column of the field, read as u64).
class FastFieldRangeWeight final : public Weight {
 public:
  FastFieldRangeWeight(std::string field, Bound<uint64_t> lower, Bound<uint64_t> upper)
      : field_(std::move(field)), lower_(lower), upper_(upper) {}

  // The empty scorer when the segment has no such column or the range holds no value.
  Result<BoxedScorer> scorer(const segment::index::SegmentReader& reader,
                             float boost) const override;
  // "Const" with the score, or the not-matching error.
  Result<Explanation> explain(const segment::index::SegmentReader& reader,
                              DocId doc) const override;

 private:
  std::string field_;
  Bound<uint64_t> lower_;
  Bound<uint64_t> upper_;
};

// The fast-field path over IPv6 addresses.
class IpFastFieldRangeWeight final : public Weight {
 public:
  IpFastFieldRangeWeight(std::string field, Bound<kestrow_common::Ipv6Addr> lower,
                         Bound<kestrow_common::Ipv6Addr> upper)
      : field_(std::move(field)), lower_(lower), upper_(upper) {}

  Result<BoxedScorer> scorer(const segment::index::SegmentReader& reader,
                             float boost) const override;
  Result<Explanation> explain(const segment::index::SegmentReader& reader,
                              DocId doc) const override;

 private:
  std::string field_;
  Bound<kestrow_common::Ipv6Addr> lower_;
  Bound<kestrow_common::Ipv6Addr> upper_;
};

}  // namespace kestrow::search::query
