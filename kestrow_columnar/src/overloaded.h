// Overloaded: a visitor made of several lambdas, for std::visit.
#pragma once

namespace kestrow_columnar::detail {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace kestrow_columnar::detail
