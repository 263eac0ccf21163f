// Bound<T>: one end of a range: a value included, a value excluded, or no limit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "kestrow_common/debug_fmt.h"

namespace kestrow::search::query {

template <typename T>
class Bound {
 public:
  enum class Kind : uint8_t { Included, Excluded, Unbounded };

  static Bound included(T value) { return Bound(Kind::Included, std::move(value)); }
  static Bound excluded(T value) { return Bound(Kind::Excluded, std::move(value)); }
  static Bound unbounded() { return Bound(Kind::Unbounded, std::nullopt); }

  Kind kind() const { return kind_; }
  bool is_unbounded() const { return kind_ == Kind::Unbounded; }
  // Meaningless for an unbounded side.
  const T& value() const { return *value_; }

  // The same kind over f(value).
  template <typename F>
  auto map(F&& f) const -> Bound<std::invoke_result_t<F&, const T&>> {
    using U = std::invoke_result_t<F&, const T&>;
    switch (kind_) {
      case Kind::Included:
        return Bound<U>::included(f(*value_));
      case Kind::Excluded:
        return Bound<U>::excluded(f(*value_));
      case Kind::Unbounded:
        break;
    }
    return Bound<U>::unbounded();
  }

  // Included(..), Excluded(..) or Unbounded, the value in its debug form.
  std::string debug_string() const {
    switch (kind_) {
      case Kind::Included:
        return "Included(" + kestrow_common::debug_fmt(*value_) + ")";
      case Kind::Excluded:
        return "Excluded(" + kestrow_common::debug_fmt(*value_) + ")";
      case Kind::Unbounded:
        break;
    }
    return "Unbounded";
  }

  friend bool operator==(const Bound&, const Bound&) = default;

 private:
  Bound(Kind kind, std::optional<T> value) : kind_(kind), value_(std::move(value)) {}
  Kind kind_;
  std::optional<T> value_;
};

}  // namespace kestrow::search::query
