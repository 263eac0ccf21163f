// Scorer: a DocSet that also gives the score of its current document.
//
// score() is meaningful only while doc() is not TERMINATED; it may move helper cursors or cache,
// hence not const. Scorers are handed around boxed (`BoxedScorer`) where their type is not known;
// a boxed scorer is tested for and converted to its concrete type with dynamic_cast (once per
// clause, never per document). Combinators are templates over their parts: a part is held either
// by value (its calls are direct when its type is final) or boxed; `as_ref` reaches both alike.
// Two bases save the combinators the repeated forwarding: `WithDirectDefaults` runs the block-wise
// and counting defaults over the final type's own operations, `ForwardingScorer` takes every doc
// set operation from a part.
#pragma once

#include <memory>

#include "kestrow/formats/query/docset.h"

namespace kestrow::search::query {

namespace docset_default = formats::query::docset_default;
using formats::query::DocBlock;
using formats::query::DocId;
using formats::query::DocSet;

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

// The defaults of fill_buffer, count and count_including_deleted over Derived's own operations
// (Derived is final, so its per-document calls are direct).
template <typename Derived, typename Base>
class WithDirectDefaults : public Base {
 public:
  size_t fill_buffer(DocBlock buffer) override {
    return docset_default::fill_buffer(self(), buffer);
  }
  uint32_t count(const formats::fastfield::AliveBitSet& alive) override {
    return docset_default::count(self(), alive);
  }
  uint32_t count_including_deleted() override {
    return docset_default::count_including_deleted(self());
  }

 private:
  Derived& self() { return static_cast<Derived&>(*this); }
};

// A scorer whose doc set operations, the block-wise ones included, are those of the part P
// (held by value or boxed); the derived scorer gives the score.
template <typename P>
class ForwardingScorer : public Scorer {
 public:
  DocId advance() override { return as_ref(part_).advance(); }
  DocId seek(DocId target) override { return as_ref(part_).seek(target); }
  size_t fill_buffer(DocBlock buffer) override { return as_ref(part_).fill_buffer(buffer); }
  DocId doc() const override { return as_ref(part_).doc(); }
  uint32_t size_hint() const override { return as_ref(part_).size_hint(); }
  uint32_t count(const formats::fastfield::AliveBitSet& alive) override {
    return as_ref(part_).count(alive);
  }
  uint32_t count_including_deleted() override { return as_ref(part_).count_including_deleted(); }

 protected:
  explicit ForwardingScorer(P part) : part_(std::move(part)) {}
  P part_;
};

}  // namespace kestrow::search::query
