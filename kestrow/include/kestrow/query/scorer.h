// Scorer: a DocSet that also gives the score of its current document.
//
// score() is meaningful only while doc() is not TERMINATED; it may move helper cursors or cache,
// hence not const. Scorers are handed around boxed (`BoxedScorer`) where their type is not known;
// a boxed scorer is tested for and converted to its concrete type with dynamic_cast (once per
// clause, never per document). Combinators are templates over their parts: a part is held either
// by value (its calls are direct when its type is final) or boxed; `as_ref` reaches both alike.
#pragma once

#include <memory>

#include "kestrow/query/docset.h"

namespace kestrow::query {

class Scorer : public DocSet {
 public:
  virtual float score() = 0;
};

using BoxedScorer = std::unique_ptr<Scorer>;

// The scorer or doc set itself, whether it is held by value or boxed.
template <typename T>
T& as_ref(T& part) {
  return part;
}
template <typename T>
const T& as_ref(const T& part) {
  return part;
}
template <typename T>
T& as_ref(std::unique_ptr<T>& part) {
  return *part;
}
template <typename T>
const T& as_ref(const std::unique_ptr<T>& part) {
  return *part;
}

}  // namespace kestrow::query
