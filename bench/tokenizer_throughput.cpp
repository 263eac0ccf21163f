// Tokenizing a large English text with the "default" and "en_stem" pipelines; reports bytes per second.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "kestrow/documents/tokenizer/text_analyzer.h"

namespace {

// Joins randomly picked words with spaces until the text has at least the requested bytes.
// Punctuation, capitals and accented letters are mixed in, so the pipelines meet more than plain
// ASCII words.
std::string english_text(size_t bytes) {
  static const char* kWords[] = {
      "the", "lecture", "covered", "Eigenvalues", "and", "eigenvectors", "of", "symmetric",
      "matrices,", "with", "examples", "from", "physics.", "Students", "asked", "about",
      "orthogonality;", "the", "professor", "answered:", "\"yes\"", "—", "it's", "Spectral",
      "theorem", "(chapter", "7)", "applies", "here", "in", "2025.", "Résumé", "café", "naïve"};
  std::mt19937 rng(42);
  std::uniform_int_distribution<size_t> pick(0, std::size(kWords) - 1);
  std::string text;
  // The last word may overshoot the target, by 14 bytes at most ("orthogonality;" and its space),
  // so the spare 32 keep the string from reallocating.
  text.reserve(bytes + 32);
  while (text.size() < bytes) {
    text += kWords[pick(rng)];
    text += ' ';
  }
  return text;
}

void run_pipeline(benchmark::State& state, const char* name) {
  const std::string text = english_text(4 << 20);
  // The analyzer is set up once, outside the timing; name must be one the default manager knows,
  // since the result is dereferenced unchecked.
  auto analyzer = *kestrow::documents::tokenizer::TokenizerManager::with_defaults().get(name);
  size_t tokens = 0;
  for (auto _ : state) {
    auto stream = analyzer.token_stream(text);
    while (stream.advance()) ++tokens;
    benchmark::DoNotOptimize(tokens);
  }
  // Uses the text's real size, which can slightly exceed 4 MiB.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_DefaultPipeline(benchmark::State& state) { run_pipeline(state, "default"); }
void BM_EnStemPipeline(benchmark::State& state) { run_pipeline(state, "en_stem"); }
BENCHMARK(BM_DefaultPipeline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EnStemPipeline)->Unit(benchmark::kMillisecond);

}  // namespace
