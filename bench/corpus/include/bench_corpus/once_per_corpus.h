// A benchmark's set-up for one corpus (its index, its queries), built the first time a benchmark of
// that corpus runs and kept for the others of the same program.
#pragma once

#include <map>
#include <memory>
#include <string>

namespace bench_corpus {

// `build(corpus)` gives a std::unique_ptr<T>; each call site keeps its own table.
template <class T, class Build>
T& once_per_corpus(const std::string& corpus, Build build) {
  static std::map<std::string, std::unique_ptr<T>> built;
  auto& slot = built[corpus];
  if (!slot) slot = build(corpus);
  return *slot;
}

}  // namespace bench_corpus
