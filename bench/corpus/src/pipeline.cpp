/*
 * Looks up the engine's pipeline registered as "default" and hands it over by value, ending the
 * process when the lookup finds none.
 */
#include "bench_corpus/pipeline.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace bench_corpus {

kestrow::tokenizer::TextAnalyzer default_pipeline() {
  auto analyzer = kestrow::tokenizer::TokenizerManager::with_defaults().get("default");
  if (!analyzer) {
    std::fputs("the engine's tokenizer table has no \"default\" pipeline\n", stderr);
    std::abort();
  }
  return std::move(*analyzer);
}

}  // namespace bench_corpus
