// Document store: stored-document fetch latency with the block cache hit and missed, and store
// write throughput (MB/s of serialized documents) for each compressor, inline and on the dedicated
// compressor thread. Documents are shaped like the lecture index's (a transcript line or slide
// text, course, session, numbers).
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "kestrow/documents/schema/document_codec.h"
#include "kestrow/files/directory/mmap_directory.h"
#include "kestrow/formats/store/reader.h"
#include "kestrow/formats/store/writer.h"

namespace {

using namespace kestrow;
using documents::schema::KestrowDocument;

struct Corpus {
  documents::schema::Schema schema;
  std::vector<std::vector<uint8_t>> docs;  // serialized
  uint64_t bytes = 0;
};

const Corpus& corpus() {
  static const Corpus c = [] {
    documents::schema::SchemaBuilder b;
    documents::schema::NumericOptions stored_num;
    stored_num.stored = true;
    auto text =
        b.add_text_field("text", documents::schema::TextOptions{} | documents::schema::STORED);
    auto course =
        b.add_text_field("course", documents::schema::TextOptions{} | documents::schema::STORED);
    auto session = b.add_text_field("session_id",
                                    documents::schema::TextOptions{} | documents::schema::STORED);
    auto ts = b.add_field(documents::schema::FieldEntry::new_u64("timestamp_ms", stored_num));
    Corpus out{std::move(b).build(), {}, 0};
    std::mt19937_64 rng(42);
    const char* words[] = {"the",      "wave",    "equation", "boundary", "condition", "derivative",
                           "integral", "lecture", "slide",    "energy",   "momentum",  "field"};
    for (size_t i = 0; i < 50'000; ++i) {
      KestrowDocument d;
      std::string line;
      const size_t n = 8 + rng() % (i % 10 == 0 ? 200 : 30);
      for (size_t w = 0; w < n; ++w) line += std::string(words[rng() % 12]) + " ";
      d.add_text(text, line);
      d.add_text(course, "Physics 101");
      d.add_text(session, "2024-03-0" + std::to_string(i % 9 + 1) + "_lecture");
      d.add_u64(ts, 1000 * i);
      std::vector<uint8_t> bytes;
      (void)documents::schema::document::BinaryDocumentSerializer::serialize_doc(out.schema, d,
                                                                                 bytes);
      out.bytes += bytes.size();
      out.docs.push_back(std::move(bytes));
    }
    return out;
  }();
  return c;
}

// One store file of the corpus per compressor, kept for the whole run.
const kestrow_common::FileSlice& store_file(formats::store::Compressor compressor) {
  static files::directory::MmapDirectory dir =
      *files::directory::MmapDirectory::create_from_tempdir();
  static kestrow_common::FileSlice files[2];
  auto& file = files[static_cast<int>(compressor)];
  if (file.is_empty()) {
    const std::string name =
        std::string("corpus.") + formats::store::compressors::compressor_name(compressor);
    auto writer =
        formats::store::StoreWriter::create(*dir.open_write(name), compressor, 16384, false);
    for (const auto& d : corpus().docs) (void)writer->store_bytes(d);
    (void)writer->close();
    file = *dir.open_read(name);
  }
  return file;
}

formats::store::Compressor compressor_arg(const benchmark::State& state) {
  return state.range(0) == 0 ? formats::store::Compressor::None : formats::store::Compressor::Lz4;
}

// Documents of blocks already in the cache: skip-index seek, cache lookup, slice.
void BM_FetchCacheHit(benchmark::State& state) {
  auto reader = *formats::store::StoreReader::open(store_file(compressor_arg(state)), 100);
  const uint32_t window = 2000;  // a few dozen blocks, all cached
  for (uint32_t d = 0; d < window; ++d) (void)reader.get_document_bytes(d);
  uint32_t d = 0;
  for (auto _ : state) {
    auto bytes = reader.get_document_bytes(d);
    benchmark::DoNotOptimize(bytes);
    d = (d + 7) % window;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["hit_rate"] =
      static_cast<double>(reader.cache_stats().cache_hits) /
      static_cast<double>(reader.cache_stats().cache_hits + reader.cache_stats().cache_misses);
}
BENCHMARK(BM_FetchCacheHit)->ArgName("lz4")->Arg(0)->Arg(1);

// Every fetch reads and decompresses its block (cache of 0 blocks), documents in random order.
void BM_FetchCacheMiss(benchmark::State& state) {
  auto reader = *formats::store::StoreReader::open(store_file(compressor_arg(state)), 0);
  std::mt19937 rng(7);
  const auto n = static_cast<uint32_t>(corpus().docs.size());
  for (auto _ : state) {
    auto bytes = reader.get_document_bytes(rng() % n);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FetchCacheMiss)->ArgName("lz4")->Arg(0)->Arg(1);

// The searcher's fetch: the document decoded into a KestrowDocument, block cached.
void BM_FetchDocumentCacheHit(benchmark::State& state) {
  auto reader =
      *formats::store::StoreReader::open(store_file(formats::store::Compressor::Lz4), 100);
  uint32_t d = 0;
  for (auto _ : state) {
    auto doc = reader.get(d);
    benchmark::DoNotOptimize(doc);
    d = (d + 7) % 2000;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FetchDocumentCacheHit);

// Writes go nowhere: the figure is the store's own work (blocks, compression, skip index, the
// hand-over to the compressor thread), not the file system's.
class DiscardingOutput final : public kestrow_common::TerminatingWrite {
 public:
  kestrow_common::IoResult<size_t> write(std::span<const uint8_t> b) override {
    benchmark::DoNotOptimize(b.data());
    return b.size();
  }
  kestrow_common::IoResult<void> flush() override { return {}; }
  kestrow_common::IoResult<void> terminate_ref() override { return {}; }
};

// Writing the whole corpus, MB/s of serialized documents in wall-clock time.
void BM_StoreWrite(benchmark::State& state) {
  const formats::store::Compressor compressor = compressor_arg(state);
  const bool dedicated = state.range(1) != 0;
  for (auto _ : state) {
    auto writer = formats::store::StoreWriter::create(
        files::directory::WritePtr(std::make_unique<DiscardingOutput>()), compressor, 16384,
        dedicated);
    for (const auto& d : corpus().docs) (void)writer->store_bytes(d);
    if (!writer->close()) state.SkipWithError("close failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus().bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * corpus().docs.size()));
}
BENCHMARK(BM_StoreWrite)
    ->ArgNames({"lz4", "dedicated_thread"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
