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

// A sequence whose next() calls f (a callable giving std::optional<T>).
template <typename T, typename F>
class FnIter final : public ValueIter<T> {
 public:
  explicit FnIter(F f) : f_(std::move(f)) {}
  std::optional<T> next() override { return f_(); }

 private:
  F f_;
};
template <typename T, typename F>
BoxedIter<T> iter_from_fn(F f) {
  return std::make_unique<FnIter<T, F>>(std::move(f));
}

// The values of a sequence passed through f.
template <typename Out, typename In, typename F>
BoxedIter<Out> map_iter(BoxedIter<In> inner, F f) {
  return iter_from_fn<Out>(
      [inner = std::move(inner), f = std::move(f)]() mutable -> std::optional<Out> {
        auto v = inner->next();
        if (!v) return std::nullopt;
        return f(*v);
      });
}

// The values of another Iterable passed through f; borrows it.
template <typename In, typename Out, typename F>
class MappedIterable final : public Iterable<Out> {
 public:
  MappedIterable(const Iterable<In>& inner, F f) : inner_(inner), f_(std::move(f)) {}
  BoxedIter<Out> boxed_iter() const override { return map_iter<Out, In>(inner_.boxed_iter(), f_); }

 private:
  const Iterable<In>& inner_;
  F f_;
};

// The sequences make(0), make(1), ... make(n - 1) one after the other; make gives a BoxedIter<T>,
// or null for none.
template <typename T, typename F>
BoxedIter<T> chain_iters(size_t n, F make) {
  return iter_from_fn<T>([n, make = std::move(make), next = size_t{0},
                          inner = BoxedIter<T>()]() mutable -> std::optional<T> {
    for (;;) {
      if (inner) {
        if (auto v = inner->next()) return v;
        inner.reset();
      }
      if (next == n) return std::nullopt;
      inner = make(next++);
    }
  });
}

}  // namespace iterable

using iterable::BoxedIter;
using iterable::chain_iters;
using iterable::iter_from_fn;
using iterable::Iterable;
using iterable::map_iter;
using iterable::MappedIterable;
using iterable::SliceIterable;
using iterable::ValueIter;

}  // namespace kestrow_columnar
