#pragma once
// Writes a small speech-model file in whisper.cpp's single-file model format: real hyper-parameter
// layout (English-only vocabulary size, 80 mel bins, 1500 audio positions), narrow layers and
// random weights. whisper.cpp loads, encodes and decodes it like any real model; what it "hears" is
// noise, so only the shape and timing of its output mean anything.
//
// Header-only so that the benchmark can use it as well as the tests.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace marrowby_lib::transcription::testing {

struct TinyModelShape {
  int32_t n_vocab = 51864;  // English-only models; fixes the ids of the special tokens
  int32_t n_audio_ctx = 1500;
  int32_t n_audio_state = 64;
  int32_t n_audio_head = 2;
  int32_t n_audio_layer = 4;  // the layer counts of the real "tiny" models
  int32_t n_text_ctx = 448;
  int32_t n_text_state = 64;
  int32_t n_text_head = 2;
  int32_t n_text_layer = 4;  // (2 text layers would be taken for a distilled model)
  int32_t n_mels = 80;
  uint32_t seed = 7;
  // Ordinary (text) tokens written to the vocabulary; the loader adds the special ones.
  int32_t n_text_tokens = 50256;
};

namespace detail {

class ModelWriter {
 public:
  ModelWriter(std::FILE* f, uint32_t seed) : f_(f), rng_(seed) {}

  void i32(int32_t v) { std::fwrite(&v, sizeof v, 1, f_); }
  void u32(uint32_t v) { std::fwrite(&v, sizeof v, 1, f_); }
  void bytes(const std::string& s) { std::fwrite(s.data(), 1, s.size(), f_); }

  // One tensor; ne[0] is the fastest-varying dimension, as ggml counts them. As in whisper.cpp's
  // converter, matrices are stored as F16 and vectors, biases and positional embeddings as F32.
  // kind: 0 random around 0, 1 ones plus noise (layer-norm gains), 2 zeros (biases).
  void tensor(const std::string& name, std::vector<int32_t> ne, int kind, float scale = 0.08f) {
    const bool f32 = ne.size() < 2 || name.ends_with("positional_embedding") ||
                     name.ends_with("conv1.bias") || name.ends_with("conv2.bias");
    i32(static_cast<int32_t>(ne.size()));
    i32(static_cast<int32_t>(name.size()));
    i32(f32 ? 0 : 1);  // GGML_TYPE_F32 / GGML_TYPE_F16
    int64_t n = 1;
    for (int32_t d : ne) {
      i32(d);
      n *= d;
    }
    bytes(name);
    std::uniform_real_distribution<float> dist(-scale, scale);
    std::vector<float> data(static_cast<size_t>(n));
    for (auto& x : data) x = kind == 2 ? 0.0f : (kind == 1 ? 1.0f : 0.0f) + dist(rng_);
    if (f32) {
      std::fwrite(data.data(), sizeof(float), data.size(), f_);
      return;
    }
    std::vector<_Float16> half(data.begin(), data.end());
    std::fwrite(half.data(), sizeof(_Float16), half.size(), f_);
  }

 private:
  std::FILE* f_;
  std::mt19937 rng_;
};

inline void attention(ModelWriter& w, const std::string& p, int32_t s) {
  w.tensor(p + ".query.weight", {s, s}, 0);
  w.tensor(p + ".query.bias", {s}, 2);
  w.tensor(p + ".key.weight", {s, s}, 0);
  w.tensor(p + ".value.weight", {s, s}, 0);
  w.tensor(p + ".value.bias", {s}, 2);
  w.tensor(p + ".out.weight", {s, s}, 0);
  w.tensor(p + ".out.bias", {s}, 2);
}

inline void block_common(ModelWriter& w, const std::string& p, int32_t s) {
  w.tensor(p + ".mlp_ln.weight", {s}, 1);
  w.tensor(p + ".mlp_ln.bias", {s}, 2);
  w.tensor(p + ".mlp.0.weight", {s, 4 * s}, 0);
  w.tensor(p + ".mlp.0.bias", {4 * s}, 2);
  w.tensor(p + ".mlp.2.weight", {4 * s, s}, 0);
  w.tensor(p + ".mlp.2.bias", {s}, 2);
  w.tensor(p + ".attn_ln.weight", {s}, 1);
  w.tensor(p + ".attn_ln.bias", {s}, 2);
  attention(w, p + ".attn", s);
}

}  // namespace detail

