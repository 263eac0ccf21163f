#pragma once
// What a local transcription needs of a speech recogniser: load a model file, create a decoding
// state for it, run the state over one chunk of 16 kHz mono samples, and read back the chunk's
// segments. The real engine is whisper.cpp (whisper_cpp_engine.h); tests use a scripted one.
//
// Lifetimes: a state must be destroyed before the model it was created from.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace marrowby_lib::transcription::whisper {

// The compute back end the model runs on.
enum class Acceleration { Cpu, Metal };

inline std::string_view to_string(Acceleration a) {
  return a == Acceleration::Metal ? "Metal" : "Cpu";
}

// One recognised segment of the last chunk. Times are in units of 10 ms from the chunk's start.
// text is none when the engine had no text for it; it is not checked for valid UTF-8.
struct Segment {
  int64_t t0 = 0;
  int64_t t1 = 0;
  std::optional<std::string> text;
};

struct DecodeOptions {
  int32_t threads = 4;
};

class SpeechState {
 public:
  virtual ~SpeechState() = default;
  // Transcribes one chunk, replacing the segments of the previous one. The error is the engine's
  // own text.
  virtual std::expected<void, std::string> transcribe(std::span<const float> samples,
                                                      const DecodeOptions& options) = 0;
  virtual int segment_count() const = 0;
  // None when segment i cannot be fetched.
  virtual std::optional<Segment> segment(int i) const = 0;
};

class SpeechModel {
 public:
  virtual ~SpeechModel() = default;
  virtual std::expected<std::unique_ptr<SpeechState>, std::string> create_state() = 0;
};

class SpeechEngine {
 public:
  virtual ~SpeechEngine() = default;
  // The back end a model loaded now would run on.
  virtual Acceleration acceleration() const = 0;
  // path is UTF-8 text. The error is the reason the model could not be loaded.
  virtual std::expected<std::unique_ptr<SpeechModel>, std::string> load(
      const std::string& path) = 0;
};

}  // namespace marrowby_lib::transcription::whisper
