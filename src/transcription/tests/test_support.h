#pragma once
// Helpers for the transcription tests: environment control, an event sink that records what the
// page would receive, WAV files built byte by byte, and a scripted speech engine.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "state/app_handle.h"
#include "testing/fixtures.h"
#include "transcription/whisper/speech_engine.h"

namespace transcription_test {

using ScopedEnv = marrowby_lib::testing::ScopedEnv;

struct Emitted {
  std::string event;
  nlohmann::json payload;
};

// Records every event, from any thread, and lets a test wait for one.
class EventRecorder {
 public:
  // Called (under the recorder's lock) for every event before it is stored.
  std::function<void(const Emitted&)> on_event;

  marrowby_lib::state::AppHandle handle() {
    return marrowby_lib::state::AppHandle([this](const std::string& e, const nlohmann::json& p) {
      std::lock_guard lock(mutex_);
      Emitted em{e, p};
      if (on_event) on_event(em);
      events_.push_back(std::move(em));
      cv_.notify_all();
    });
  }
  std::vector<Emitted> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<nlohmann::json> payloads(const std::string& event) const {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> out;
    for (const auto& e : events_) {
      if (e.event == event) out.push_back(e.payload);
    }
    return out;
  }
  // Waits until an event satisfies pred; false only when the last guard ran out.
  bool wait_for(const std::function<bool(const Emitted&)>& pred,
                std::chrono::milliseconds timeout = marrowby_lib::testing::kLastGuard) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] {
      for (const auto& e : events_) {
        if (pred(e)) return true;
      }
      return false;
    });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Emitted> events_;
};

using marrowby_lib::testing::eventually;

// A WAV file's bytes: RIFF header, a 16-byte "fmt " chunk, optional padding chunk, "data".
struct WavBytes {
  uint16_t format_tag = 1;  // 1 PCM, 3 IEEE float
  uint16_t channels = 1;
  uint32_t rate = 16000;
  uint16_t bits = 16;
  std::string data = {};   // raw sample bytes
  uint32_t pad_chunk = 0;  // size of a "LIST" chunk placed before "data"

  std::string build() const {
    std::string out;
    auto u16 = [&](uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); };
    auto u32 = [&](uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
    const uint32_t pad_total = pad_chunk ? 8 + pad_chunk : 0;
    out += "RIFF";
    u32(static_cast<uint32_t>(4 + 24 + pad_total + 8 + data.size()));
    out += "WAVEfmt ";
    u32(16);
    u16(format_tag);
    u16(channels);
    u32(rate);
    const uint16_t block = static_cast<uint16_t>(channels * (bits / 8));
    u32(rate * block);
    u16(block);
    u16(bits);
    if (pad_chunk) {
      out += "LIST";
      u32(pad_chunk);
      out.append(pad_chunk, '\0');
    }
    out += "data";
    u32(static_cast<uint32_t>(data.size()));
    out += data;
    return out;
  }
};

inline std::string pcm16(const std::vector<int16_t>& samples) {
  return std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * 2);
}

// A 16-bit file of `frames` frames of a quiet saw wave.
inline std::string pcm16_wav(uint32_t rate, uint16_t channels, size_t frames) {
  std::vector<int16_t> s(frames * channels);
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<int16_t>((i % 200) * 10 - 1000);
  return WavBytes{.channels = channels, .rate = rate, .data = pcm16(s)}.build();
}

inline void write_bytes(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

inline std::vector<std::string> read_lines(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A speech engine that plays back a script, one entry per chunk, and records what it was given.
class ScriptedEngine final : public marrowby_lib::transcription::whisper::SpeechEngine {
 public:
  using Segment = marrowby_lib::transcription::whisper::Segment;
  struct Chunk {
    std::optional<std::string> error = std::nullopt;    // the chunk fails with this text
    std::vector<std::optional<Segment>> segments = {};  // none: the segment cannot be fetched
  };

  std::vector<Chunk> script;  // chunks past its end give no segments
  std::optional<std::string> load_error;
  std::optional<std::string> state_error;
  // Called at the start of chunk i (0-based), on the job's thread.
  std::function<void(size_t)> on_chunk;

  // What the run passed in.
  std::vector<size_t> chunk_sizes;
  std::vector<std::vector<float>> chunk_heads;  // first samples of each chunk
  std::vector<int32_t> thread_counts;
  std::optional<std::string> loaded_path;

  marrowby_lib::transcription::whisper::Acceleration acceleration() const override {
    return marrowby_lib::transcription::whisper::Acceleration::Cpu;
  }

  std::expected<std::unique_ptr<marrowby_lib::transcription::whisper::SpeechModel>, std::string>
  load(const std::string& path) override {
    loaded_path = path;
    if (load_error) return std::unexpected(*load_error);
    return std::make_unique<Model>(*this);
  }

 private:
  class State final : public marrowby_lib::transcription::whisper::SpeechState {
   public:
    explicit State(ScriptedEngine& e) : e_(e) {}
    std::expected<void, std::string> transcribe(
        std::span<const float> samples,
        const marrowby_lib::transcription::whisper::DecodeOptions& options) override {
      const size_t i = e_.chunk_sizes.size();
      if (e_.on_chunk) e_.on_chunk(i);
      e_.chunk_sizes.push_back(samples.size());
      e_.chunk_heads.emplace_back(samples.begin(),
                                  samples.begin() + std::min<size_t>(samples.size(), 8));
      e_.thread_counts.push_back(options.threads);
      current_ = i < e_.script.size() ? e_.script[i] : Chunk{};
      if (current_.error) return std::unexpected(*current_.error);
      return {};
    }
    int segment_count() const override { return static_cast<int>(current_.segments.size()); }
    std::optional<Segment> segment(int i) const override {
      return current_.segments.at(static_cast<size_t>(i));
    }

   private:
    ScriptedEngine& e_;
    Chunk current_;
  };

  class Model final : public marrowby_lib::transcription::whisper::SpeechModel {
   public:
    explicit Model(ScriptedEngine& e) : e_(e) {}
    std::expected<std::unique_ptr<marrowby_lib::transcription::whisper::SpeechState>, std::string>
    create_state() override {
      if (e_.state_error) return std::unexpected(*e_.state_error);
      return std::make_unique<State>(e_);
    }

   private:
    ScriptedEngine& e_;
  };
};

inline ScriptedEngine::Segment seg(int64_t t0, int64_t t1, std::optional<std::string> text) {
  return ScriptedEngine::Segment{.t0 = t0, .t1 = t1, .text = std::move(text)};
}

}  // namespace transcription_test