// Token i of the vocabulary: " w" + i in base 26 letters, so that every segment has plain text;
// id 220 is the lone space, as in the real vocabulary (the decoder looks that one up by text).
inline std::string token_text(int32_t i) {
  if (i == 220) return " ";
  std::string s;
  do {
    s.insert(s.begin(), static_cast<char>('a' + i % 26));
    i /= 26;
  } while (i > 0);
  return " w" + s;
}

// Returns false when the file cannot be written.
inline bool write_tiny_whisper_model(const std::filesystem::path& path,
                                     const TinyModelShape& shape = {}) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  detail::ModelWriter w(f, shape.seed);

  w.u32(0x67676d6c);  // "ggml"
  w.i32(shape.n_vocab);
  w.i32(shape.n_audio_ctx);
  w.i32(shape.n_audio_state);
  w.i32(shape.n_audio_head);
  w.i32(shape.n_audio_layer);
  w.i32(shape.n_text_ctx);
  w.i32(shape.n_text_state);
  w.i32(shape.n_text_head);
  w.i32(shape.n_text_layer);
  w.i32(shape.n_mels);
  w.i32(1);  // ftype: F16 matrices

  // Mel filter bank: n_mel x n_fft triangular-ish weights.
  const int32_t n_fft = 201;
  w.i32(shape.n_mels);
  w.i32(n_fft);
  for (int32_t m = 0; m < shape.n_mels; ++m) {
    for (int32_t k = 0; k < n_fft; ++k) {
      const float centre = 2.0f + 2.4f * static_cast<float>(m);
      const float d = static_cast<float>(k) - centre;
      const float v = d < -3.0f || d > 3.0f ? 0.0f : 0.02f * (1.0f - (d < 0 ? -d : d) / 3.0f);
      std::fwrite(&v, sizeof v, 1, f);
    }
  }

  w.i32(shape.n_text_tokens);
  for (int32_t i = 0; i < shape.n_text_tokens; ++i) {
    const std::string t = token_text(i);
    w.u32(static_cast<uint32_t>(t.size()));
    w.bytes(t);
  }

  const int32_t as = shape.n_audio_state;
  w.tensor("encoder.positional_embedding", {as, shape.n_audio_ctx}, 0);
  w.tensor("encoder.conv1.weight", {3, shape.n_mels, as}, 0);
  w.tensor("encoder.conv1.bias", {1, as}, 2);
  w.tensor("encoder.conv2.weight", {3, as, as}, 0);
  w.tensor("encoder.conv2.bias", {1, as}, 2);
  w.tensor("encoder.ln_post.weight", {as}, 1);
  w.tensor("encoder.ln_post.bias", {as}, 2);
  for (int32_t i = 0; i < shape.n_audio_layer; ++i) {
    detail::block_common(w, "encoder.blocks." + std::to_string(i), as);
  }

  const int32_t ts = shape.n_text_state;
  w.tensor("decoder.positional_embedding", {ts, shape.n_text_ctx}, 0);
  w.tensor("decoder.token_embedding.weight", {ts, shape.n_vocab}, 0);
  w.tensor("decoder.ln.weight", {ts}, 1);
  w.tensor("decoder.ln.bias", {ts}, 2);
  for (int32_t i = 0; i < shape.n_text_layer; ++i) {
    const std::string p = "decoder.blocks." + std::to_string(i);
    detail::block_common(w, p, ts);
    w.tensor(p + ".cross_attn_ln.weight", {ts}, 1);
    w.tensor(p + ".cross_attn_ln.bias", {ts}, 2);
    detail::attention(w, p + ".cross_attn", ts);
  }
  const bool ok = std::ferror(f) == 0;
  return std::fclose(f) == 0 && ok;
}

}  // namespace marrowby_lib::transcription::testing
