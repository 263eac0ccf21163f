// The library side of a full lecture-index rebuild: walking a generated library the size of a
// four-year degree and turning it into chunks (event logs read whole and parsed, live annotations
// folded, slide-text files parsed), with a sink that only counts. The engine's indexing is not in
// these numbers.
//
// The library: 16 courses; each session holds 1,000 transcript lines drawn in order from the King
// James Bible (package bible-kjv-text, which scripts/bench installs), 20 slide annotations (with
// updates and a deletion) and one 30-page slide deck with its slide-text file. Argument: the number
// of sessions (2,000 is the full degree, two million transcript lines).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench_corpus/corpus.h"
#include "common/library_files.h"
#include "index/library_walk.h"

namespace {

namespace fs = std::filesystem;
using marrowby_lib::index::Chunk;
using marrowby_lib::index::ChunkSink;

constexpr int kCourses = 16;
constexpr int kLinesPerSession = 1000;
constexpr int kAnnotations = 20;
constexpr int kSlidePages = 30;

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

void write(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// Builds the library below `root` once per session count; returns its size in bytes.
uint64_t make_library(const fs::path& root, int sessions, const std::vector<std::string>& verses) {
  uint64_t bytes = 0;
  size_t next = 0;
  const auto verse = [&] { return verses[next++ % verses.size()]; };
  for (int s = 0; s < sessions; ++s) {
    const std::string course = "Course " + std::to_string(s % kCourses);
    const std::string session = "session-" + std::to_string(s);
    const fs::path folder = root / course / session;
    fs::create_directories(folder);

    std::string log;
    for (int k = 0; k < kLinesPerSession; ++k) {
      log += nlohmann::json{{"t", "transcript"},
                            {"text", verse()},
                            {"timestamp_ms", k * 3000},
                            {"end_ms", k * 3000 + 2500},
                            {"source", "whisper"}}
                 .dump();
      log += '\n';
    }
    for (int k = 0; k < kAnnotations; ++k) {
      const std::string id = "a" + std::to_string(k);
      log += nlohmann::json{{"t", "slide_annotation"},
                            {"annotation_id", id},
                            {"kind", k % 2 == 0 ? "highlight" : "text"},
                            {"document_id", "doc_0"},
                            {"slide_page", k + 1},
                            {"timestamp_ms", k * 60000},
                            {"geometry", {{"content", verse()}}},
                            {"style", {{"color", "#ff0"}}}}
                 .dump();
      log += '\n';
      if (k % 5 == 0) {
        log += nlohmann::json{{"t", "slide_annotation_update"},
                              {"annotation_id", id},
                              {"geometry", {{"content", verse()}}}}
                   .dump();
        log += '\n';
      }
    }
    log += R"({"annotation_id":"a3","t":"slide_annotation_delete","timestamp_ms":0})"
           "\n";
    write(folder / "events.jsonl", log);

    nlohmann::json pages = nlohmann::json::array();
    for (int p = 1; p <= kSlidePages; ++p) {
      pages.push_back({{"index", p}, {"text", verse() + "\n" + verse()}});
    }
    const std::string sidecar = nlohmann::ordered_json{
        {"doc_id", "doc_0"},
        {"source_filename", "slides.pdf"},
        {"pages", pages}}.dump(2);
    write(folder / "slides.pdf.text.json", sidecar);
    const std::string meta = nlohmann::ordered_json{
        {"session_id", session},
        {"course", course},
        {"date", "2025-03-03"},
        {"documents",
         {{{"id", "doc_0"},
           {"title", "slides"},
           {"original_filename", "slides.pdf"},
           {"pdf_filename", "slides.pdf"},
           {"kind", "pdf"},
           {"viewable", true},
           {"error", nullptr}}}}}.dump(2);
    write(folder / "session.json", meta);
    bytes += log.size() + sidecar.size() + meta.size();
  }
  return bytes;
}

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
    auto base = marrowby_common::open_base_folder(root);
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
