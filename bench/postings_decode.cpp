// Decoding one term's postings block by block (doc ids; doc ids and frequencies), walking them doc
// by doc and seeking through them, and writing them, next to the memory read bandwidth measured in
// the same run (the "mem_GB/s" column) as the reference. Throughput is doc ids per second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "kestrow/formats/postings/block_segment_postings.h"
#include "kestrow/formats/postings/postings_serializer.h"
#include "kestrow/formats/postings/segment_postings.h"

namespace {

using namespace kestrow;
using documents::schema::IndexRecordOption;

constexpr uint32_t NUM_DOCS = 1 << 20;

// Best of several passes summing a 512 MiB buffer, in GB/s; measured once per run.
double memory_read_bandwidth() {
  static const double gbps = [] {
    std::vector<uint64_t> buffer((512u << 20) / 8);
    for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = i;
    double best = 0;
    for (int pass = 0; pass < 5; ++pass) {
      const auto start = std::chrono::steady_clock::now();
      uint64_t sum = 0;
      for (uint64_t v : buffer) sum += v;
      benchmark::DoNotOptimize(sum);
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      best = std::max(best, buffer.size() * 8 / took.count() / 1e9);
    }
    return best;
  }();
  return gbps;
}

// A term in NUM_DOCS documents with gaps of 1 to 16 and small frequencies (about 4 and 2 bits per
// document), written by the postings serializer.
struct Term {
  std::vector<uint32_t> docs, tfs;
  std::vector<uint8_t> bytes;
};

const Term& term() {
  static const Term t = [] {
    Term t;
    std::mt19937 rng(1);
    uint32_t doc = 0;
    for (uint32_t i = 0; i < NUM_DOCS; ++i) {
      doc += 1 + rng() % 16;
      t.docs.push_back(doc);
      t.tfs.push_back(1 + (rng() % 8 == 0 ? rng() % 4 : 0));
    }
    formats::postings::PostingsSerializer serializer(IndexRecordOption::WithFreqs, std::nullopt,
                                                     0.0f);
    serializer.new_term(NUM_DOCS, true);
    for (uint32_t i = 0; i < NUM_DOCS; ++i) serializer.write_doc(t.docs[i], t.tfs[i]);
    kestrow_common::VecWriter out;
    (void)serializer.close_term(NUM_DOCS, out);
    t.bytes = out.take();
    return t;
  }();
  return t;
}

formats::postings::BlockSegmentPostings open(IndexRecordOption requested) {
  return *formats::postings::BlockSegmentPostings::open(
      NUM_DOCS, kestrow_common::FileSlice::from_vector(term().bytes), IndexRecordOption::WithFreqs,
      requested);
}

void report(benchmark::State& state, uint64_t docs) {
  state.SetItemsProcessed(static_cast<int64_t>(docs));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * term().bytes.size()));
  state.counters["mem_GB/s"] = memory_read_bandwidth();
}

// Every block of the term decoded into the cursor's buffers.
void BM_DecodeBlocks(benchmark::State& state) {
  const auto requested = static_cast<IndexRecordOption>(state.range(0));
  const formats::postings::BlockSegmentPostings start = open(requested);
  uint64_t docs = 0;
  for (auto _ : state) {
    formats::postings::BlockSegmentPostings blocks = start;
    for (auto d = blocks.docs(); !d.empty(); d = blocks.docs()) {
      benchmark::DoNotOptimize(d.data());
      benchmark::DoNotOptimize(blocks.freqs().data());
      docs += d.size();
      blocks.advance();
    }
  }
  report(state, docs);
}
BENCHMARK(BM_DecodeBlocks)
    ->ArgName("freqs")
    ->Arg(static_cast<int>(IndexRecordOption::Basic))
    ->Arg(static_cast<int>(IndexRecordOption::WithFreqs));

// Doc by doc through the DocSet cursor (its concrete type: no virtual call per document).
void BM_SegmentPostingsAdvance(benchmark::State& state) {
  const auto requested = static_cast<IndexRecordOption>(state.range(0));
  const formats::postings::SegmentPostings start(open(requested), std::nullopt);
  uint64_t docs = 0;
  for (auto _ : state) {
    formats::postings::SegmentPostings postings = start;
    uint64_t acc = 0;
    for (uint32_t d = postings.doc(); d != formats::query::TERMINATED; d = postings.advance()) {
      acc += d + postings.term_freq();
    }
    benchmark::DoNotOptimize(acc);
    docs += NUM_DOCS;
  }
  report(state, docs);
}
BENCHMARK(BM_SegmentPostingsAdvance)
    ->ArgName("freqs")
    ->Arg(static_cast<int>(IndexRecordOption::Basic))
    ->Arg(static_cast<int>(IndexRecordOption::WithFreqs));

// Seeking to every 64th document: the skip entries pass the blocks in between.
void BM_SegmentPostingsSeek(benchmark::State& state) {
  const formats::postings::SegmentPostings start(open(IndexRecordOption::Basic), std::nullopt);
  const uint32_t stride = static_cast<uint32_t>(state.range(0));
  uint64_t seeks = 0;
  for (auto _ : state) {
    formats::postings::SegmentPostings postings = start;
    for (uint32_t i = stride; i < NUM_DOCS; i += stride) {
      benchmark::DoNotOptimize(postings.seek(term().docs[i]));
      ++seeks;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(seeks));
}
BENCHMARK(BM_SegmentPostingsSeek)->ArgName("stride")->Arg(64)->Arg(4096);

void BM_SerializeTerm(benchmark::State& state) {
  const Term& t = term();
  formats::postings::PostingsSerializer serializer(IndexRecordOption::WithFreqs, std::nullopt,
                                                   0.0f);
  kestrow_common::VecWriter out;
  for (auto _ : state) {
    out.bytes().clear();
    serializer.new_term(NUM_DOCS, true);
    for (uint32_t i = 0; i < NUM_DOCS; ++i) serializer.write_doc(t.docs[i], t.tfs[i]);
    (void)serializer.close_term(NUM_DOCS, out);
    benchmark::DoNotOptimize(out.bytes().data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * NUM_DOCS));
}
BENCHMARK(BM_SerializeTerm);

void BM_MemoryReadBandwidth(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(memory_read_bandwidth());
  state.counters["mem_GB/s"] = memory_read_bandwidth();
}
BENCHMARK(BM_MemoryReadBandwidth)->Iterations(1);

}  // namespace
