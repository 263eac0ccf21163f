// Cost of the capture data callback per buffer: conversion to 16 bits and the write into the WAV
// writer's buffer (spilling to /dev/null), for the common formats and buffer sizes.
#include <benchmark/benchmark.h>

#include <vector>

#include "audio/recorder/capture_stream.h"

namespace {

using namespace marrowby_lib::audio;

// One iteration is one delivered buffer, and the items are single samples rather than frames, so
// Arg(512) counts 1,024 items per call.
template <class T>
void BM_CaptureCallback(benchmark::State& state) {
  auto slot = std::make_shared<recorder::WriterSlot>();
  auto writer =
      wav::WavWriter::create("/dev/null", wav::WavSpec{.channels = 2, .sample_rate = 48000});
  if (!writer) {
    state.SkipWithError(writer.error().c_str());
    return;
  }
  // The writer moves into the shared slot, which owns it from here on; without this step the
  // callback would have no open file to write to.
  slot->writer = std::make_unique<wav::WavWriter>(std::move(*writer));
  auto paused = std::make_shared<std::atomic<bool>>(false);
  auto counter = std::make_shared<std::atomic<uint64_t>>(0);
  auto cb = recorder::make_data_callback<T>(slot, paused, counter);
  // The argument counts frames and the two channels are interleaved, so 512 frames make 1,024
  // samples.
  std::vector<T> buffer(static_cast<size_t>(state.range(0)) * 2);
  for (size_t i = 0; i < buffer.size(); ++i) {
    if constexpr (std::is_floating_point_v<T>) {
      // The ramp runs from -1.0 (i % 200 = 0) to 0.99 (199), so no sample leaves the nominal float
      // range.
      buffer[i] = static_cast<T>((static_cast<double>(i % 200) - 100.0) / 100.0);
    } else {
      // For int16_t the product wraps: i = 886 gives 32,782, stored as -32,754. For int32_t it
      // stays small, at most 1,023 * 37 = 37,851.
      buffer[i] = static_cast<T>(i * 37);
    }
  }
  for (auto _ : state) {
    cb(std::span<const T>(buffer));
    benchmark::DoNotOptimize(counter->load());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(buffer.size()));
  state.counters["buffers/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The flag is set before the callback is made and the slot gets no writer, so only the cost of a
// call during a pause is timed.
void BM_CaptureCallbackPaused(benchmark::State& state) {
  auto slot = std::make_shared<recorder::WriterSlot>();
  auto paused = std::make_shared<std::atomic<bool>>(true);
  auto counter = std::make_shared<std::atomic<uint64_t>>(0);
  auto cb = recorder::make_data_callback<float>(slot, paused, counter);
  std::vector<float> buffer(1024, 0.5f);
  for (auto _ : state) cb(std::span<const float>(buffer));
}

BENCHMARK_TEMPLATE(BM_CaptureCallback, float)->Arg(256)->Arg(512)->Arg(4096);
BENCHMARK_TEMPLATE(BM_CaptureCallback, int16_t)->Arg(512);
BENCHMARK_TEMPLATE(BM_CaptureCallback, int32_t)->Arg(512);
BENCHMARK(BM_CaptureCallbackPaused);

}  // namespace
