// FunctionRef<R(Args...)>: a non-owning reference to a callable, for the callbacks of the query
// layer (per document, per block of 64 documents, per term).
//
// One indirect call per invocation, no allocation; the referenced callable must outlive the
// FunctionRef (callbacks are only used for the duration of the call they are passed to).
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace kestrow::segment::query {

template <typename Signature>
class FunctionRef;

template <typename R, typename... Args>
class FunctionRef<R(Args...)> {
 public:
  template <typename F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> &&
           std::is_invocable_r_v<R, F&, Args...>)
      FunctionRef(F&& f)  // NOLINT: implicit, so that lambdas pass directly
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* object, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(object))(std::forward<Args>(args)...);
        }) {}

  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

}  // namespace kestrow::segment::query
