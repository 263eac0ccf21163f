#pragma once
// Decoding an audio file with FFmpeg, one buffer at a time, into interleaved 32-bit float samples.
// The container is probed with the file name's extension as a hint; the first audio track is
// decoded; encoder delay and padding are trimmed where the container records them. A corrupt packet
// is skipped.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>

#include "audio/import/error_chain.h"

namespace marrowby_lib::audio::import {

struct DecodedBuffer {
  uint32_t channels = 1;  // at least 1
  uint32_t sample_rate = 0;
  std::span<const float> samples;  // interleaved, channels × frames
};

using BufferSink = std::function<std::expected<void, ErrorChain>(const DecodedBuffer&)>;

// What a decoding passed over: the packets of the track that could not be decoded (damaged, or in
// a form the decoder does not take), with their length where the container gives it, and the
// length the container declares for the whole file.
struct DecodeSummary {
  uint64_t packets_decoded = 0;
  uint64_t packets_skipped = 0;
  uint64_t skipped_ms = 0;              // of the skipped packets whose length is known
  std::optional<uint64_t> declared_ms;  // none where the container does not say

  bool operator==(const DecodeSummary&) const = default;
};

// Calls `sink` for every decoded buffer in order; stops at the sink's first error and returns it.
// Returns what was passed over.
// Errors: "opening <path>" (with the operating system's error), "unsupported or unreadable audio
// file (...)", "the file has no audio track", "unsupported audio codec (...)" (also for an audio
// track in a codec FFmpeg does not know: "(the audio track's codec, format 0x674f, cannot be
// read)"), "reading audio: ...", "decoding audio: ...".
std::expected<DecodeSummary, ErrorChain> decode_audio_file(const std::filesystem::path& source,
                                                           const BufferSink& sink);

}  // namespace marrowby_lib::audio::import
