// Order-preserving conversions between the values a column holds and the unsigned integers it
// stores, and the mappings that typed views apply on every read.
//
// to_u64 / value_from_u64: for all a, b of one type, a < b exactly when to_u64(a) < to_u64(b),
// and value_from_u64(to_u64(a)) = a. u64 as is; u32 zero-extended; i64 (and DateTime nanoseconds)
// with bit 63 inverted; bool as 0/1 (any stored value but 0 reads true); f64 by its IEEE bits with
// the sign bit inverted when clear and all bits inverted when set, so -0.0 sorts below +0.0.
// MonotonicallyMappableToU128 does the same for 128-bit values (the identity on u128 here; the
// IPv6 address type adds its specialisation: 16 octets big-endian).
//
// A mapping M has Inner and Outer types, forward (inner to outer) and backward (outer to inner),
// both monotonic.
#pragma once

#include <bit>
#include <concepts>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "kestrow_common/datetime.h"
#include "kestrow_common/vint.h"

namespace kestrow_columnar {
namespace column_values {
namespace monotonic_mapping {

using kestrow_common::u128;

template <typename T>
struct MonotonicallyMappableToU64;

template <>
struct MonotonicallyMappableToU64<uint64_t> {
  static constexpr uint64_t to_u64(uint64_t v) { return v; }
  static constexpr uint64_t from_u64(uint64_t v) { return v; }
};
template <>
struct MonotonicallyMappableToU64<uint32_t> {
  static constexpr uint64_t to_u64(uint32_t v) { return v; }
  static constexpr uint32_t from_u64(uint64_t v) { return static_cast<uint32_t>(v); }
};
template <>
struct MonotonicallyMappableToU64<int64_t> {
  static constexpr uint64_t to_u64(int64_t v) {
    return static_cast<uint64_t>(v) ^ (uint64_t{1} << 63);
  }
  static constexpr int64_t from_u64(uint64_t v) {
    return static_cast<int64_t>(v ^ (uint64_t{1} << 63));
  }
};
template <>
struct MonotonicallyMappableToU64<kestrow_common::DateTime> {
  static constexpr uint64_t to_u64(kestrow_common::DateTime v) {
    return MonotonicallyMappableToU64<int64_t>::to_u64(v.into_timestamp_nanos());
  }
  static constexpr kestrow_common::DateTime from_u64(uint64_t v) {
    return kestrow_common::DateTime::from_timestamp_nanos(
        MonotonicallyMappableToU64<int64_t>::from_u64(v));
  }
};
template <>
struct MonotonicallyMappableToU64<bool> {
  static constexpr uint64_t to_u64(bool v) { return v ? 1 : 0; }
  static constexpr bool from_u64(uint64_t v) { return v != 0; }
};
template <>
struct MonotonicallyMappableToU64<double> {
  static constexpr uint64_t HIGHEST_BIT = uint64_t{1} << 63;
  static constexpr uint64_t to_u64(double v) {
    const uint64_t bits = std::bit_cast<uint64_t>(v);
    return (bits & HIGHEST_BIT) == 0 ? bits ^ HIGHEST_BIT : ~bits;
  }
  static constexpr double from_u64(uint64_t v) {
    return std::bit_cast<double>((v & HIGHEST_BIT) != 0 ? v ^ HIGHEST_BIT : ~v);
  }
};

template <typename T>
struct MonotonicallyMappableToU128;

template <>
struct MonotonicallyMappableToU128<u128> {
  static constexpr u128 to_u128(u128 v) { return v; }
  static constexpr u128 from_u128(u128 v) { return v; }
};

template <typename T>
concept MappableToU64 = requires(T v, uint64_t s) {
  { MonotonicallyMappableToU64<T>::to_u64(v) } -> std::same_as<uint64_t>;
  { MonotonicallyMappableToU64<T>::from_u64(s) } -> std::same_as<T>;
};
template <typename T>
concept MappableToU128 = requires(T v, u128 s) {
  { MonotonicallyMappableToU128<T>::to_u128(v) } -> std::same_as<u128>;
  { MonotonicallyMappableToU128<T>::from_u128(s) } -> std::same_as<T>;
};

template <MappableToU64 T>
constexpr uint64_t to_u64(T v) {
  return MonotonicallyMappableToU64<T>::to_u64(v);
}
template <MappableToU64 T>
constexpr T value_from_u64(uint64_t v) {
  return MonotonicallyMappableToU64<T>::from_u64(v);
}

template <typename M>
concept MonotonicValueMapping = requires(typename M::Inner in, typename M::Outer out) {
  { M::forward(in) } -> std::same_as<typename M::Outer>;
  { M::backward(out) } -> std::same_as<typename M::Inner>;
};

// forward = to_u64 (or to_u128) of T; backward = its inverse.
template <typename T>
struct StrictlyMonotonicMappingToInternal;

template <MappableToU64 T>
struct StrictlyMonotonicMappingToInternal<T> {
  using Inner = T;
  using Outer = uint64_t;
  static constexpr Outer forward(Inner v) { return MonotonicallyMappableToU64<T>::to_u64(v); }
  static constexpr Inner backward(Outer v) { return MonotonicallyMappableToU64<T>::from_u64(v); }
};

template <typename T>
requires(!MappableToU64<T> && MappableToU128<T>) struct StrictlyMonotonicMappingToInternal<T> {
  using Inner = T;
  using Outer = u128;
  static constexpr Outer forward(Inner v) { return MonotonicallyMappableToU128<T>::to_u128(v); }
  static constexpr Inner backward(Outer v) { return MonotonicallyMappableToU128<T>::from_u128(v); }
};

// The mapping M the other way round.
template <MonotonicValueMapping M>
struct StrictlyMonotonicMappingInverter {
  using Inner = typename M::Outer;
  using Outer = typename M::Inner;
  static constexpr Outer forward(Inner v) { return M::backward(v); }
  static constexpr Inner backward(Outer v) { return M::forward(v); }
};

// The view of stored integers as values of T.
template <typename T>
using MappingFromInternal = StrictlyMonotonicMappingInverter<StrictlyMonotonicMappingToInternal<T>>;

// f64 to i64: truncated towards zero, saturated at the bounds; NaN gives 0.
constexpr int64_t saturating_f64_to_i64(double v) {
  if (v != v) return 0;  // NaN
  if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (v < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// f64 to u64: truncated towards zero; negative numbers give 0, 2^64 and above the largest u64;
// NaN gives 0.
constexpr uint64_t saturating_f64_to_u64(double v) {
  if (v != v || v <= 0.0) return 0;  // NaN or not positive
  if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

// i64 seen as f64 (nearest, ties to even).
struct MapI64ToF64 {
  using Inner = int64_t;
  using Outer = double;
  static constexpr double forward(int64_t v) { return static_cast<double>(v); }
  static constexpr int64_t backward(double v) { return saturating_f64_to_i64(v); }
};

// u64 seen as f64 (nearest, ties to even).
struct MapU64ToF64 {
  using Inner = uint64_t;
  using Outer = double;
  static constexpr double forward(uint64_t v) { return static_cast<double>(v); }
  static constexpr uint64_t backward(double v) { return saturating_f64_to_u64(v); }
};

// The 64 bits reinterpreted.
struct MapU64ToI64 {
  using Inner = uint64_t;
  using Outer = int64_t;
  static constexpr int64_t forward(uint64_t v) { return static_cast<int64_t>(v); }
  static constexpr uint64_t backward(int64_t v) { return static_cast<uint64_t>(v); }
};
struct MapI64ToU64 {
  using Inner = int64_t;
  using Outer = uint64_t;
  static constexpr uint64_t forward(int64_t v) { return static_cast<uint64_t>(v); }
  static constexpr int64_t backward(uint64_t v) { return static_cast<int64_t>(v); }
};

}  // namespace monotonic_mapping

using monotonic_mapping::MapI64ToF64;
using monotonic_mapping::MapI64ToU64;
using monotonic_mapping::MappingFromInternal;
using monotonic_mapping::MapU64ToF64;
using monotonic_mapping::MapU64ToI64;
using monotonic_mapping::StrictlyMonotonicMappingInverter;
using monotonic_mapping::StrictlyMonotonicMappingToInternal;

}  // namespace column_values
}  // namespace kestrow_columnar
