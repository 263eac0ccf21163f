/*
 * Picks the cheapest of the offered codecs for a column, writes its code byte and payload, and on
 * loading uses that byte to find the matching reader. Writing takes two passes over the values:
 * the first feeds the stats and every estimator at once, the second feeds the winner's serialize.
 * An Iterable must therefore yield the same values each time it is iterated.
 */
#include "kestrow_columnar/column_values/u64_based/u64_based.h"

#include "column_values/u64_based/errors.h"
#include "kestrow_columnar/column_values/u64_based/stats.h"

namespace kestrow_columnar::column_values::u64_based {

namespace {

// u32 values as u64.
class WidenedIterable final : public Iterable<uint64_t> {
 public:
  // Only a reference is kept, so inner must outlive this object.
  explicit WidenedIterable(const Iterable<uint32_t>& inner) : inner_(inner) {}
  BoxedIter<uint64_t> boxed_iter() const override {
    return std::make_unique<Iter>(inner_.boxed_iter());
  }

 private:
  class Iter final : public ValueIter<uint64_t> {
   public:
    explicit Iter(BoxedIter<uint32_t> inner) : inner_(std::move(inner)) {}
    std::optional<uint64_t> next() override {
      const auto v = inner_->next();
      if (!v) return std::nullopt;
      return *v;
    }

   private:
    BoxedIter<uint32_t> inner_;
  };
  const Iterable<uint32_t>& inner_;
};

}  // namespace

CodecEstimator estimator(CodecType codec) {
  switch (codec) {
    case CodecType::Bitpacked:
      return BitpackedCodecEstimator{};
    case CodecType::Linear:
      return LinearCodecEstimator{};
    case CodecType::BlockwiseLinear:
      // Falls to the return after the switch, which gives the function a value on every path.
      break;
  }
  return BlockwiseLinearEstimator{};
}

IoResult<void> serialize_u64_based_column_values_into(const Iterable<uint64_t>& values,
                                                      std::span<const CodecType> codecs,
                                                      kestrow_common::Write& out) {
  // estimators[i] belongs to codecs[i]; the winning index is used on both below.
  std::vector<CodecEstimator> estimators;
  estimators.reserve(codecs.size());
  for (CodecType c : codecs) estimators.push_back(estimator(c));
  StatsCollector stats_collector;
  {
    auto it = values.boxed_iter();
    while (auto v = it->next()) {
      stats_collector.collect(*v);
      for (auto& e : estimators) std::visit([&](auto& est) { est.collect(*v); }, e);
    }
  }
  // Has to follow the last collect and precede estimate, because estimators may still hold
  // buffered values or an unadjusted line.
  for (auto& e : estimators) std::visit([](auto& est) { est.finalize(); }, e);
  const ColumnStats stats = stats_collector.stats();

  std::optional<size_t> best;
  uint64_t best_estimate = 0;
  for (size_t i = 0; i < estimators.size(); ++i) {
    const auto estimate =
        std::visit([&](const auto& est) { return est.estimate(stats); }, estimators[i]);
    // An estimator without an estimate is skipped, and the strict comparison leaves a tie to the
    // codec listed first: 120, 95, 95 picks index 1.
    if (estimate && (!best || *estimate < best_estimate)) {
      best = i;
      best_estimate = *estimate;
    }
  }
  // Also reached when codecs is empty. Nothing has been written to out at this point.
  if (!best) return std::unexpected(invalid_data("No available applicable codec."));
  const uint8_t code = static_cast<uint8_t>(codecs[*best]);
  if (auto r = out.write_all(std::span<const uint8_t>(&code, 1)); !r) return r;
  // A fresh iterator is needed, as the first one is used up.
  auto it = values.boxed_iter();
  return std::visit([&](const auto& est) { return est.serialize(stats, *it, out); },
                    estimators[*best]);
}

IoResult<void> serialize_u64_based_column_values_into(const Iterable<uint32_t>& values,
                                                      std::span<const CodecType> codecs,
                                                      kestrow_common::Write& out) {
  // The wrapper is a temporary that lives until the call returns, which is long enough because
  // both passes finish inside it.
  return serialize_u64_based_column_values_into(WidenedIterable(values), codecs, out);
}

IoResult<U64Reader> load_u64_reader(kestrow_common::OwnedBytes bytes) {
  // An empty buffer is treated like an unknown code, so bytes[0] is read only when it exists.
  const auto codec = bytes.is_empty() ? std::nullopt : codec_type_from_code(bytes[0]);
  if (!codec) return std::unexpected(invalid_data("Failed to read codec type"));
  kestrow_common::OwnedBytes payload = bytes.slice(1, bytes.len());
  // Generic because each codec's load returns its own reader type; errors pass through unchanged.
  auto wrap = [](auto reader) -> IoResult<U64Reader> {
    if (!reader) return std::unexpected(std::move(reader.error()));
    return U64Reader(std::move(*reader));
  };
  switch (*codec) {
    case CodecType::Bitpacked:
      return wrap(BitpackedCodec::load(std::move(payload)));
    case CodecType::Linear:
      return wrap(LinearCodec::load(std::move(payload)));
    case CodecType::BlockwiseLinear:
      break;
  }
  return wrap(BlockwiseLinearCodec::load(std::move(payload)));
}

}  // namespace kestrow_columnar::column_values::u64_based
