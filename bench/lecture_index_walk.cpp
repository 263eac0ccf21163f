// The library side of a full lecture-index rebuild: walking a generated library the size of a
// four-year degree and turning it into chunks (event logs read whole and parsed, live annotations
// folded, slide-text files parsed), with a sink that only counts. The engine's indexing is not in
// these numbers.
//
// The library is lecture_library.h's, its text from the King James Bible (package bible-kjv-text,
// which scripts/bench installs). Argument: the number of sessions (2,000 is the full degree, two
// million transcript lines).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "bench_corpus/corpus.h"
#include "common/open_below.h"
#include "index/engine/library_walk.h"
#include "lecture_library.h"

namespace {

namespace fs = std::filesystem;
using marrowby_lib::index::Chunk;
using marrowby_lib::index::ChunkSink;

using bench_lecture::make_library;

class CountingSink : public ChunkSink {
 public:
  kestrow::Result<void> add(const Chunk& chunk) override {
    ++chunks;
    text_bytes += chunk.text.size();
    return {};
  }
  uint64_t chunks = 0;
  uint64_t text_bytes = 0;
};

void BM_WalkLibrary(benchmark::State& state) {
  static auto corpus = bench_corpus::load_kjv();
  if (!corpus) {
    state.SkipWithError(("KJV corpus: " + corpus.error()).c_str());
    return;
  }
  const int sessions = static_cast<int>(state.range(0));
  const fs::path root =
      fs::temp_directory_path() / ("marrowby-walk-bench-" + std::to_string(sessions));
  fs::remove_all(root);
  const uint64_t bytes = make_library(root, sessions, corpus->documents);

  CountingSink sink;
  for (auto _ : state) {
    sink = CountingSink();
    auto base = marrowby_lib::common::open_base_folder(root);
    auto walked = marrowby_lib::index::walk_library(base->get(), sink, nullptr);
    if (!walked) {
      state.SkipWithError(walked.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(walked->sessions.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.counters["chunks"] = static_cast<double>(sink.chunks);
  state.counters["chunks_per_s"] =
      benchmark::Counter(static_cast<double>(sink.chunks) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  fs::remove_all(root);
}

BENCHMARK(BM_WalkLibrary)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
