// Indexing throughput: every line of a corpus as one document (one stored, indexed text field)
// through the index writer with 1 and 3 worker threads, committed once, into a fresh folder.
// Reports documents per second and the size of the committed index folder. The store compresses
// its blocks either on a thread of its own beside each worker (store_thread:1, the engine's
// default, as the search comparison's three-thread row runs it) or on the worker's thread
// (store_thread:0, as its one-thread row runs it).
// cpu_docs_per_s divides the documents by the CPU time of all the program's threads during the
// build: the work itself, which moves far less than wall time on a machine shared with others.
#include <benchmark/benchmark.h>
#include <time.h>

#include <filesystem>
#include <map>
#include <random>

#include "bench_corpus/corpus.h"
#include "kestrow/files/directory/mmap_directory.h"
#include "kestrow/handle/index/index.h"
#include "kestrow/indexing/indexer/index_writer.h"

namespace {

using namespace kestrow;

const bench_corpus::Corpus& corpus(const std::string& name) {
  static std::map<std::string, bench_corpus::Corpus> loaded;
  auto it = loaded.find(name);
  if (it == loaded.end()) {
    auto c = bench_corpus::load_by_name(name);
    it = loaded.emplace(name, c ? std::move(*c) : bench_corpus::Corpus{name, {}}).first;
  }
  return it->second;
}

uint64_t folder_size(const std::filesystem::path& folder) {
  uint64_t total = 0;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    if (e.is_regular_file()) total += e.file_size();
  return total;
}

double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void BM_Indexing(benchmark::State& state, const std::string& name) {
  const auto& docs = corpus(name).documents;
  if (docs.empty()) {
    state.SkipWithError("corpus not installed (scripts/bench installs it)");
    return;
  }
  const size_t threads = static_cast<size_t>(state.range(0));
  segment::index::IndexSettings settings;
  settings.docstore_compress_dedicated_thread = state.range(1) != 0;
  documents::schema::SchemaBuilder b;
  documents::schema::TextOptions text;
  text.indexing = documents::schema::TextFieldIndexing{
      "default", true, documents::schema::IndexRecordOption::WithFreqsAndPositions};
  text.stored = true;
  const documents::schema::Field body = b.add_text_field("body", text);
  const documents::schema::Schema schema = std::move(b).build();
  uint64_t size = 0;
  double cpu_seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto folder = std::filesystem::temp_directory_path() /
                        ("kestrow-bench-indexing-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(folder);
    auto dir = files::directory::MmapDirectory::open(folder);
    auto index = handle::index::IndexBuilder().schema(schema).settings(settings).create(
        std::make_unique<files::directory::MmapDirectory>(std::move(*dir)));
    if (!index) {
      state.SkipWithError(index.error().to_string().c_str());
      return;
    }
    state.ResumeTiming();
    const double cpu_start = process_cpu_seconds();
    {
      auto writer = index->writer(threads, 52'428'800);
      if (!writer) {
        state.SkipWithError(writer.error().to_string().c_str());
        return;
      }
      for (const auto& line : docs) {
        documents::schema::KestrowDocument d;
        d.add_text(body, line);
        if (!writer->add_document(std::move(d))) state.SkipWithError("add_document failed");
      }
      if (!writer->commit()) state.SkipWithError("commit failed");
    }
    cpu_seconds += process_cpu_seconds() - cpu_start;
    state.PauseTiming();
    size = folder_size(folder);
    std::filesystem::remove_all(folder);
    state.ResumeTiming();
  }
  state.counters["docs_per_s"] = benchmark::Counter(static_cast<double>(docs.size()),
                                                    benchmark::Counter::kIsIterationInvariantRate);
  state.counters["cpu_docs_per_s"] =
      static_cast<double>(docs.size()) * static_cast<double>(state.iterations()) / cpu_seconds;
  state.counters["index_bytes"] = static_cast<double>(size);
  state.counters["docs"] = static_cast<double>(docs.size());
}

void indexing_args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"threads", "store_thread"})
      ->Args({1, 0})
      ->Args({1, 1})
      ->Args({3, 1})
      ->Args({3, 0})
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

BENCHMARK_CAPTURE(BM_Indexing, kjv, std::string("kjv"))->Apply(indexing_args)->Iterations(2);
BENCHMARK_CAPTURE(BM_Indexing, linux_doc, std::string("linux-doc"))
    ->Apply(indexing_args)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
