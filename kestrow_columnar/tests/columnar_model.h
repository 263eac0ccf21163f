// A plain in-memory model of columnar files for the tests: columns as lists of row values, written
// through the real ColumnarWriter and compared with what the real reader gives back.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "kestrow_columnar/columnar/reader.h"
#include "kestrow_columnar/columnar/writer/columnar_writer.h"
#include "kestrow_columnar/merge/merge_columnar.h"
#include "kestrow_common/writer.h"

namespace kestrow_columnar::testing {

using kestrow_common::DateTime;
using kestrow_common::Ipv6Addr;
using Bytes = std::vector<uint8_t>;
// A value as recorded or read back; bytes and text as std::string.
using Val = std::variant<int64_t, uint64_t, double, bool, Ipv6Addr, DateTime, std::string>;
using Rows = std::vector<std::vector<Val>>;

// The alternative held by each Val must match kind, because write_columnar takes it out with
// std::get, which throws std::bad_variant_access for another one. An empty inner vector is a row
// without a value.
struct ColumnSpec {
  std::string name;
  ColumnType kind;  // what is recorded (I64 and U64 values as NumericalValue of that kind)
  Rows rows;        // per row, the values in recording order
};

// The rows of each column need an entry for every row below num_rows, since write_columnar indexes
// them by row.
struct ColumnarSpec {
  uint32_t num_rows = 0;
  std::vector<ColumnSpec> columns;
};

// Records all columns of one row before going to the next, so a column sees its row ids in
// increasing order and a row's values in list order. A column whose rows are all empty is never
// named to the writer, so the file gets no entry for it.
inline Bytes write_columnar(const ColumnarSpec& spec) {
  ColumnarWriter writer;
  for (uint32_t row = 0; row < spec.num_rows; ++row) {
    for (const ColumnSpec& c : spec.columns) {
      for (const Val& v : c.rows[row]) {
        switch (c.kind) {
          case ColumnType::I64:
            writer.record_numerical(row, c.name, NumericalValue::i64(std::get<int64_t>(v)));
            break;
          case ColumnType::U64:
            writer.record_numerical(row, c.name, NumericalValue::u64(std::get<uint64_t>(v)));
            break;
          case ColumnType::F64:
            writer.record_numerical(row, c.name, NumericalValue::f64(std::get<double>(v)));
            break;
          case ColumnType::Bool:
            writer.record_bool(row, c.name, std::get<bool>(v));
            break;
          case ColumnType::DateTime:
            writer.record_datetime(row, c.name, std::get<DateTime>(v));
            break;
          case ColumnType::IpAddr:
            writer.record_ip_addr(row, c.name, std::get<Ipv6Addr>(v));
            break;
          case ColumnType::Bytes: {
            const auto& s = std::get<std::string>(v);
            writer.record_bytes(row, c.name,
                                {reinterpret_cast<const uint8_t*>(s.data()), s.size()});
            break;
          }
          case ColumnType::Str:
            writer.record_str(row, c.name, std::get<std::string>(v));
            break;
        }
      }
    }
  }
  kestrow_common::VecWriter out;
  EXPECT_TRUE(writer.serialize(spec.num_rows, std::nullopt, out).has_value());
  return out.take();
}

// The bytes must be a file that opens, since the result is dereferenced after the check. Tests of
// refused files call ColumnarReader::open themselves.
inline ColumnarReader open_columnar(const Bytes& bytes) {
  auto reader = ColumnarReader::open(kestrow_common::OwnedBytes::from_vector(bytes));
  EXPECT_TRUE(reader.has_value()) << (reader ? "" : reader.error().to_string());
  return std::move(*reader);
}

// Every row's values of an opened column.
inline Rows read_rows(const DynamicColumn& column, uint32_t num_rows) {
  // Rows without a value stay empty vectors, so the result can be compared directly with the rows
  // of a spec.
  Rows rows(num_rows);
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        // Text and bytes columns hold term ordinals, so both go through the shared bytes form: the
        // terms are fetched once and each ordinal picks its term by position.
        if constexpr (std::is_same_v<C, BytesColumn> || std::is_same_v<C, StrColumn>) {
          const BytesColumn& b = *column.bytes_or_str();
          auto terms = b.terms();
          // A failed ASSERT returns from the lambda only, so read_rows still returns, with all its
          // rows empty.
          ASSERT_TRUE(terms.has_value());
          for (uint32_t row = 0; row < num_rows; ++row) {
            for (uint64_t ord : b.term_ord_column.values_for_doc(row)) {
              const Bytes& t = (*terms)[ord];
              rows[row].push_back(std::string(t.begin(), t.end()));
            }
          }
        } else {
          for (uint32_t row = 0; row < num_rows; ++row) {
            // Val takes the alternative of the column's own value type. Variants of different
            // alternatives are unequal, so int64_t 5 does not match uint64_t 5, and the model has
            // to go through convert_rows before comparing.
            for (auto v : c.values_for_doc(row)) rows[row].push_back(Val(v));
          }
        }
      },
      column.variant());
  return rows;
}

inline std::pair<double, bool> as_f64(const Val& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) return {static_cast<double>(*i), true};
  if (const auto* u = std::get_if<uint64_t>(&v)) return {static_cast<double>(*u), true};
  if (const auto* d = std::get_if<double>(&v)) return {*d, true};
  return {0, false};
}

