// Parsing large JSON documents with marrowby_json::parse: throughput, and memory per input byte.
// Every allocation of the program is counted, so each run also reports
//   peak_per_input_byte: the most memory held at once while parsing and releasing the value,
//   doc_per_input_byte:  the memory of the resulting value itself,
//   peak_per_doc:        the two divided, which stays a small number whatever the input's size.
// nlohmann's own parser runs over the same inputs for comparison.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "marrowby_json/json.h"

namespace {

std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};

void* counted_alloc(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  const size_t live = g_live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  size_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return p;
}

void counted_free(void* p) noexcept {
  if (p == nullptr) return;
  g_live.fetch_sub(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void* operator new(size_t n) { return counted_alloc(n); }
void* operator new[](size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, size_t) noexcept { counted_free(p); }
void operator delete[](void* p, size_t) noexcept { counted_free(p); }

namespace {

constexpr size_t kInputBytes = 16 << 20;

std::string array_of_numbers() {
  std::string s = "[";
  for (unsigned k = 0; s.size() < kInputBytes; ++k) {
    s += std::to_string(k % 100000);
    s += k % 7 == 0 ? ",-1.5e3," : ",";
  }
  s += "0]";
  return s;
}

std::string object_members() {
  std::string s = "{";
  for (unsigned k = 0; s.size() < kInputBytes; ++k) s += "\"key_" + std::to_string(k) + "\":true,";
  s += "\"last\":null}";
  return s;
}

// Event-log records as the library holds them: an array of small objects.
std::string array_of_records() {
  std::string s = "[";
  for (unsigned k = 0; s.size() < kInputBytes; ++k) {
    s += "{\"t\":\"transcript\",\"text\":\"the lecture covered eigenvalues\",\"timestamp_ms\":" +
         std::to_string(k * 1000) + ",\"end_ms\":" + std::to_string(k * 1000 + 900) + "},\n";
  }
  s += "{}]";
  return s;
}

std::string long_string() {
  std::string s = "\"";
  while (s.size() < kInputBytes)
    s += "plain text, caf\xC3\xA9 \xE2\x82\xAC with \\\"escapes\\\"\\n";
  s += "\"";
  return s;
}

const std::string& input(int which) {
  static const std::string inputs[] = {array_of_numbers(), object_members(), array_of_records(),
                                       long_string()};
  return inputs[which];
}

const char* const kNames[] = {"array_of_numbers", "object_members", "array_of_records",
                              "long_string"};

void report_memory(benchmark::State& state, size_t input_bytes, size_t peak, size_t doc) {
  const double in = static_cast<double>(input_bytes);
  state.counters["peak_per_input_byte"] = static_cast<double>(peak) / in;
  state.counters["doc_per_input_byte"] = static_cast<double>(doc) / in;
  state.counters["peak_per_doc"] =
      doc == 0 ? 0 : static_cast<double>(peak) / static_cast<double>(doc);
}

// Runs `parse_and_release` over the input named by the benchmark's argument; it returns the memory
// the value held before it was released.
template <class ParseAndRelease>
void run_parse(benchmark::State& state, ParseAndRelease parse_and_release) {
  const std::string& text = input(static_cast<int>(state.range(0)));
  state.SetLabel(kNames[state.range(0)]);
  size_t peak = 0, doc = 0;
  for (auto _ : state) {
    const size_t base = g_live.load();
    g_peak.store(base);
    doc = std::max(doc, parse_and_release(text) - base);
    peak = std::max(peak, g_peak.load() - base);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  report_memory(state, text.size(), peak, doc);
}

void BM_Parse(benchmark::State& state) {
  run_parse(state, [&state](const std::string& text) {
    auto value = marrowby_json::parse(text);
    if (!value) state.SkipWithError(value.error().to_string().c_str());
    const size_t held = g_live.load();
    marrowby_json::dispose(*value);
    return held;
  });
}
BENCHMARK(BM_Parse)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

void BM_NlohmannParse(benchmark::State& state) {
  run_parse(state, [](const std::string& text) {
    auto value = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(value);
    return g_live.load();
  });
}
BENCHMARK(BM_NlohmannParse)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace
