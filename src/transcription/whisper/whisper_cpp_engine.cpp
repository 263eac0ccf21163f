/*
 * Adapts whisper.cpp's C interface to the speech engine interface, or supplies an engine that
 * fails on load when the build has no whisper.h. Loading yields a model that owns the context, and
 * the model creates states that own their decoding state but only borrow that context, so a state
 * has to go first. Exceptions derived from std::exception and failure codes from loading, state
 * creation and decoding come back as error text. Segments are read from the state after a
 * transcription and stay there until the next one.
 */
#include "transcription/whisper/whisper_cpp_engine.h"

#include <fmt/format.h>

#include <exception>

#if __has_include(<whisper.h>)
#include <ggml-backend.h>
#include <whisper.h>
// Defined as 0 or 1 in both branches, so the rest of the file tests it with #if and not with
// #ifdef.
#define MARROWBY_HAVE_WHISPER 1
#else
#define MARROWBY_HAVE_WHISPER 0
#endif

namespace marrowby_lib::transcription::whisper {

#if MARROWBY_HAVE_WHISPER

namespace {

whisper_context_params context_params() {
  whisper_context_params p{};
  // Asks for the GPU at index 0; detect_acceleration reports on the first GPU device for the same
  // reason, so the two should be changed together.
  p.use_gpu = true;
  p.flash_attn = false;
  p.gpu_device = 0;
  p.dtw_token_timestamps = false;
  p.dtw_aheads_preset = WHISPER_AHEADS_NONE;
  p.dtw_n_top = -1;
  p.dtw_aheads = {0, nullptr};
  p.dtw_mem_size = 1024 * 1024 * 128;
  return p;
}

class WhisperCppState final : public SpeechState {
 public:
  WhisperCppState(whisper_context* ctx, whisper_state* state) : ctx_(ctx), state_(state) {}
  // Frees the decoding state alone; the context belongs to the model. Copying is deleted because
  // two owners would free the same state twice.
  ~WhisperCppState() override { whisper_free_state(state_); }
  WhisperCppState(const WhisperCppState&) = delete;
  WhisperCppState& operator=(const WhisperCppState&) = delete;

  std::expected<void, std::string> transcribe(std::span<const float> samples,
                                              const DecodeOptions& options) override {
    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    p.greedy.best_of = 1;
    p.n_threads = options.threads;
    p.translate = false;
    // The four print switches keep whisper.cpp from writing to standard output; the results are
    // fetched through segment() instead.
    p.print_special = false;
    p.print_progress = false;
    p.print_realtime = false;
    p.print_timestamps = false;
    // The language is fixed, so none is detected from the audio.
    p.language = "en";
    int rc = 0;
    try {
      // Runs on the context's weights but stores its results in state_, where segment_count and
      // segment find them. The cast to int suits the caller's chunks of at most 480,000 samples.
      rc = whisper_full_with_state(ctx_, state_, p, samples.data(),
                                   static_cast<int>(samples.size()));
    } catch (const std::exception& e) {
      // whisper.cpp's C++ insides throw on some malformed models (vocabulary look-ups).
      return std::unexpected(fmt::format("whisper_full_with_state threw: {}", e.what()));
    }
    if (rc != 0) return std::unexpected(fmt::format("whisper_full_with_state returned {}", rc));
    return {};
  }

  int segment_count() const override { return whisper_full_n_segments_from_state(state_); }

  std::optional<Segment> segment(int i) const override {
    // The index is checked here, so one out of range gives none and does not reach the library's
    // getters.
    if (i < 0 || i >= whisper_full_n_segments_from_state(state_)) return std::nullopt;
    Segment s;
    s.t0 = whisper_full_get_segment_t0_from_state(state_, i);
    s.t1 = whisper_full_get_segment_t1_from_state(state_, i);
    // Assigning to the string copies the text, so a Segment stays valid after the next
    // transcription replaces the library's own. A null pointer leaves text as none.
    if (const char* text = whisper_full_get_segment_text_from_state(state_, i)) s.text = text;
    return s;
  }

 private:
  whisper_context* ctx_;
  whisper_state* state_;
};

class WhisperCppModel final : public SpeechModel {
 public:
  explicit WhisperCppModel(whisper_context* ctx) : ctx_(ctx) {}
  // Every state made from this context must be gone by now, since each keeps the bare pointer.
  ~WhisperCppModel() override { whisper_free(ctx_); }
  WhisperCppModel(const WhisperCppModel&) = delete;
  WhisperCppModel& operator=(const WhisperCppModel&) = delete;

  std::expected<std::unique_ptr<SpeechState>, std::string> create_state() override {
    whisper_state* state = nullptr;
    try {
      // The context was loaded without a state, so the decoding state is allocated here and freed
      // by the object that wraps it.
      state = whisper_init_state(ctx_);
    } catch (const std::exception& e) {
      return std::unexpected(fmt::format("whisper_init_state threw: {}", e.what()));
    }
    if (state == nullptr) return std::unexpected(std::string("whisper_init_state returned null"));
    return std::make_unique<WhisperCppState>(ctx_, state);
  }

 private:
  whisper_context* ctx_;
};

class WhisperCppEngine final : public SpeechEngine {
 public:
  Acceleration acceleration() const override { return detect_acceleration(); }

  std::expected<std::unique_ptr<SpeechModel>, std::string> load(const std::string& path) override {
    whisper_context* ctx = nullptr;
    try {
      // The no_state variant loads the model alone; create_state adds the state later. Failure can
      // show as an exception or as a null context, and both become an error naming the path.
      ctx = whisper_init_from_file_with_params_no_state(path.c_str(), context_params());
    } catch (const std::exception& e) {
      return std::unexpected(
          fmt::format("whisper.cpp could not load the model file {}: {}", path, e.what()));
    }
    if (ctx == nullptr) {
      return std::unexpected(fmt::format("whisper.cpp could not load the model file {}", path));
    }
    return std::make_unique<WhisperCppModel>(ctx);
  }
};

}  // namespace

Acceleration detect_acceleration() {
  for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    ggml_backend_dev_t dev = ggml_backend_dev_get(i);
    const auto type = ggml_backend_dev_type(dev);
    // Skips the CPU and other non-GPU devices. The first GPU, discrete or integrated, decides the
    // answer and later ones are not looked at.
    if (type != GGML_BACKEND_DEVICE_TYPE_GPU && type != GGML_BACKEND_DEVICE_TYPE_IGPU) continue;
    // Device 0 is the one a context created with gpu_device 0 uses.
    const std::string_view name = ggml_backend_dev_name(dev);
    // Acceleration knows only Metal and Cpu, so a GPU under any other name is reported as Cpu.
    return name.starts_with("Metal") || name.starts_with("MTL") ? Acceleration::Metal
                                                                : Acceleration::Cpu;
  }
  return Acceleration::Cpu;
}

#else  // built without whisper.cpp

namespace {

// Stands in for the real engine so that callers need no build switch: the job runs up to loading
// the model and ends there with this message.
class UnavailableEngine final : public SpeechEngine {
 public:
  Acceleration acceleration() const override { return Acceleration::Cpu; }
  std::expected<std::unique_ptr<SpeechModel>, std::string> load(const std::string&) override {
    return std::unexpected(
        std::string("this build has no whisper.cpp (run scripts/fetch-whisper)"));
  }
};

}  // namespace

Acceleration detect_acceleration() { return Acceleration::Cpu; }

#endif

std::unique_ptr<SpeechEngine> make_whisper_cpp_engine() {
#if MARROWBY_HAVE_WHISPER
  return std::make_unique<WhisperCppEngine>();
#else
  return std::make_unique<UnavailableEngine>();
#endif
}

}  // namespace marrowby_lib::transcription::whisper
