// The u64 value codecs: choosing, writing and opening the payload of a value column or a list of
// start offsets.
//
// serialize_u64_based_column_values walks the values twice: once to compute the stats and let
// every allowed codec estimate its size, once to write the code byte and the payload of the
// smallest (the earlier codec of the list wins a tie; none applicable is the InvalidData error
// "No available applicable codec."). load_u64_based_column_values opens a payload by its code
// byte ("Failed to read codec type" for a missing or unknown one) and gives it as a shared
// ColumnValues<T> through the order-preserving view of T (u64, u32, i64, f64, bool, DateTime).
#pragma once

#include <memory>
#include <span>
#include <type_traits>
#include <variant>

#include "kestrow_columnar/column_values/column_values.h"
#include "kestrow_columnar/column_values/monotonic_column.h"
#include "kestrow_columnar/column_values/monotonic_mapping.h"
#include "kestrow_columnar/column_values/u64_based/bitpacked.h"
#include "kestrow_columnar/column_values/u64_based/blockwise_linear.h"
#include "kestrow_columnar/column_values/u64_based/codec_type.h"
#include "kestrow_columnar/column_values/u64_based/linear.h"
#include "kestrow_columnar/iterable.h"
#include "kestrow_common/owned_bytes.h"
#include "kestrow_common/writer.h"

namespace kestrow_columnar {
namespace column_values {
namespace u64_based {

// The estimator of each codec, in one type.
using CodecEstimator =
    std::variant<BitpackedCodecEstimator, LinearCodecEstimator, BlockwiseLinearEstimator>;
CodecEstimator estimator(CodecType codec);

// The reader of each codec, in one type.
using U64Reader = std::variant<BitpackedReader, LinearReader, BlockwiseLinearReader>;
// The code byte and the payload behind it.
IoResult<U64Reader> load_u64_reader(kestrow_common::OwnedBytes bytes);

// Writes the code byte and the payload through a byte sink.
IoResult<void> serialize_u64_based_column_values_into(const Iterable<uint64_t>& values,
                                                      std::span<const CodecType> codecs,
                                                      kestrow_common::Write& out);
IoResult<void> serialize_u64_based_column_values_into(const Iterable<uint32_t>& values,
                                                      std::span<const CodecType> codecs,
                                                      kestrow_common::Write& out);

namespace detail {

// Any sink of the engine's writers as a Write.
template <typename W>
class SinkWrite final : public kestrow_common::Write {
 public:
  explicit SinkWrite(W& sink) : sink_(&sink) {}
  IoResult<size_t> write(std::span<const uint8_t> bytes) override {
    if (auto r = kestrow_common::detail::write_all_to(*sink_, bytes); !r) {
      return std::unexpected(r.error());
    }
    return bytes.size();
  }
  IoResult<void> write_all(std::span<const uint8_t> bytes) override {
    return kestrow_common::detail::write_all_to(*sink_, bytes);
  }
  IoResult<void> flush() override { return kestrow_common::detail::flush_of(*sink_); }

 private:
  W* sink_;
};

}  // namespace detail

// values: an Iterable of u32 or u64; out: a std::vector<uint8_t>, a Write, or a pointer to one.
template <typename T, typename W>
IoResult<void> serialize_u64_based_column_values(const Iterable<T>& values,
                                                 std::span<const CodecType> codecs, W& out) {
  static_assert(std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>);
  if constexpr (std::is_base_of_v<kestrow_common::Write, W>) {
    return serialize_u64_based_column_values_into(values, codecs, out);
  } else {
    detail::SinkWrite<W> sink(out);
    return serialize_u64_based_column_values_into(values, codecs, sink);
  }
}
template <typename T, typename W>
IoResult<void> serialize_u64_based_column_values(const Iterable<T>& values,
                                                 std::initializer_list<CodecType> codecs, W& out) {
  return serialize_u64_based_column_values(values, std::span<const CodecType>(codecs), out);
}

template <typename T>
IoResult<std::shared_ptr<const ColumnValues<T>>> load_u64_based_column_values(
    kestrow_common::OwnedBytes bytes) {
  auto reader = load_u64_reader(std::move(bytes));
  if (!reader) return std::unexpected(std::move(reader.error()));
  return std::visit(
      [](auto&& r) -> std::shared_ptr<const ColumnValues<T>> {
        return monotonic_map_column<MappingFromInternal<T>>(std::move(r));
      },
      std::move(*reader));
}

}  // namespace u64_based

using u64_based::CodecType;
using u64_based::ColumnStats;
using u64_based::load_u64_based_column_values;
using u64_based::serialize_u64_based_column_values;

}  // namespace column_values
}  // namespace kestrow_columnar