// A recorded value as a column of that type holds it.
inline Val convert(const Val& v, ColumnType to) {
  switch (to) {
    case ColumnType::I64:
      // Keeps the number for columns that stored_type calls I64, because all their values are
      // below INT64_MAX.
      if (const auto* u = std::get_if<uint64_t>(&v)) return static_cast<int64_t>(*u);
      return v;
    case ColumnType::U64:
      if (const auto* i = std::get_if<int64_t>(&v)) return static_cast<uint64_t>(*i);
      return v;
    case ColumnType::F64:
      return as_f64(v).first;
    default:
      return v;
  }
}

inline Rows convert_rows(const Rows& rows, ColumnType to) {
  Rows out = rows;
  for (auto& r : out) {
    for (auto& v : r) v = convert(v, to);
  }
  return out;
}

// The type the writer gives a column of recorded values.
inline ColumnType stored_type(const ColumnSpec& c) {
  if (c.kind != ColumnType::U64) return c.kind;
  for (const auto& r : c.rows) {
    for (const Val& v : r) {
      // INT64_MAX itself already keeps the column U64: a largest value of 2^63 - 2 gives I64, 2^63
      // - 1 gives U64. One such value decides for the whole column.
      if (std::get<uint64_t>(v) >= static_cast<uint64_t>(INT64_MAX)) return ColumnType::U64;
    }
  }
  return ColumnType::I64;
}

inline Cardinality expected_cardinality(const Rows& rows) {
  bool all_one = true;
  for (const auto& r : rows) {
    if (r.size() > 1) return Cardinality::Multivalued;
    all_one = all_one && r.size() == 1;
  }
  // Without rows all_one is still true, so the answer is Full. The rows {{1}, {}} give Optional.
  return all_one ? Cardinality::Full : Cardinality::Optional;
}

// Random values of one recorded kind.
class ValueGen {
 public:
  explicit ValueGen(uint64_t seed) : rng_(seed) {
    // Twelve words of zero to six letters from a to e, few enough that longer columns repeat
    // terms.
    for (int i = 0; i < 12; ++i) {
      std::string word;
      const int len = static_cast<int>(rng_() % 7);
      for (int k = 0; k < len; ++k) word.push_back(static_cast<char>('a' + rng_() % 5));
      words_.push_back(word);
    }
    // The explicit length keeps the byte 0 inside the word; without it the string would end after
    // the first byte. 0xff is never valid in UTF-8.
    words_.push_back(std::string("\xff\x00z", 3));
  }

  // Handed out by reference, so draws made by a test advance the same sequence, and adding or
  // moving a draw changes all later values.
  std::mt19937_64& rng() { return rng_; }

  Val value(ColumnType kind) {
    switch (kind) {
      case ColumnType::I64: {
        const int64_t pick[] = {0, -1, 5, INT64_MIN, INT64_MAX, -1000};
        if (rng_() % 3 == 0) return pick[rng_() % 6];
        return static_cast<int64_t>(rng_() % 2001) - 1000;
      }
      case ColumnType::U64: {
        // About one value in twenty has the top bit set and is at least 2^63, which makes its
        // column stay U64. The others are below 100,000, and a column of only those is stored as
        // I64.
        if (rng_() % 20 == 0) return uint64_t{1} << 63 | rng_();
        return static_cast<uint64_t>(rng_() % 100'000);
      }
      case ColumnType::F64: {
        const double pick[] = {-0.0, 0.0, 1.5, -2.25, 1e300, -1e-300};
        if (rng_() % 3 == 0) return pick[rng_() % 6];
        // Multiples of 1/8 from -1250 to 1250, which a double holds exactly.
        return static_cast<double>(static_cast<int64_t>(rng_() % 20001) - 10000) / 8;
      }
      case ColumnType::Bool:
        return rng_() % 2 == 0;
      case ColumnType::DateTime:
        // The modulus is below INT64_MAX, so the value fits int64_t before it is shifted to lie
        // between -2e18 and 2e18 nanoseconds.
        return DateTime::from_timestamp_nanos(
            static_cast<int64_t>(rng_() % 4'000'000'000'000'000'000ull) -
            2'000'000'000'000'000'000ll);
      case ColumnType::IpAddr: {
        Ipv6Addr a;
        a.octets[0] = static_cast<uint8_t>(0x20 + rng_() % 3);
        a.octets[15] = static_cast<uint8_t>(rng_() % 40);
        return a;
      }
      case ColumnType::Bytes:
      case ColumnType::Str:
        break;
    }
    return words_[rng_() % words_.size()];
  }

  // Values for num_rows rows: every row one value (Full), some rows one (Optional), or any number.
  Rows rows(ColumnType kind, uint32_t num_rows, Cardinality shape) {
    Rows out(num_rows);
    for (auto& r : out) {
      uint32_t n = 1;
      // About a third of the rows stay empty. In a short column chance can still fill every row,
      // so the round trip test takes the cardinality from expected_cardinality and not from the
      // requested shape.
      if (shape == Cardinality::Optional) n = rng_() % 3 == 0 ? 0 : 1;
      if (shape == Cardinality::Multivalued) n = static_cast<uint32_t>(rng_() % 4);
      for (uint32_t i = 0; i < n; ++i) r.push_back(value(kind));
    }
    return out;
  }

 private:
  std::mt19937_64 rng_;
  std::vector<std::string> words_;
};

inline constexpr ColumnType ALL_TYPES[] = {
    ColumnType::I64, ColumnType::U64,  ColumnType::F64,    ColumnType::Bytes,
    ColumnType::Str, ColumnType::Bool, ColumnType::IpAddr, ColumnType::DateTime};

}  // namespace kestrow_columnar::testing
