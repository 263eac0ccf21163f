#pragma once
// The text analysis that every engine of the search benchmarks applies: the engine's own "default"
// pipeline (runs of letters and digits, tokens of 40 bytes or more dropped, lower-cased, no
// stemming). Peers that let a program supply the tokens get them from here, so all engines index
// the same terms.
#include "kestrow/tokenizer/text_analyzer.h"

namespace bench_corpus {

// A fresh copy of the "default" pipeline, with its own token and buffers (one thread at a time).
kestrow::tokenizer::TextAnalyzer default_pipeline();

}  // namespace bench_corpus
