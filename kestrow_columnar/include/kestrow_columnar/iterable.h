// Iterable: a source of values that can be walked more than once; every boxed_iter() call starts a
// new sequence from the first value. The column writers walk their input through it twice.
//
// BoxedIter<T>: one such sequence, read with next() until it gives nothing.
#pragma once

#include <memory>
#include <optional>
#include <span>

namespace kestrow_columnar {
namespace iterable {

template <typename T>
class ValueIter {
 public:
  virtual ~ValueIter() = default;
  // The next value, or nothing at the end (and ever after).
  virtual std::optional<T> next() = 0;
};

template <typename T>
using BoxedIter = std::unique_ptr<ValueIter<T>>;

template <typename T>
class Iterable {
 public:
  virtual ~Iterable() = default;
  virtual BoxedIter<T> boxed_iter() const = 0;
};

// The values of a list, in order. Borrows the list, which must outlive it and its sequences.
template <typename T>
class SliceIterable final : public Iterable<T> {
 public:
  explicit SliceIterable(std::span<const T> values) : values_(values) {}
  BoxedIter<T> boxed_iter() const override { return std::make_unique<Iter>(values_); }

 private:
  class Iter final : public ValueIter<T> {
   public:
    explicit Iter(std::span<const T> values) : values_(values) {}
    std::optional<T> next() override {
      if (pos_ == values_.size()) return std::nullopt;
      return values_[pos_++];
    }

   private:
    std::span<const T> values_;
    size_t pos_ = 0;
  };
  std::span<const T> values_;
};

template <typename T>
SliceIterable<T> iterable_from(std::span<const T> values) {
  return SliceIterable<T>(values);
}

}  // namespace iterable

using iterable::BoxedIter;
using iterable::Iterable;
using iterable::SliceIterable;
using iterable::ValueIter;

}  // namespace kestrow_columnar
