// BinarySerializable: the binary form of engine values, shared by every engine file format.
//
//   u8 -> the byte; u16/u32/u64/i64/f64 -> little-endian fixed width; bool -> 0 or 1;
//   VInt/VIntU128 -> their variable-length form; byte string and text -> VInt length then the
//   bytes; vector of values -> VInt count then each element.
// Specialise `BinarySerializable<T>` with static `serialize(const T&, W&)` and `deserialize(R&)`
// for a type of your own. Decoding errors are I/O errors: "failed to fill whole buffer"
// (UnexpectedEof), "invalid bool value on deserialization, data corrupted" and "stream did not
// contain valid UTF-8" (InvalidData), and the VInt error.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "kestrow_common/byte_io.h"
#include "kestrow_common/vint.h"

namespace kestrow_common {
namespace serialize {

template <typename T, typename Enable = void>
struct BinarySerializable;

// Is the text valid UTF-8 (no surrogates, no overlong forms, nothing above U+10FFFF)?
bool is_valid_utf8(std::string_view text);

template <typename T>
struct BinarySerializable<
    T, std::enable_if_t<std::is_same_v<T, uint8_t> || std::is_same_v<T, uint16_t> ||
                        std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t> ||
                        std::is_same_v<T, int64_t> || std::is_same_v<T, double>>> {
  static_assert(std::endian::native == std::endian::little,
                "the engine writes little-endian numbers");
  template <typename W>
  static IoResult<void> serialize(const T& v, W& w) {
    uint8_t buf[sizeof(T)];
    std::memcpy(buf, &v, sizeof(T));
    return write_bytes(w, std::span<const uint8_t>(buf, sizeof(T)));
  }
  template <typename R>
  static IoResult<T> deserialize(R& r) {
    uint8_t buf[sizeof(T)];
    if (auto ok = read_exact(r, std::span<uint8_t>(buf, sizeof(T))); !ok) {
      return std::unexpected(ok.error());
    }
    T v;
    std::memcpy(&v, buf, sizeof(T));
    return v;
  }
};

template <>
struct BinarySerializable<bool> {
  template <typename W>
  static IoResult<void> serialize(const bool& v, W& w) {
    return BinarySerializable<uint8_t>::serialize(static_cast<uint8_t>(v ? 1 : 0), w);
  }
  template <typename R>
  static IoResult<bool> deserialize(R& r) {
    auto b = BinarySerializable<uint8_t>::deserialize(r);
    if (!b) return std::unexpected(b.error());
    if (*b > 1) {
      return std::unexpected(IoError::make(
          IoErrorKind::InvalidData, "invalid bool value on deserialization, data corrupted"));
    }
    return *b == 1;
  }
};

template <>
struct BinarySerializable<VInt> {
  template <typename W>
  static IoResult<void> serialize(const VInt& v, W& w) {
    return v.serialize(w);
  }
  template <typename R>
  static IoResult<VInt> deserialize(R& r) {
    return VInt::deserialize(r);
  }
};

template <>
struct BinarySerializable<VIntU128> {
  template <typename W>
  static IoResult<void> serialize(const VIntU128& v, W& w) {
    return v.serialize(w);
  }
  template <typename R>
  static IoResult<VIntU128> deserialize(R& r) {
    return VIntU128::deserialize(r);
  }
};

template <>
struct BinarySerializable<std::string> {
  template <typename W>
  static IoResult<void> serialize(std::string_view s, W& w) {
    if (auto r = VInt{s.size()}.serialize(w); !r) return r;
    return write_bytes(
        w, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }
  // Reads at most the announced number of bytes (fewer, without error, when the data ends first).
  template <typename R>
  static IoResult<std::string> deserialize(R& r) {
    auto len = VInt::deserialize(r);
    if (!len) return std::unexpected(len.error());
    std::string out;
    uint64_t want = len->value;
    uint8_t chunk[4096];
    while (want > 0) {
      size_t n = static_cast<size_t>(want < sizeof(chunk) ? want : sizeof(chunk));
      size_t got = read_some(r, std::span<uint8_t>(chunk, n));
      out.append(reinterpret_cast<const char*>(chunk), got);
      if (got < n) break;
      want -= got;
    }
    if (!is_valid_utf8(out)) {
      return std::unexpected(
          IoError::make(IoErrorKind::InvalidData, "stream did not contain valid UTF-8"));
    }
    return out;
  }
};

template <typename E>
struct BinarySerializable<std::vector<E>> {
  template <typename W>
  static IoResult<void> serialize(const std::vector<E>& v, W& w) {
    if (auto r = VInt{v.size()}.serialize(w); !r) return r;
    if constexpr (std::is_same_v<E, uint8_t>) {
      return write_bytes(w, std::span<const uint8_t>(v));
    } else {
      for (const E& e : v) {
        if (auto r = BinarySerializable<E>::serialize(e, w); !r) return r;
      }
      return {};
    }
  }
  template <typename R>
  static IoResult<std::vector<E>> deserialize(R& r) {
    auto count = VInt::deserialize(r);
    if (!count) return std::unexpected(count.error());
    std::vector<E> out;
    if constexpr (std::is_same_v<E, uint8_t>) {
      // Never trust the count for the allocation: grow as bytes arrive.
      uint64_t want = count->value;
      uint8_t chunk[4096];
      while (want > 0) {
        size_t n = static_cast<size_t>(want < sizeof(chunk) ? want : sizeof(chunk));
        size_t got = read_some(r, std::span<uint8_t>(chunk, n));
        out.insert(out.end(), chunk, chunk + got);
        if (got < n) return std::unexpected(unexpected_eof_error());
        want -= got;
      }
    } else {
      // Every element takes at least one byte: reserve no more than the bytes left, when known.
      uint64_t reserve = count->value;
      if constexpr (std::is_same_v<R, std::span<const uint8_t>> || ContiguousSource<R>) {
        reserve = std::min<uint64_t>(reserve, remaining(r).size());
      } else {
        reserve = std::min<uint64_t>(reserve, 4096);
      }
      out.reserve(static_cast<size_t>(reserve));
      for (uint64_t i = 0; i < count->value; ++i) {
        auto e = BinarySerializable<E>::deserialize(r);
        if (!e) return std::unexpected(e.error());
        out.push_back(std::move(*e));
      }
    }
    return out;
  }
};

}  // namespace serialize

using serialize::BinarySerializable;

// Shorthands: serialize_value(v, w) and deserialize_value<T>(r).
template <typename T, typename W>
IoResult<void> serialize_value(const T& v, W& w) {
  return BinarySerializable<T>::serialize(v, w);
}
template <typename W>
IoResult<void> serialize_value(std::string_view v, W& w) {
  return BinarySerializable<std::string>::serialize(v, w);
}
template <typename T, typename R>
IoResult<T> deserialize_value(R& r) {
  return BinarySerializable<T>::deserialize(r);
}

}  // namespace kestrow_common
